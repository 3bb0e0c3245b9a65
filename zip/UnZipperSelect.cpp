// Choosing the entries of a run, and the names they take in the destination.

#include <algorithm>

#include "EntryDecoder.h"
#include "Helpers.h"
#include "Platform.h"
#include "UnZipper.h"
#include "Wildcard.h"

namespace {

// Recorded sizes may lie up to 2^62 each: their sum must not wrap.
std::int64_t AddSize(std::int64_t total, std::int64_t size) {
    return size > INT64_MAX - total ? INT64_MAX : total + size;
}

}  // namespace

std::int32_t TUnZipper::SelectEntries(TEntryDecoder& decoder) {
    decoder.TotalBytes = 0;
    decoder.TotalDone = 0;
    std::vector<std::string> patterns;
    for (const std::string& p : FFilesList) patterns.push_back(LowerAscii(p));
    std::int32_t numFiles = EntryCount();
    for (std::int32_t i = 0; i < EntryCount(); ++i) {
        CheckCancel(false);
        TZipHeaderInfo* h = FSortedEntries->Entry(i);
        bool chosen = false;
        if (!h->IsFolder() || FRecreateDirs) {
            if (FDoAll) {
                chosen = true;
            } else if (!patterns.empty()) {
                std::string name = LowerAscii(h->StoredName());
                chosen = std::any_of(patterns.begin(), patterns.end(),
                                     [&](const std::string& p) { return WildcardMatch(p, name); });
            }
        }
        h->FSelected = chosen;
        if (chosen)
            decoder.TotalBytes = AddSize(decoder.TotalBytes, h->UncompressedSize());
        else
            --numFiles;
    }
    return numFiles;
}

std::string TUnZipper::BuildDestFolder(const TZipHeaderInfo& entry) const {
    std::string base = FDestDir.empty() ? std::string() : FDestDir + Platform::PathDelim;
    if (!FRecreateDirs || entry.Directory().empty()) return base;
    std::string folder = entry.Directory();
    if (!FRelativePathList.empty()) StripRootDir(folder);
    // Whatever the archive says, the result stays below DestDir: no drive,
    // no root, no "." or "..".
    std::size_t at = 0;
    // A drive is a first part of a letter and a colon; elsewhere a colon is
    // part of a name.
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (folder.size() >= 2 && isLetter(folder[0]) && folder[1] == ':' && (folder.size() == 2 || folder[2] == '\\'))
        at = 2;
    std::string out = base;
    while (at < folder.size()) {
        std::size_t end = folder.find('\\', at);
        if (end == std::string::npos) end = folder.size();
        std::string_view part(folder.data() + at, end - at);
        if (!part.empty() && part != "." && part != "..") {
            out.append(part);
            out += Platform::PathDelim;
        }
        at = end + 1;
    }
    return out;
}

void TUnZipper::StripRootDir(std::string& folder) const {
    for (const std::string& prefix : FRelativePathList) {
        if (prefix.size() <= folder.size() && SameTextAscii(std::string_view(folder).substr(0, prefix.size()), prefix)) {
            folder.erase(0, prefix.size());
            return;
        }
    }
}
