// Arbitrary bytes as an archive, read under each incomplete-archive mode; and
// as an extra field, whose time blocks are read.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "Platform.h"
#include "UnZipper.h"

namespace {

const std::string& ArchivePath() {
    // The static is set up on the first call only, so one temporary folder serves the whole
    // process and each input overwrites the same file.
    static const std::string path = [] {
        std::string dir = Platform::MakeTempDirectory(Platform::TempDir(), "fuzzscan");
        return dir + "/input.zip";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)FindModTimeExtra(data, size);
    {
        // Truncating drops the tail of a longer previous input, and the inner block closes the
        // stream, so the bytes are flushed before the archive is opened by path.
        std::ofstream out(ArchivePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    for (auto mode : {TIncompleteZipMode::izAssumeMulti, TIncompleteZipMode::izAssumeBad,
                      TIncompleteZipMode::izAssumeNotAZip}) {
        TUnZipper zip;
        zip.SetDoProcessMessages(false);
        zip.SetIncompleteZipMode(mode);
        // The input's length picks the order, so a replay sorts alike: 5 bytes sort by name, 4 by
        // date.
        zip.SetSortMode(size % 2 ? TZipSortMode::ByName : TZipSortMode::ByDate);
        // Caught inside the loop, a refusal under one mode still lets the next mode run.
        try {
            zip.SetZipName(ArchivePath());
            zip.LoadDirectory();
            zip.OpenArchive();
            for (std::int32_t i = 0; i < zip.EntryCount(); ++i) {
                const TZipHeaderInfo& h = zip.Entry(i);
                (void)h.CompressedSize();
                (void)h.Rate();
                (void)h.LocalDosDateTime();
                if (h.HasComment()) (void)zip.EntryComment(i);
            }
            (void)zip.ArchiveComment();
        } catch (const Exception&) {
            // Refusing bad input is the expected outcome.
        }
    }
    return 0;
}
