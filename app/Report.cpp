/*
 * Turns a TReport into a single line of JSON, with nested objects for the package, the timings and
 * the byte sources.
 */
#include "Report.h"

#include <nlohmann/json.hpp>

std::string ReportJson(const TReport& report) {
    // The ordered type keeps the stages in the order reached, and starting from object() gives {}
    // rather than null when there are none.
    nlohmann::ordered_json timings = nlohmann::ordered_json::object();
    for (const auto& [phase, ms] : report.Timings) timings[phase] = ms;
    nlohmann::ordered_json doc = {
        {"workstation", report.Workstation},
        {"address", report.Address},
        {"account", report.Account},
        {"updater", report.UpdaterVersion},
        {"run", report.Run},
        {"package", {{"name", report.PackageName}, {"md5", report.PackageMd5}, {"version", report.PackageVersion}}},
        {"phase", report.Phase},
        {"result", report.Result},
        {"message", report.Message},
        {"timings", timings},
        {"source", {{"cache", report.FromCache}, {"http", report.FromHttp}, {"peers", report.FromPeers}}},
    };
    // An indent of -1 keeps the document on one line.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
