/*
 * Places extracted entries below a destination without following links found there. TPlacement
 * reaches an entry's folder through Reach, which walks down from the destination one open folder
 * handle at a time and remembers the levels for the next entry. NewFile then opens an output with
 * no name or a hidden one, and TOutputFile::Place gives it the real name once the caller has
 * written it. LastMade and LastInEmpty speak of the latest Reach, so they must be asked right
 * after it. CreateOutput and CreateNewOutput make no folders: EnsureFolder has to come first where
 * one may be missing.
 */
#include "Destination.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <random>
#include <vector>

#include "Errors.h"
#include "Helpers.h"
#include "Platform.h"

namespace {

// A fresh hidden name in path's folder, short enough for any file name limit.
std::string NameBeside(std::string_view path) {
    // One generator per thread, so workers need no lock to draw names.
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char Digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    auto cut = path.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1));
    name += ".unz";
    std::uint64_t bits = random();
    // Ten base-36 digits give 36^10, about 3.7e15, names; one 64-bit draw covers them, and the
    // name part is always 14 characters long.
    for (int i = 0; i < 10; ++i, bits /= 36) name += Digits[bits % 36];
    return name;
}

constexpr int NameAttempts = 16;

std::vector<std::string_view> Parts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // Empty parts are dropped: "a//b/" gives "a" and "b", and an empty path gives no parts.
    while (at <= path.size()) {
        std::size_t end = path.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

}  // namespace

TFolderState PrepareFolder(std::string_view base, std::string_view folder, std::vector<std::string>* made) {
    // TPlacement keeps a reference to its destination, so this string must be declared before it
    // and outlive it.
    const std::string destDir(base);
    TPlacement place(destDir);
    return place.EnsureFolder(std::string(folder), made);
}

std::int32_t TTargetCollector::Write(const void* buffer, std::int32_t count) {
    if (count <= 0) return 0;
    // FData never grows past FLimit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a write of 5 takes 2 and returns 2; the short count tells the writer that the
    // target is too long.
    auto n = std::size_t(std::min<std::int64_t>(count, std::int64_t(FLimit - FData.size())));
    FData.append(static_cast<const char*>(buffer), n);
    return std::int32_t(n);
}

bool LinkStaysInside(std::string_view linkPath, std::string_view target) {
    if (target.empty() || IsPathDelimiter(target.front()) || target.find('\0') != std::string_view::npos)
        return false;
    // A drive, or a Windows device path, is never inside.
    if (target.size() >= 2 && target[1] == ':') return false;
    std::vector<std::string_view> folder = Parts(linkPath);
    if (folder.empty()) return false;
    folder.pop_back();  // the link's own name
    // Counts how many folders lie between the link and the destination; each leading ".." of the
    // target uses up one. For "a/b/link" the depth is 2, so "../../x" ends at 0 and passes, while
    // "../../../x" falls to -1 and is refused.
    std::int64_t depth = 0;
    for (std::string_view part : folder)
        if (part != ".") depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
    bool afterName = false;
    for (std::string_view part : Parts(target)) {
        if (part == ".") continue;
        if (part == "..") {
            // "x/../y" is refused even though its text stays inside, since x may be a link to
            // somewhere else.
            if (afterName || --depth < 0) return false;
        } else {
            afterName = true;
        }
    }
    return true;
}

// ---- TOutputFile -------------------------------------------------------------

TOutputFile::TOutputFile(std::shared_ptr<const Platform::TFolder> folder, std::string leaf, std::string hidden,
                         TTake take, bool replaceReadOnly, bool commit, std::unique_ptr<TLFNFileStream> stream)
    : FFolder(std::move(folder)),
      FLeaf(std::move(leaf)),
      FHidden(std::move(hidden)),
      FTake(take),
      FReplaceReadOnly(replaceReadOnly),
      FCommit(commit),
      FStream(std::move(stream)) {}

TOutputFile::~TOutputFile() {
    // Closed before the hidden name is removed, because some systems refuse to remove a file that
    // is still open.
    FStream.reset();
    if (FPlaced || FHidden.empty()) return;
    // A caller may drop the file after a failed Place and read errno only then, so the cleanup
    // must not change it.
    const int saved = errno;
    FFolder->Remove(FHidden, false);
    errno = saved;
}

