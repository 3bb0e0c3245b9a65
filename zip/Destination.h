#pragma once

// The destination folder as extraction finds it: what already stands there
// (links above all) must never turn an entry into a write outside it, and an
// existing file is replaced only by a verified one. Each function works on
// one entry's paths and keeps no state, so entries may be placed side by side.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Streams.h"

enum class TFolderState : std::uint8_t {
    fsReady,        // every part is a real folder
    fsThroughLink,  // a part is a symbolic link (followed, it could lead anywhere)
    fsNotAFolder,   // a part is a file
    fsFailed        // a part could not be created
};

// Makes folder, a path that starts with base and a separator, exist as real
// folders below base: parts already there must be folders and not links;
// missing ones are created (and added to made, when given). base itself is
// the caller's and is not checked.
TFolderState PrepareFolder(std::string_view base, std::string_view folder,
                           std::vector<std::string>* made = nullptr);

// The first part of path below destDir (or, when destDir does not lead it,
// after a drive) that the file system cannot hold as a name, with the reason
// ("CON: the reserved device name CON"); empty when every part is a name.
std::string NameProblemBelow(std::string_view destDir, std::string_view path);

// Where PrepareFolder may start for folder below destDir: known, a folder
// checked before, when folder lies below it (only the new parts need a look).
std::string_view CheckedBase(std::string_view destDir, std::string_view known, std::string_view folder);

// Whether folder is there below base as real folders, none a link.
bool IsRealFolder(std::string_view base, std::string_view folder);

// Gathers what a link entry decodes to, its target, up to limit bytes; a
// longer target is no path.
class TTargetCollector : public TStream {
public:
    explicit TTargetCollector(std::size_t limit) : FLimit(limit) {}
    std::int64_t GetSize() override { return std::int64_t(FData.size()); }
    void SetSize(std::int64_t) override {}
    std::int32_t Read(void*, std::int32_t) override { return 0; }
    std::int32_t Write(const void* buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t, int) override { return std::int64_t(FData.size()); }
    const std::string& Target() const { return FData; }

private:
    std::size_t FLimit;
    std::string FData;
};

// Whether a symbolic link at linkPath (relative to the destination, "/" or
// "\" between parts) holding target stays inside the destination however it
// is resolved. Absolute targets leave it; ".." may only lead a target (after
// a name it would climb from wherever that name, perhaps itself a link, leads).
bool LinkStaysInside(std::string_view linkPath, std::string_view target);

// A new file beside path under a name of its own (returned in tempName), for
// output that replaces path only once it is verified. EFCreateError when none
// can be made.
std::unique_ptr<TLFNFileStream> CreateBeside(const std::string& path, std::string& tempName, bool flushOnClose,
                                             std::int32_t bufSize);

// Puts a symbolic link holding target at path; what stands there (not a
// folder) is replaced as a whole when replace is set. false with the OS text.
bool PlaceSymlink(const std::string& target, const std::string& path, bool replace, std::string& err);
