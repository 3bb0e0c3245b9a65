#include "Destination.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <vector>

#include "Errors.h"
#include "Helpers.h"
#include "Platform.h"

namespace {

// A fresh hidden name in path's folder, short enough for any file name limit.
std::string NameBeside(std::string_view path) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char Digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    auto cut = path.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1));
    name += ".unz";
    std::uint64_t bits = random();
    for (int i = 0; i < 10; ++i, bits /= 36) name += Digits[bits % 36];
    return name;
}

constexpr int NameAttempts = 16;

std::vector<std::string_view> Parts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

}  // namespace

namespace {

TFolderState WalkFolder(std::string_view base, std::string_view folder, bool create,
                        std::vector<std::string>* made) {
    std::string path(base);
    std::size_t at = base.size();
    bool creating = false;
    auto judge = [](Platform::TEntryType type) {
        if (type == Platform::TEntryType::etSymlink) return TFolderState::fsThroughLink;
        if (type != Platform::TEntryType::etDirectory) return TFolderState::fsNotAFolder;
        return TFolderState::fsReady;
    };
    while (at < folder.size()) {
        std::size_t end = folder.find_first_of("/\\", at + 1);
        if (end == std::string_view::npos) end = folder.size();
        path.append(folder.substr(at, end - at));
        at = end;
        if (path.empty() || IsPathDelimiter(path.back())) continue;
        Platform::TEntryType type{};
        // Once one part had to be made, the ones below it cannot exist.
        if (!creating && Platform::PathTypeOf(path, type)) {
            if (TFolderState state = judge(type); state != TFolderState::fsReady) return state;
            continue;
        }
        if (!create) return TFolderState::fsFailed;
        if (!Platform::CreateDir(path)) {
            // Made meanwhile by someone else: look again.
            if (!Platform::PathTypeOf(path, type)) return TFolderState::fsFailed;
            if (TFolderState state = judge(type); state != TFolderState::fsReady) return state;
        } else if (made) {
            made->push_back(path);
        }
        creating = true;
    }
    return TFolderState::fsReady;
}

}  // namespace

TFolderState PrepareFolder(std::string_view base, std::string_view folder, std::vector<std::string>* made) {
    return WalkFolder(base, folder, true, made);
}

std::string_view CheckedBase(std::string_view destDir, std::string_view known, std::string_view folder) {
    bool below = !known.empty() && folder.size() > known.size() && folder.compare(0, known.size(), known) == 0 &&
                 IsPathDelimiter(folder[known.size()]);
    return below ? known : destDir;
}

bool IsRealFolder(std::string_view base, std::string_view folder) {
    return WalkFolder(base, folder, false, nullptr) == TFolderState::fsReady;
}

std::int32_t TTargetCollector::Write(const void* buffer, std::int32_t count) {
    if (count <= 0) return 0;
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
    std::int64_t depth = 0;
    for (std::string_view part : folder)
        if (part != ".") depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
    bool afterName = false;
    for (std::string_view part : Parts(target)) {
        if (part == ".") continue;
        if (part == "..") {
            if (afterName || --depth < 0) return false;
        } else {
            afterName = true;
        }
    }
    return true;
}

std::unique_ptr<TLFNFileStream> CreateBeside(const std::string& path, std::string& tempName, bool flushOnClose,
                                             std::int32_t bufSize) {
    for (int attempt = 1;; ++attempt) {
        tempName = NameBeside(path);
        try {
            return std::make_unique<TLFNFileStream>(tempName, omCreateNew, flushOnClose, bufSize);
        } catch (const EFCreateError&) {
            if (attempt == NameAttempts || !Platform::PathExists(tempName)) throw;
        }
    }
}

bool PlaceSymlink(const std::string& target, const std::string& path, bool replace, std::string& err) {
    if (!replace) return Platform::CreateSymlink(target, path, &err);
    for (int attempt = 1;; ++attempt) {
        std::string temp = NameBeside(path);
        if (Platform::CreateSymlink(target, temp, &err)) {
            if (Platform::RenameFile(temp, path, &err)) return true;
            Platform::DeleteFile(temp);
            return false;
        }
        if (attempt == NameAttempts || !Platform::PathExists(temp)) return false;
    }
}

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