// An unnamed file is linked to its name, a hidden one renamed to it. Only otNewElseReplace goes on
// after EEXIST: it checks what stands there, makes sure the file has a hidden name, and renames
// that over the old entry.
bool TOutputFile::Place() {
    // Committed before naming, so that the final name does not appear ahead of the data.
    if (FCommit) FStream->File().Commit();
    FPlaced = FHidden.empty() ? FFolder->Link(FStream->FileHandle(), FLeaf)
                              : FFolder->Rename(FHidden, FLeaf, FTake == TTake::otReplace);
    if (FPlaced || errno != EEXIST || FTake != TTake::otNewElseReplace) return FPlaced;
    // Taken after all: a file or a link is replaced as a whole, through a
    // name of the new file's own.
    Platform::TEntryType type{};
    bool readOnly = false;
    if (!FFolder->TypeOf(FLeaf, type, &readOnly) || type == Platform::TEntryType::etDirectory ||
        (type == Platform::TEntryType::etFile && readOnly && !FReplaceReadOnly)) {
        // TypeOf may have left another errno; callers are told that the name is taken.
        errno = EEXIST;
        return false;
    }
    // Skipped when the file already has a hidden name. An unnamed one needs one here, since Link
    // cannot replace an entry but Rename can.
    for (int attempt = 1; FHidden.empty(); ++attempt) {
        std::string hidden = NameBeside(FLeaf);
        if (FFolder->Link(FStream->FileHandle(), hidden)) {
            // Recorded at once, so the destructor removes this name if the rename below fails.
            FHidden = std::move(hidden);
            break;
        }
        if (attempt == NameAttempts || errno != EEXIST) return false;
    }
    FPlaced = FFolder->Rename(FHidden, FLeaf, true);
    return FPlaced;
}

// ---- TPlacement ------------------------------------------------------------

namespace {

// The folder and the last part of path.
std::string LeafOf(const std::string& path, const std::string& folder) {
    // The extra 1 skips the separator: "out/a.txt" in folder "out" gives "a.txt". The min keeps
    // substr from throwing when path is no longer than folder.
    return folder.empty() ? path : path.substr(std::min(path.size(), folder.size() + 1));
}

// Handles held open per placement beside the destination's: every thread
// of a run has one, and a deep tree must not run out of handles.
constexpr std::size_t MaxHeld = 16;

}  // namespace

// Empty FLevels make the next WalkBelow open the destination again. The list of folders made and
// what SetNothingBelow recorded are kept.
void TPlacement::Forget() {
    FLevels.clear();
    FKnown.clear();
    FFirstHeld = 1;
    FLastBelow = false;
    FOutsidePath.clear();
    FOutside.reset();
}

// A comparison of text only. The separator test keeps "out2/x" from counting as below "out", and
// requires a destination without a trailing separator. The destination itself is not below; Reach
// tests for it separately.
bool TPlacement::IsBelow(std::string_view path) const {
    if (FDestDir.empty()) return path.empty() || !IsPathDelimiter(path.front());
    return path.size() > FDestDir.size() && path.compare(0, FDestDir.size(), FDestDir) == 0 &&
           IsPathDelimiter(path[FDestDir.size()]);
}

