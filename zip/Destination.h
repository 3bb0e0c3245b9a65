#pragma once

// The destination folder as extraction finds it: what already stands there
// (links above all) must never turn an entry into a write outside it, and an
// existing file is replaced only by a verified one. Each function works on
// one entry's paths and keeps no state, so entries may be placed side by side.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// An entry's output file. It takes its name only in Place, once its data are
// verified: a new file is written with no name at all (or under a hidden one
// beside its place where the file system cannot), a replacing one under a
// hidden name. Dropped unplaced, it leaves nothing behind.
class TOutputFile {
public:
    // How the file takes its name: otNew never over anything, otReplace
    // over what stands there, otNewElseReplace as otNew unless a file or a
    // link turns out to stand there, which it then replaces (a read-only
    // file only with replaceReadOnly).
    enum class TTake : std::uint8_t { otNew, otReplace, otNewElseReplace };
    TOutputFile(std::shared_ptr<const Platform::TFolder> folder, std::string leaf, std::string hidden, TTake take,
                bool replaceReadOnly, bool commit, std::unique_ptr<TLFNFileStream> stream);
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    TLFNFileStream& Stream() { return *FStream; }
    // Commits the written file when asked (fsync), then gives it its name: a
    // new file never takes the place of anything that appeared there
    // meanwhile. false with errno set; nothing is left then.
    bool Place();

private:
    std::shared_ptr<const Platform::TFolder> FFolder;
    std::string FLeaf;
    std::string FHidden;  // empty: an unnamed file
    TTake FTake;
    bool FReplaceReadOnly;
    bool FCommit;
    bool FPlaced = false;
    std::unique_ptr<TLFNFileStream> FStream;
};

// The destination rules as one extraction thread applies them, entry after
// entry: the calling thread has one, each worker of a parallel run its own.
// It remembers the last folder it found ready, so that a run of entries in
// one folder checks it once.
class TPlacement {
public:
    // destDir is read as it stands at each call (a handler may change it).
    explicit TPlacement(const std::string& destDir) : FDestDir(destDir) {}

    // A new run: nothing is known about the destination.
    void Forget();
    // Nothing stood below the destination when the run began, so any name
    // there is one the run itself placed (see CreateNewOutput).
    void SetNothingBelow(bool v) {
        FNothingBelow = v;
        FEmptyDest = FDestDir;
    }
    // path lies below the destination (with none: path is relative).
    bool IsBelow(std::string_view path) const;
    // Makes folder ready for an entry's output; below the destination no
    // part of it may be a link, elsewhere (a place the host chose) it is only
    // created. With made, folders created are added to it, and a folder
    // outside the destination is left to be made in turn (fsFailed).
    TFolderState EnsureFolder(const std::string& folder, std::vector<std::string>* made = nullptr);
    // The folders EnsureFolder made without a list of its own since the last
    // call.
    std::vector<std::string> TakeMade() { return std::exchange(FMadeLately, {}); }
    // The folder that holds path, reached as EnsureFolder reaches it but
    // making nothing, and path's last part in leaf; null when it is not there.
    std::shared_ptr<const Platform::TFolder> Holder(const std::string& path, std::string& leaf);
    // Something other than a folder stands at path (a link counts, dangling
    // or not).
    bool HoldsNonFolder(const std::string& path);
    // The output of an entry: a new file when nothing stands at fname, else
    // one that replaces what is there once verified; null (errno set) when
    // neither can be made (a folder or, unless replaceReadOnly, a read-only
    // file stands there).
    std::unique_ptr<TOutputFile> CreateOutput(const std::string& fname, bool replaceReadOnly, bool flushOnClose,
                                              std::int32_t bufSize);
    // Only a new file: null when anything stands at fname. In a folder this
    // placement made during the run, or anywhere below an empty destination,
    // nothing is looked up: the caller knows that no other entry of the run
    // takes fname.
    std::unique_ptr<TOutputFile> CreateNewOutput(const std::string& fname, bool flushOnClose, std::int32_t bufSize);
    // A link entry at fname holding target may be made: resolved from where
    // it stands, it does not lead out.
    bool LinkAllowed(const std::string& fname, std::string_view target) const;
    // Puts a symbolic link holding target at path; what stands there (not a
    // folder) is replaced as a whole when replace is set.
    bool PlaceSymlink(const std::string& target, const std::string& path, bool replace);
    // A folder entry's folder that extraction placed: below the destination
    // and a real folder there, so it may take the entry's date.
    bool IsPlacedFolder(const std::string& path);
    // Removes those of folders that are empty, deepest first, never through
    // a link.
    void RemoveEmptyFolders(std::vector<std::string> folders);

private:
    // One part of the folder last reached: its path is FKnown up to End.
    struct TLevel {
        std::size_t End = 0;
        std::shared_ptr<Platform::TFolder> Folder;  // null: let go (see MaxHeld)
        bool Made = false;                          // by this placement, this run
    };
    // The handle of folder: walked down from the destination part by part
    // when below it, else opened as the host named it.
    std::shared_ptr<Platform::TFolder> Reach(const std::string& folder, bool create, std::vector<std::string>* made,
                                             TFolderState& state);
    std::shared_ptr<Platform::TFolder> WalkBelow(const std::string& folder, bool create,
                                                 std::vector<std::string>* made, TFolderState& state);
    std::unique_ptr<TOutputFile> NewFile(std::shared_ptr<Platform::TFolder> folder, const std::string& fname,
                                         std::string leaf, TOutputFile::TTake take, bool replaceReadOnly,
                                         bool flushOnClose, std::int32_t bufSize);
    // Whether the folder last reached was made by this placement.
    bool LastMade() const { return !FLevels.empty() && FLastBelow && FLevels.back().Made; }
    // Whether the folder last reached lies below a destination that was empty.
    bool LastInEmpty() const { return FNothingBelow && FLastBelow && FDestDir == FEmptyDest; }

    const std::string& FDestDir;
    std::string FBase;   // FDestDir when FLevels[0] was opened
    std::string FKnown;  // the folder of the deepest level
    std::vector<TLevel> FLevels;
    std::size_t FFirstHeld = 1;  // levels from 1 below this one were let go
    bool FLastBelow = false;     // the last folder reached lies below the destination
    std::string FOutsidePath;
    std::shared_ptr<Platform::TFolder> FOutside;
    bool FUnnamedRefused = false;  // the file system makes no unnamed files
    bool FNothingBelow = false;
    std::string FEmptyDest;  // the destination FNothingBelow speaks of
    std::vector<std::string> FMadeLately;
};
