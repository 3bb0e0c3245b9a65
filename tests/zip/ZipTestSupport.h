#pragma once

// Shared by the engine's tests: real tools, the shared archives' manifest,
// and a quick look at a component's directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers.h"
#include "TempDir.h"
#include "UnZipper.h"

// A tool on PATH (zip, 7z, unzip).
inline bool HaveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command in folder (names as UTF-8); true when it exited 0.
inline bool RunIn(const std::string& folder, const std::string& command) {
    return std::system(("cd '" + folder + "' && export LC_ALL=C.UTF-8 && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

struct ManifestRow {
    std::string caseId, archives, password, tags, name, method;
    std::int64_t compressed = 0, uncompressed = 0;
    std::string crc, md5;
};

inline std::vector<ManifestRow> ReadManifest() {
    std::vector<ManifestRow> rows;
    std::ifstream in(TestDataDir() + "/manifest.tsv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        if (f.size() < 10) continue;
        ManifestRow r;
        r.caseId = f[0];
        r.archives = f[1];
        r.password = f[2];
        r.tags = f[3];
        r.name = f[4];
        r.method = f[5];
        r.compressed = f[6] == "-" ? -1 : std::stoll(f[6]);
        r.uncompressed = f[7] == "-" ? -1 : std::stoll(f[7]);
        r.crc = f[8];
        r.md5 = f[9];
        rows.push_back(r);
    }
    return rows;
}

// Stored names with "/" separators, in directory order.
inline std::vector<std::string> EntryNames(const TUnZipper& zip) {
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < zip.EntryCount(); ++i)
        names.push_back(BackslashesToSlashes(zip.Entry(i).StoredName()));
    return names;
}

// Opens path the way an extraction does and leaves the directory read.
inline void ReadDirectory(TUnZipper& zip, const std::string& path) {
    zip.SetZipName(path);
    zip.LoadDirectory();
    zip.OpenArchive();
    zip.CloseArchive();
}

// Deterministic filler that compresses a little.
inline std::string SomeBytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char((x >> 16) % 64 + 32);
    }
    return s;
}
