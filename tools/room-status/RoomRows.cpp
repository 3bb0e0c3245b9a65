/*
 * Turns the stored reports into the JSON document that the page and the tools read. Each entry is
 * first given a state by comparing its report with the current package, and the ready ones are
 * counted on the way; the document around the rows then adds the current version and the expected
 * number. Nothing is kept between calls, and the time is passed in, so the same arguments give the
 * same text.
 */
#include "RoomRows.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

// Name is the fixed word that the page uses as row class and filter value; Text is the wording for
// people.
struct TState {
    const char* Name;
    std::string Text;
};

std::string Doing(const std::string& phase) {
    if (phase == "download") return "downloading";
    if (phase == "install") return "installing";
    return "starting the client";
}

// A workstation that last spoke before the current version appeared has not
// been seen in this round, unless it already runs that version.
TState StateOf(const TRoomEntry& e, const std::optional<TCurrentPackage>& current) {
    const TReport& r = e.Report;
    const bool currentInstalled = !current || r.PackageMd5 == current->Md5;
    // The order of these tests decides. With a version current since 1000, a failure received at
    // 900 is unseen and one at 1100 is failed; a client of another MD5 started at 1100 is
    // outdated. Without a current version any started client counts as ready.
    if (r.Result == "started" && currentInstalled) return {"ready", "client started"};
    if (current && e.ReceivedMs < current->SinceMs) return {"unseen", "not yet seen"};
    if (r.Result == "failed") return {"failed", "failed while " + Doing(r.Phase)};
    if (r.Result == "running") return {"updating", Doing(r.Phase)};
    return {"outdated", "started an older version"};
}

// UTC in whole seconds, the rest cut off: 1700000000999 gives 2023-11-14T22:13:20Z. gmtime_r fills
// the local tm, so simultaneous requests share no buffer.
std::string IsoTime(std::int64_t ms) {
    std::time_t t = std::time_t(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

std::string RoomRowsJson(const std::vector<TRoomEntry>& entries, const std::optional<TCurrentPackage>& current,
                         std::int64_t expected, std::int64_t nowMs) {
    ordered_json rows = ordered_json::array();
    std::int64_t ready = 0;
    for (const TRoomEntry& e : entries) {
        const TReport& r = e.Report;
        TState state = StateOf(e, current);
        // The string_view makes this a comparison of the text; two const char* would compare
        // addresses.
        if (std::string_view(state.Name) == "ready") ++ready;
        // ordered_json keeps the order of insertion, so the phases stay in the order that
        // ReadReport sorted them into.
        ordered_json timings = ordered_json::object();
        for (const auto& [phase, ms] : r.Timings) timings[phase] = ms;
        rows.push_back({
            {"workstation", r.Workstation},
            {"address", r.Address},
            {"peer", e.Peer},
            {"account", r.Account},
            {"updater", r.UpdaterVersion},
            {"package", {{"name", r.PackageName}, {"md5", r.PackageMd5}, {"version", r.PackageVersion}}},
            {"phase", r.Phase},
            {"result", r.Result},
            {"state", state.Name},
            {"stateText", state.Text},
            {"message", r.Message},
            {"received", IsoTime(e.ReceivedMs)},
            {"receivedMs", e.ReceivedMs},
            {"timings", timings},
            {"source", {{"cache", r.FromCache}, {"http", r.FromHttp}, {"peers", r.FromPeers}}},
        });
    }
    ordered_json doc = {
        {"generated", IsoTime(nowMs)},
        {"generatedMs", nowMs},
        {"current", current ? ordered_json{{"name", current->Name},
                                           {"md5", current->Md5},
                                           {"version", current->Version},
                                           {"since", IsoTime(current->SinceMs)}}
                            : ordered_json(nullptr)},
        {"expected", expected > 0 ? expected : std::int64_t(entries.size())},
        {"expectedSet", expected > 0},
        {"ready", ready},
        {"rows", rows},
    };
    // Names taken from the descriptor have not been through the JSON parser. With replace, invalid
    // UTF-8 in them becomes a replacement character, where the default handler would throw and the
    // whole document would fail.
    return doc.dump(1, ' ', false, ordered_json::error_handler_t::replace);
}
