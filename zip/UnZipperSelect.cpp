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

bool TUnZipper::EntryChosen(bool isFolder, std::string_view storedName,
                            const std::vector<std::string>& lowerPatterns) const {
    if (isFolder && !FRecreateDirs) return false;
    if (FDoAll) return true;
    if (lowerPatterns.empty()) return false;
    const std::string name = LowerAscii(std::string(storedName));
    return std::any_of(lowerPatterns.begin(), lowerPatterns.end(),
                       [&](const std::string& p) { return WildcardMatch(p, name); });
}

std::int32_t TUnZipper::SelectEntries(TEntryDecoder& decoder) {
    decoder.TotalBytes = 0;
    decoder.TotalDone = 0;
    std::vector<std::string> patterns;
    for (const std::string& p : FFilesList) patterns.push_back(LowerAscii(p));
    std::int32_t numFiles = EntryCount();
    for (std::int32_t i = 0; i < EntryCount(); ++i) {
        CheckCancel(false);
        TZipDirectory& entries = *FEntries;
        const std::int32_t r = RecordOf(i);
        const bool chosen = EntryChosen(entries.IsFolder(r), entries.StoredName(r), patterns);
        entries.SetSelected(r, chosen);
        if (chosen)
            decoder.TotalBytes = AddSize(decoder.TotalBytes, entries.UncompressedSize(r));
        else
            --numFiles;
    }
    return numFiles;
}

namespace {

// A drive is a first part's letter and colon, followed by a backslash or
// not ("C:e5.txt" is relative to the drive's folder); elsewhere a colon is
// part of a name.
std::size_t DriveLength(std::string_view name) {
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return name.size() >= 2 && isLetter(name[0]) && name[1] == ':' ? 2 : 0;
}

}  // namespace

std::string TUnZipper::BuildDestFolder(const TZipHeaderInfo& entry) const {
    std::string base = FDestDir.empty() ? std::string() : FDestDir + Platform::PathDelim;
    if (!FRecreateDirs || entry.Directory().empty()) return base;
    std::string folder = entry.Directory();
    if (!FRelativePathList.empty()) StripRootDir(folder);
    // Whatever the archive says, the result stays below DestDir: no drive,
    // no root, no "." or "..".
    std::size_t at = DriveLength(folder);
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

std::string TUnZipper::BuildDestName(const TZipHeaderInfo& entry) const {
    const std::string& name = entry.FileName();
    const std::size_t drive = entry.Directory().empty() ? DriveLength(name) : 0;
    // "C:" alone keeps its name: there is nothing else to call the file.
    if (drive == 0 || drive == name.size()) return BuildDestFolder(entry) + name;
    return BuildDestFolder(entry) + name.substr(drive);
}

TUnZipper::TNameRewrites TUnZipper::RewritesOf(const TZipHeaderInfo& entry) {
    const std::string name = entry.StoredName();
    TNameRewrites r;
    const std::size_t drive = DriveLength(name);
    r.AbsolutePath = (drive != 0 && drive < name.size()) || name.starts_with('\\');
    for (std::size_t at = drive; at < name.size();) {
        std::size_t end = name.find('\\', at);
        if (end == std::string::npos) end = name.size();
        if (std::string_view(name.data() + at, end - at) == "..") r.ParentParts = true;
        at = end + 1;
    }
    return r;
}

void TUnZipper::StripRootDir(std::string& folder) const {
    for (const std::string& prefix : FRelativePathList) {
        if (prefix.size() <= folder.size() && SameTextAscii(std::string_view(folder).substr(0, prefix.size()), prefix)) {
            folder.erase(0, prefix.size());
            return;
        }
    }
}