// Keeps the levels shared with the folder last reached and opens only the parts after them, each
// inside its parent's handle. After "out/a/b", a call for "out/a/c" keeps "out" and "out/a" and
// opens just "c". On failure it returns null with the reason in state, and the levels reached so
// far stay usable.
std::shared_ptr<Platform::TFolder> TPlacement::WalkBelow(const std::string& folder, bool create,
                                                         std::vector<std::string>* made, TFolderState& state) {
    // FDestDir is a reference whose string may have changed since the last call; levels below the
    // old destination are then worthless.
    if (FLevels.empty() || FBase != FDestDir) {
        Forget();
        auto top = std::make_shared<Platform::TFolder>();
        // The destination itself is the caller's: a link to it is followed.
        if (!top->Open(FDestDir)) {
            state = TFolderState::fsFailed;
            return nullptr;
        }
        FBase = FDestDir;
        FKnown = FDestDir;
        FLevels.push_back({FDestDir.size(), std::move(top), false});
    }
    // The deepest level the folder shares with the one last reached.
    std::size_t keep = FLevels.size();
    while (keep > 1) {
        const std::size_t end = FLevels[keep - 1].End;
        // The match must end at a separator, or "out/ab" would pass for a folder inside "out/a".
        if (folder.size() >= end && folder.compare(0, end, FKnown, 0, end) == 0 &&
            (folder.size() == end || IsPathDelimiter(folder[end])))
            break;
        --keep;
    }
    FLevels.resize(keep);
    FFirstHeld = std::min(FFirstHeld, keep);
    // The deepest shared level may have had its handle let go. The walk then starts over from
    // level 0, whose handle is never dropped.
    if (!FLevels.back().Folder) {
        FLevels.resize(1);
        FFirstHeld = 1;
    }
    FKnown.resize(FLevels.back().End);
    std::size_t at = FLevels.back().End;
    // Once one part had to be made, the ones below it cannot exist.
    bool making = false;
    while (at < folder.size()) {
        if (IsPathDelimiter(folder[at])) {
            ++at;
            continue;
        }
        std::size_t end = folder.find_first_of("/\\", at);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(at, end - at);
        const Platform::TFolder& parent = *FLevels.back().Folder;
        auto child = std::make_shared<Platform::TFolder>();
        Platform::TFolderOpen opened = making ? Platform::TFolderOpen::foMissing : child->OpenIn(parent, part);
        bool madeHere = false;
        if (opened == Platform::TFolderOpen::foMissing) {
            if (!create) {
                state = TFolderState::fsFailed;
                return nullptr;
            }
            madeHere = parent.MakeFolder(part);
            // Not made: made meanwhile by someone else, or there all along
            // (Wine's 32-bit layer has missed a folder): the second look
            // decides, not errno, which Windows' calls do not set.
            opened = child->OpenIn(parent, part);
            if (!madeHere && opened == Platform::TFolderOpen::foMissing) {
                state = TFolderState::fsFailed;
                return nullptr;
            }
            // Listed before the switch below, so a folder just made is reported even if opening it
            // then fails.
            if (madeHere) (made ? *made : FMadeLately).push_back(folder.substr(0, end));
            // Stays false when someone else made the folder, as it may already hold the next part.
            making = madeHere;
        }
        switch (opened) {
        case Platform::TFolderOpen::foOpened: break;
        case Platform::TFolderOpen::foLink: state = TFolderState::fsThroughLink; return nullptr;
        case Platform::TFolderOpen::foNotAFolder: state = TFolderState::fsNotAFolder; return nullptr;
        default: state = TFolderState::fsFailed; return nullptr;
        }
        // FKnown is a prefix of folder here; copying up to end brings the separators along, so
        // that each level's End fits both strings.
        FKnown.append(folder, FKnown.size(), end - FKnown.size());
        FLevels.push_back({end, std::move(child), madeHere});
        // Only the handle goes; End and Made stay. With FFirstHeld at 1, the 17th level below the
        // destination makes the first one let go.
        if (FLevels.size() - FFirstHeld > MaxHeld) FLevels[FFirstHeld++].Folder.reset();
        at = end;
    }
    state = TFolderState::fsReady;
    return FLevels.back().Folder;
}

std::shared_ptr<Platform::TFolder> TPlacement::Reach(const std::string& folder, bool create,
                                                     std::vector<std::string>* made, TFolderState& state) {
    // Cleared first, so that after a failure or an outside folder LastMade and LastInEmpty both
    // answer no.
    FLastBelow = false;
    if (folder == FDestDir || IsBelow(folder)) {
        auto found = WalkBelow(folder, create, made, state);
        FLastBelow = found != nullptr;
        return found;
    }
    state = TFolderState::fsFailed;
    // Only one outside folder is remembered, which serves a run of entries sent to the same place.
    if (folder == FOutsidePath && FOutside) {
        state = TFolderState::fsReady;
        return FOutside;
    }
    // A place the host chose (OnStartUnZip): its own business.
    if (create) {
        if (made) return nullptr;
        // The result is not looked at here: the Open below decides whether the folder can be used.
        if (!folder.empty() && !DirectoryExists(folder)) CreateDirectoryPath(folder);
    }
    auto opened = std::make_shared<Platform::TFolder>();
    if (!opened->Open(folder)) return nullptr;
    FOutsidePath = folder;
    FOutside = std::move(opened);
    state = TFolderState::fsReady;
    return FOutside;
}

