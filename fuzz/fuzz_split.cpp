// Arbitrary bytes cut into the pieces of a split set at places the input
// chooses, as a byte-split set (input.zip.001, ...; opened from any piece) or
// as a zip -s set (input.z01, ..., input.zip; opened from the last), then
// recovered if need be and extracted into a fresh folder: nothing may appear
// outside it, and no link made in it may lead outside it.
//
// Input: one byte (bit 0: zip -s set; bits 1-3: pieces less one; bits 4-6:
// the byte-split piece to open), then three bytes per piece but the last (its
// length, least significant first, taken modulo what is left plus one), then
// the archive's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzTree.h"
#include "Platform.h"
#include "UnZipper.h"

namespace fs = std::filesystem;

namespace {

const std::string& Root() {
    static const std::string root = Platform::MakeTempDirectory(Platform::TempDir(), "fuzzsplit");
    return root;
}

void Write(const std::string& path, const std::uint8_t* bytes, std::size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), std::streamsize(n));
}

std::string PieceName(bool zipSplit, std::size_t index, std::size_t count) {
    char suffix[16];
    if (!zipSplit) std::snprintf(suffix, sizeof suffix, ".zip.%03zu", index + 1);
    else if (index + 1 == count) std::snprintf(suffix, sizeof suffix, ".zip");
    else std::snprintf(suffix, sizeof suffix, ".z%02zu", index + 1);
    return Root() + "/input" + suffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool zipSplit = data[0] & 1;
    const std::size_t count = 2 + ((data[0] >> 1) & 7);
    const std::size_t opened = std::min<std::size_t>((data[0] >> 4) & 7, count - 1);
    const std::size_t head = 1 + 3 * (count - 1);
    if (size < head) return 0;
    const std::uint8_t* cuts = data + 1;
    const std::uint8_t* archive = data + head;
    const std::size_t length = size - head;

    const std::string dest = Root() + "/out";
    std::error_code ec;
    for (auto it = fs::directory_iterator(Root(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        fs::remove_all(it->path(), ec);
    fs::create_directories(dest, ec);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t left = length - at;
        const std::uint8_t* c = cuts + 3 * i;
        const std::size_t n =
            i + 1 == count ? left : (std::size_t(c[0]) | std::size_t(c[1]) << 8 | std::size_t(c[2]) << 16) % (left + 1);
        Write(PieceName(zipSplit, i, count), archive + at, n);
        at += n;
    }

    TUnZipper zip;
    ArmUnZipper(zip, dest);
    try {
        zip.SetZipName(PieceName(zipSplit, zipSplit ? count - 1 : opened, count));
        zip.UnZip();
    } catch (const Exception&) {
        // Refusing bad input is the expected outcome.
    }
    if (CountBelow(Root()) != CountBelow(dest) + count + 1) std::abort();
    if (!LinksStayInside(dest)) std::abort();
    return 0;
}
