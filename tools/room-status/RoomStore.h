#pragma once

// The reports on disk, in one SQLite file: every report as received (a
// bounded log) and which one is each workstation's latest. Each report is
// committed before the sender gets its answer, so a restart loses nothing
// that was acknowledged.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Errors.h"
#include "Report.h"

struct sqlite3;

class ERoomStoreError : public Exception {
public:
    using Exception::Exception;
};

struct TRoomLimits {
    std::int64_t KeepDays = 30;         // a workstation silent this long leaves the table
    std::int64_t MaxReports = 100000;   // the log's length
    std::int64_t MaxWorkstations = 2000;
};

struct TRoomEntry {
    TReport Report;  // the workstation's latest
    std::string Peer;  // the address it came from
    std::int64_t ReceivedMs = 0;
};

class TRoomStore {
public:
    TRoomStore(const std::string& file, TRoomLimits limits);
    ~TRoomStore();
    TRoomStore(const TRoomStore&) = delete;
    TRoomStore& operator=(const TRoomStore&) = delete;

    // False with why when the table is full of other workstations.
    bool Add(const TReport& report, const std::string& peer, std::int64_t nowMs, std::string& why);
    std::vector<TRoomEntry> Latest();
    // When a workstation first reported md5 installed; 0 when none has.
    std::int64_t FirstSeen(const std::string& md5);
    // The md5 that workstations started most recently for the first time.
    std::string NewestStarted();
    void Prune(std::int64_t nowMs);

private:
    void Open(const std::string& file);
    void Exec(const char* sql);

    sqlite3* FDb = nullptr;
    TRoomLimits FLimits;
    std::mutex FMutex;
};