TFolderState TPlacement::EnsureFolder(const std::string& folder, std::vector<std::string>* made) {
    TFolderState state;
    // The handle returned is dropped, but the levels keep it, so a CreateOutput that follows in
    // the same folder need not walk again.
    Reach(folder, true, made, state);
    return state;
}

std::shared_ptr<const Platform::TFolder> TPlacement::Holder(const std::string& path, std::string& leaf) {
    const std::string folder = FolderOf(path);
    leaf = LeafOf(path, folder);
    TFolderState state;
    return Reach(folder, false, nullptr, state);
}

bool TPlacement::HoldsNonFolder(const std::string& path) {
    std::string leaf;
    auto folder = Holder(path, leaf);
    Platform::TEntryType type{};
    // Also false when the holding folder cannot be reached or nothing stands at path.
    return folder && folder->TypeOf(leaf, type) && type != Platform::TEntryType::etDirectory;
}

// Tries an unnamed file first, unless the file has to replace something or this placement was
// refused one before. The output shares ownership of the folder, so the handle outlives its level
// being let go.
std::unique_ptr<TOutputFile> TPlacement::NewFile(std::shared_ptr<Platform::TFolder> folder, const std::string& fname,
                                                 std::string leaf, TOutputFile::TTake take, bool replaceReadOnly,
                                                 bool flushOnClose, std::int32_t bufSize) {
    Platform::TOSFile file;
    std::string hidden;
    // A replacing file needs a name to be renamed over the old one.
    const bool named = take == TOutputFile::TTake::otReplace;
    if (named || FUnnamedRefused || !file.OpenUnnamed(*folder, nullptr)) {
        if (!named && !FUnnamedRefused) {
            // Not on this file system (FAT, some network ones): hidden names.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
            // Remembered, so later files go straight to hidden names instead of failing here each
            // time.
            FUnnamedRefused = true;
        }
        for (int attempt = 1;; ++attempt) {
            hidden = NameBeside(leaf);
            if (file.CreateIn(*folder, hidden, nullptr)) break;
            // Only a name already taken is worth another draw; other errors end the attempt with
            // errno as it stands.
            if (attempt == NameAttempts || errno != EEXIST) return nullptr;
        }
    }
    auto stream = std::make_unique<TLFNFileStream>(std::make_unique<TFileStream>(fname, file), bufSize);
    return std::make_unique<TOutputFile>(std::move(folder), std::move(leaf), std::move(hidden), take, replaceReadOnly,
                                         flushOnClose, std::move(stream));
}

std::unique_ptr<TOutputFile> TPlacement::CreateOutput(const std::string& fname, bool replaceReadOnly,
                                                      bool flushOnClose, std::int32_t bufSize) {
    using enum TOutputFile::TTake;
    const std::string folderPath = FolderOf(fname);
    std::string leaf = LeafOf(fname, folderPath);
    TFolderState state;
    auto folder = Reach(folderPath, false, nullptr, state);
    if (!folder) return nullptr;
    // Below a destination that was empty only the run's own entries stand:
    // what the name holds is looked at only should it turn out taken.
    if (LastInEmpty())
        return NewFile(std::move(folder), fname, std::move(leaf), otNewElseReplace, replaceReadOnly, flushOnClose,
                       bufSize);
    // A file, a link (dangling or not), a file with other hard links: it is
    // replaced as a whole once the new one is verified, so a failed entry
    // leaves it as it was and nothing is written through it.
    Platform::TEntryType type{};
    bool readOnly = false;
    // Nothing stands there now. Should something appear before Place, otNew makes Place fail
    // rather than replace it. replaceReadOnly is passed as false because Place reads it only for
    // otNewElseReplace.
    if (!folder->TypeOf(leaf, type, &readOnly))
        return NewFile(std::move(folder), fname, std::move(leaf), otNew, false, flushOnClose, bufSize);
    if (type == Platform::TEntryType::etDirectory ||
        (type == Platform::TEntryType::etFile && readOnly && !replaceReadOnly)) {
        errno = EEXIST;
        return nullptr;
    }
    // The read-only rule was settled just above, so it need not travel with the file.
    return NewFile(std::move(folder), fname, std::move(leaf), otReplace, false, flushOnClose, bufSize);
}

