#pragma once

// The room as one JSON document (/rows.json): a row per workstation with its
// state, and how many of the expected ones run the current version. The page,
// show and wait all read this document.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RoomStore.h"

// The version the workstations should run, and since when.
struct TCurrentPackage {
    std::string Name, Md5;
    std::int64_t Version = 0;
    std::int64_t SinceMs = 0;
};

// expected 0: as many as the table holds.
std::string RoomRowsJson(const std::vector<TRoomEntry>& entries, const std::optional<TCurrentPackage>& current,
                         std::int64_t expected, std::int64_t nowMs);
