#pragma once

// A workstation's report to the proctor machine's room-status service: what
// it runs now and how its last run went. The JSON document's fields are
// listed in docs/admin-guide.md; the service refuses what does not fit.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Where a run stands; the same stages as TUpdatePhase.
inline constexpr std::array<std::string_view, 3> ReportPhases{"download", "install", "launch"};
// running: a stage has begun; started: the client runs; failed: the run ended
// with Message.
inline constexpr std::array<std::string_view, 3> ReportResults{"running", "started", "failed"};

struct TReport {
    std::string Workstation;     // host name
    std::string Address;         // the address its connection to the proctor machine leaves from
    std::string Account;
    std::string UpdaterVersion;  // AutoUpdate's own
    std::string Run;             // the same for every report of one run
    // What is installed now (empty name and MD5: nothing yet).
    std::string PackageName;
    std::string PackageMd5;
    std::int64_t PackageVersion = 0;  // the signed version; 0 unsigned
    std::string Phase;                // one of ReportPhases
    std::string Result;               // one of ReportResults
    std::string Message;              // the failure's whole text
    // Milliseconds each stage took so far in this run, in the order reached.
    std::vector<std::pair<std::string, std::int64_t>> Timings;
    // Bytes of the installed package by where they came from.
    std::int64_t FromCache = 0;
    std::int64_t FromHttp = 0;
    std::int64_t FromPeers = 0;
};

// The report as one line of JSON. Text that is not UTF-8 (a host name in a
// legacy encoding) has each bad byte replaced by U+FFFD rather than failing.
std::string ReportJson(const TReport& report);