std::unique_ptr<TOutputFile> TPlacement::CreateNewOutput(const std::string& fname, bool flushOnClose,
                                                         std::int32_t bufSize) {
    const std::string folderPath = FolderOf(fname);
    std::string leaf = LeafOf(fname, folderPath);
    TFolderState state;
    auto folder = Reach(folderPath, false, nullptr, state);
    if (!folder) return nullptr;
    Platform::TEntryType type{};
    // Skipping the lookup cannot cost an existing file: otNew still refuses a taken name in Place.
    if (!LastInEmpty() && !LastMade() && folder->TypeOf(leaf, type)) {
        errno = EEXIST;
        return nullptr;
    }
    return NewFile(std::move(folder), fname, std::move(leaf), TOutputFile::TTake::otNew, false, flushOnClose,
                   bufSize);
}

bool TPlacement::LinkAllowed(const std::string& fname, std::string_view target) const {
    // Links made so are never followed by later entries either.
    const std::string rel = FDestDir.empty() ? fname : fname.substr(std::min(fname.size(), FDestDir.size() + 1));
    return IsBelow(fname) && LinkStaysInside(rel, target);
}

bool TPlacement::PlaceSymlink(const std::string& target, const std::string& path, bool replace) {
    std::string leaf;
    auto folder = Holder(path, leaf);
    if (!folder) return false;
    if (!replace) return folder->MakeSymlink(target, leaf);
    for (int attempt = 1;; ++attempt) {
        // Made under a hidden name and renamed over the old entry, which stays in place if making
        // the new link fails.
        std::string temp = NameBeside(leaf);
        if (folder->MakeSymlink(target, temp)) {
            if (folder->Rename(temp, leaf, true)) return true;
            // The removal could overwrite the errno that tells why the rename failed.
            const int saved = errno;
            folder->Remove(temp, false);
            errno = saved;
            return false;
        }
        if (attempt == NameAttempts || errno != EEXIST) return false;
    }
}

bool TPlacement::IsPlacedFolder(const std::string& path) {
    if (path.empty() || path == FDestDir || !IsBelow(path)) return false;
    std::string leaf;
    auto folder = Holder(path, leaf);
    Platform::TEntryType type{};
    return folder && folder->TypeOf(leaf, type) && type == Platform::TEntryType::etDirectory;
}

void TPlacement::RemoveEmptyFolders(std::vector<std::string> folders) {
    // A folder's path is longer than its parent's, so sorting by length puts "out/a/b" ahead of
    // "out/a", which may become empty only through that removal.
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& f : folders) {
        if (!IsBelow(f)) continue;
        std::string leaf;
        // This shared pointer keeps the parent's handle open through Forget, for the removal after
        // it.
        auto folder = Holder(f, leaf);
        // The handles held may lead into the folder about to go.
        Forget();
        if (folder) folder->Remove(leaf, true);
    }
}

// Checks the parts after the destination prefix or drive one by one and stops at the first
// problem. With destDir "out", the path "out/CON/x" is read from offset 4, so "CON" is the first
// part checked.
std::string NameProblemBelow(std::string_view destDir, std::string_view path) {
    std::size_t at = 0;
    if (!destDir.empty() && path.size() > destDir.size() && path.compare(0, destDir.size(), destDir) == 0)
        at = destDir.size() + 1;
    // A drive leads only a path the caller chose ("C:/out").
    else if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        at = 2;
    while (at < path.size()) {
        std::size_t end = path.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        std::string problem = Platform::NameProblem(part);
        if (!problem.empty()) return std::string(part) + ": " + problem;
        at = end + 1;
    }
    return {};
}
