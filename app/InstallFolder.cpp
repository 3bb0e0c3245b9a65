#include "InstallFolder.h"

#include <chrono>
#include <map>
#include <string_view>
#include <thread>

#include "Helpers.h"
#include "Messages.h"
#include "Platform.h"
#include "uPublic.h"

namespace {

constexpr const char* KindNew = "new";
constexpr const char* KindOld = "old";
constexpr const char* KindTrash = "trash";
// Trash that nobody may delete: left alone, so that no run tries it again.
constexpr const char* KindKept = "kept";

// "." leaf "." kind "-" pid "-" n, in the folder parent (ending in the separator).
std::string SiblingName(const std::string& parent, std::string_view leaf, const char* kind) {
    // One updater runs at a time (the instance lock): a free name stays free.
    static unsigned counter = 0;
    // Parent /opt/, leaf client, kind new and process 41 give /opt/.client.new-41-1 first, as the
    // counter is raised before use.
    const std::string base = parent + "." + std::string(leaf) + "." + kind + "-" +
                             std::to_string(Platform::CurrentProcessId()) + "-";
    std::string name;
    do {
        name = base + std::to_string(++counter);
    } while (Platform::PathExists(name));
    return name;
}

// 12-3 passes; 12-, -3 and 12-3-4 fail, the last because only digits may follow the first dash.
bool IsNumberPair(std::string_view s) {
    std::size_t dash = s.find('-');
    auto digits = [](std::string_view d) {
        return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(s.substr(0, dash)) && digits(s.substr(dash + 1));
}

// A file of the old installation that is open (the client still running, a
// virus scanner) keeps Windows from moving the folder: tried again for about
// 10 s, the window repainting meanwhile; busy tells that this was the cause.
// Windows says "access denied" for a folder with an open file in it; a true
// refusal is unlikely here, as the parent took the staging folder.
bool MoveAside(const std::string& from, const std::string& to, bool& busy) {
    constexpr auto Pause = std::chrono::milliseconds(250);
    constexpr int Tries = 40;
    for (int i = 1;; ++i) {
        if (Platform::RenameFile(from, to)) return true;
        const Platform::TErrorKind kind = Platform::LastErrorKind();
        busy = kind == Platform::TErrorKind::ekInUse;
#ifdef _WIN32
        busy = busy || kind == Platform::TErrorKind::ekAccessDenied;
#endif
        if (!busy || i == Tries) return false;
        const auto until = std::chrono::steady_clock::now() + Pause;
        while (std::chrono::steady_clock::now() < until) {
            Platform::PumpMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

struct TLeftover {
    std::string Leaf;
    const char* Kind = nullptr;
};

bool ParseLeftover(std::string_view name, TLeftover& out) {
    if (!name.starts_with('.')) return false;
    for (const char* kind : {KindNew, KindOld, KindTrash}) {
        const std::string marker = "." + std::string(kind) + "-";
        // The last marker counts, so a leaf may itself contain one. In .client.old-12-3 it stands
        // at 7 and the leaf is the 6 characters from 1; below 2 the leaf would be empty.
        std::size_t at = name.rfind(marker);
        if (at == std::string_view::npos || at < 2 || !IsNumberPair(name.substr(at + marker.size())))
            continue;
        out = {std::string(name.substr(1, at - 1)), kind};
        return true;
    }
    return false;
}

// Whether what RemoveTree left of path holds an entry that nobody may delete.
// Anything else (a file in use, one of another account) may go on a later run.
bool HoldsImmutable(const std::string& path) {
    if (Platform::IsImmutable(path)) return true;
    std::vector<Platform::TDirEntry> entries;
    if (Platform::IsSymlink(path) || !Platform::ListDirectory(path, entries)) return false;
    for (const Platform::TDirEntry& e : entries)
        if (HoldsImmutable(AddTrailingSeparator(path) + e.Name)) return true;
    return false;
}

std::string ParentOf(const std::string& path) {
    std::string parent = ExtractFilePath(path);
    return parent.empty() ? std::string(".") + Platform::PathDelim : parent;
}

}  // namespace

std::vector<std::string> RecoverInstallations(const std::string& parentDir) {
    const std::string parent = AddTrailingSeparator(parentDir);
    std::vector<Platform::TDirEntry> entries;
    Platform::ListDirectory(parent, entries);
    std::vector<std::string> trash;
    std::map<std::string, std::vector<std::string>> oldByLeaf;
    std::vector<std::pair<std::string, std::string>> toTrash;  // path, leaf
    for (const Platform::TDirEntry& e : entries) {
        TLeftover l;
        if (!ParseLeftover(e.Name, l)) continue;
        if (l.Kind == KindTrash) trash.push_back(parent + e.Name);
        else if (l.Kind == KindOld) oldByLeaf[l.Leaf].push_back(parent + e.Name);
        else toTrash.emplace_back(parent + e.Name, l.Leaf);
    }
    bool renamed = false;
    for (auto& [leaf, olds] : oldByLeaf) {
        // Killed between the two renames of a swap: the old installation goes back.
        if (!Platform::PathExists(parent + leaf) && Platform::RenameFile(olds.back(), parent + leaf)) {
            olds.pop_back();
            renamed = true;
        }
        for (const std::string& path : olds) toTrash.emplace_back(path, leaf);
    }
    // Moved only now, after the put-back has taken its pick. A folder that cannot be renamed is
    // listed under its present name, so it is still removed.
    for (const auto& [path, leaf] : toTrash) {
        std::string to = SiblingName(parent, leaf, KindTrash);
        trash.push_back(Platform::RenameFile(path, to) ? to : path);
        renamed = true;
    }
    if (renamed) Platform::SyncDirectory(parent);
    return trash;
}

std::string RemoveLeftovers(const std::vector<std::string>& trash) {
    std::string notice;
    for (const std::string& path : trash) {
        Platform::ReachedStep("install.removing");
        TLeftover l;
        if (RemoveTree(path) || !HoldsImmutable(path) || !ParseLeftover(ExtractFileName(path), l)) continue;
        const std::string parent = ParentOf(path);
        std::string kept = SiblingName(parent, l.Leaf, KindKept);
        if (!Platform::RenameFile(path, kept)) continue;
        Platform::SyncDirectory(parent);
        if (!notice.empty()) notice += "\n";
        notice += MsgOldInstallationKept + kept;
    }
    return notice;
}

std::vector<std::string> HandOverRemoval(const std::vector<std::string>& command,
                                         const std::vector<std::string>& trash) {
    if (command.empty()) return trash;
    std::vector<std::string> args(command.begin() + 1, command.end()), rest;
    for (const std::string& path : trash)
        (Platform::IsSymlink(path) || !Platform::DirectoryExists(path) ? rest : args).push_back(path);
    if (args.size() + 1 == command.size()) return rest;
    if (!Platform::StartDetachedProgram(command[0], args)) return trash;
    return rest;
}

int RemoveHandedOver(const std::string& programFolder, const std::vector<std::string>& paths) {
    Platform::SetBackgroundPriority();
    const std::string folder = AddTrailingSeparator(programFolder);
    int refused = 0;
    for (const std::string& path : paths) {
        TLeftover l;
        // Exactly what the updater names its trash: a path with a trailing
        // separator or a ".." part has another parent, and a link or file
        // (which the updater removes itself) is refused, never followed.
        if (ParentOf(path) != folder || !ParseLeftover(ExtractFileName(path), l) || l.Kind != KindTrash ||
            Platform::IsSymlink(path) || !Platform::DirectoryExists(path)) {
            ++refused;
            continue;
        }
        Platform::ReachedStep("install.removing");
        RemoveTree(path);
    }
    return refused;
}

// The trailing separator goes first, so that the leaf is the folder's own name. FParent and FLeaf
// read FInstallDir, which therefore has to stay declared before them.
TInstallFolder::TInstallFolder(const std::string& installDir)
    : FInstallDir(WithoutTrailingBackslash(installDir)),
      FParent(ParentOf(FInstallDir)),
      FLeaf(ExtractFileName(FInstallDir)) {}

std::string TInstallFolder::Sibling(const char* kind) const { return SiblingName(FParent, FLeaf, kind); }

std::string TInstallFolder::CreateStaging(std::string& msg) {
    std::string staging = Sibling(KindNew);
    if (Platform::CreateDir(staging)) return staging;
    msg = OSErrorMessage(MsgCannotCreateFolder, staging);
    return {};
}

bool TInstallFolder::SwapIn(const std::string& staging, std::string& msg) {
    // Everything unpacked reaches the disk before it becomes the installation.
    Platform::SyncFileSystem(staging);
    Platform::ReachedStep("install.synced");
    const bool hadOld = Platform::PathExists(FInstallDir);
    // In one step where the file system can: the installation's name always
    // holds a whole tree, and the old one leaves under the staging name.
    if (hadOld && Platform::ExchangePaths(staging, FInstallDir)) {
        Platform::SyncDirectory(FParent);
        Platform::ReachedStep("install.swapped");
        Discard(staging);
        return true;
    }
    std::string old;
    if (hadOld) {
        old = Sibling(KindOld);
        bool busy = false;
        if (!MoveAside(FInstallDir, old, busy)) {
            // The folder as Windows users write it.
            std::string shown = FInstallDir;
#ifdef _WIN32
            SlashesToBackslashes(shown);
#endif
            msg = busy ? MsgInstallationInUse + shown : OSErrorMessage(MsgCannotMoveOld, FInstallDir);
            return false;
        }
        Platform::ReachedStep("install.moved-aside");
    }
    if (!Platform::RenameFile(staging, FInstallDir)) {
        msg = OSErrorMessage(MsgCannotEnableNew, FInstallDir);
        if (hadOld) Platform::RenameFile(old, FInstallDir);
        return false;
    }
    Platform::SyncDirectory(FParent);
    Platform::ReachedStep("install.swapped");
    if (hadOld) Discard(old);
    return true;
}

// SwapIn sends the old installation here as well. The folder is only renamed and recorded;
// deleting it is left to RemoveLeftovers.
void TInstallFolder::Discard(const std::string& path) {
    std::string trash = Sibling(KindTrash);
    FTrash.push_back(Platform::RenameFile(path, trash) ? trash : path);
}
