#pragma once

// What the extraction fuzz targets check of the folders they extract into.

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform.h"
#include "UnZipper.h"

// Files, folders and links below root.
inline std::size_t CountBelow(const std::string& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// Every link below root, resolved as far as it exists, lands inside root.
inline bool LinksStayInside(const std::string& root) {
    std::error_code ec;
    const std::string inside = std::filesystem::canonical(root, ec).string();
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        std::error_code rc;
        std::string target = std::filesystem::weakly_canonical(it->path(), rc).string();
        if (rc) continue;  // a loop of links leads nowhere
        if (target != inside && target.compare(0, inside.size() + 1, inside + "/") != 0) return false;
    }
    return true;
}

// An unzipper that extracts everything it can into dest, answering every
// question itself, and aborts the run if it means to write a name that is
// not below dest or has a way up.
inline void ArmUnZipper(TUnZipper& zip, const std::string& dest) {
    Platform::SetMessageBoxHook(
        [](const std::string&, const std::string&, int, Platform::TMsgKind) { return int(Platform::mrOK); });
    zip.SetDoProcessMessages(false);
    zip.SetIncompleteZipMode(TIncompleteZipMode::izAssumeBad);
    zip.SetPassword("fuzz");
    zip.SetDoAll(true);
    zip.SetRecreateDirs(true);
    zip.SetOverwriteMode(TUZOverwriteMode::Always);
    zip.SetDestDir(dest);
    auto below = [dest](const std::string& name) {
        if (name.compare(0, dest.size() + 1, dest + "/") != 0) std::abort();
        std::string rest = "/" + name.substr(dest.size() + 1) + "/";
        if (rest.find("/../") != std::string::npos || rest.find("/./") != std::string::npos) std::abort();
    };
    zip.OnStartUnZip = [below](TUnZipper&, int, std::string& name, bool&) { below(name); };
    zip.OnFolderCreated = [below](TUnZipper&, int, const std::string& name) { below(name); };
}
