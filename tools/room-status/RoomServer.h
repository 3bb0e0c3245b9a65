#pragma once

// The HTTP side of room-status serve: POST /report stores a checked report;
// GET /, /room.css, /room.js and /rows.json show the room. Nothing else is
// served and nothing is ever sent to a workstation but the answer to its
// report.

#include <cstdint>
#include <memory>
#include <string>

#include "RoomStore.h"

struct TServeOptions {
    std::string Host;        // numeric, without brackets
    int Port = 0;
    std::string Descriptor;  // the served upgrade.ini: names the current version
    std::int64_t Expect = 0;
    TRoomLimits Limits;
};

// Reports from one address beyond this burst wait for the bucket to refill.
inline constexpr int ReportBurst = 30;
inline constexpr int ReportRefillSeconds = 2;

class TRoomServer {
public:
    TRoomServer(TRoomStore& store, TServeOptions options);
    ~TRoomServer();
    // False with the reason when the address cannot be bound.
    bool Bind(std::string& err);
    void Run();   // until Stop
    void Stop();  // from any thread

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};
