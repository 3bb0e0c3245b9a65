#pragma once

// What the extraction fuzz targets check of the folders they extract into.

#include <cstddef>
#include <filesystem>
#include <string>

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
