/*
 * Parses a report body and copies it member by member into a TReport, giving up at the first fault
 * with the reason in err. Size and syntax are settled first, then the top-level texts through a
 * table of rules, then the nested objects package, timings and source. The small readers write
 * straight into the report's fields, but the caller receives the report only after the last check,
 * so a half-filled one is never returned. Unknown members are ignored, except in timings, where
 * each key must be a known phase.
 */
#include "ReportCheck.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr std::int64_t MaxCount = std::int64_t(1) << 53;  // exact in a browser's numbers
// One day, 86,400,000 ms, is the longest time accepted for a single phase.
constexpr std::int64_t MaxPhaseMs = 24LL * 3600 * 1000;

// What ReadText enforces for one member. MaxBytes counts bytes of UTF-8 and not letters, so an
// accented letter may use two.
struct TTextRule {
    const char* Key;
    std::size_t MaxBytes;
    bool Required;
    bool Lines;  // may hold line breaks and tabs (a failure message)
};

// Control characters would let one report forge lines in show --tsv or a
// terminal; text is UTF-8 already (the parser refuses anything else).
bool PlainText(std::string_view s, bool lines) {
    return std::none_of(s.begin(), s.end(), [lines](char ch) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20 and get every non-ASCII text refused.
        auto c = static_cast<unsigned char>(ch);
        if (lines && (c == '\n' || c == '\t')) return false;
        return c < 0x20 || c == 0x7f;
    });
}

// True means that the member is acceptable, which includes an optional one that is absent; out
// then keeps its value. A required member must be present and not empty.
bool ReadText(const json& doc, const TTextRule& rule, std::string& out, std::string& err) {
    auto it = doc.find(rule.Key);
    if (it == doc.end()) {
        if (rule.Required) err = std::string("missing field: ") + rule.Key;
        return !rule.Required;
    }
    if (!it->is_string()) {
        err = std::string("not a string: ") + rule.Key;
        return false;
    }
    out = it->get<std::string>();
    if (out.size() > rule.MaxBytes) {
        err = std::string("too long: ") + rule.Key + " (at most " + std::to_string(rule.MaxBytes) + " bytes)";
        return false;
    }
    if ((rule.Required && out.empty()) || !PlainText(out, rule.Lines)) {
        err = std::string("not a valid value: ") + rule.Key;
        return false;
    }
    return true;
}

bool ReadCount(const json& obj, const char* key, std::int64_t max, std::int64_t& out, std::string& err) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    // An unsigned number too large for int64 turns negative in the conversion and is caught by the
    // test below zero: 18446744073709551615 becomes -1. A fraction such as 1.0 is not an integer
    // to the library and is refused too.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > max) {
        err = std::string("not a count: ") + key;
        return false;
    }
    out = it->get<std::int64_t>();
    return true;
}

bool OneOf(std::string_view value, const auto& names) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

// True for an empty string, which is why the optional address and run need no separate test for
// absence.
bool AllOf(std::string_view s, std::string_view allowed) {
    return s.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

std::optional<TReport> ReadReport(std::string_view body, std::string& err) {
    // Comes before the parser, so that an oversized body costs no parsing.
    if (body.size() > MaxReportBytes) {
        err = "report larger than " + std::to_string(MaxReportBytes) + " bytes";
        return std::nullopt;
    }
    // The false turns exceptions off: a syntax error or invalid UTF-8 gives a discarded value,
    // which the next line tests.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        err = "not a JSON object in UTF-8";
        return std::nullopt;
    }
    TReport r;
    // Pairs each rule with the field it fills. The pointers go into r, so r has to stay in place
    // while the table is in use.
    const struct {
        TTextRule Rule;
        std::string* Field;
    } texts[] = {
        {{"workstation", 64, true, false}, &r.Workstation},
        {{"address", 45, false, false}, &r.Address},
        {{"account", 64, false, false}, &r.Account},
        {{"updater", 32, false, false}, &r.UpdaterVersion},
        {{"run", 64, false, false}, &r.Run},
        {{"phase", 16, true, false}, &r.Phase},
        {{"result", 16, true, false}, &r.Result},
        {{"message", 4096, false, true}, &r.Message},
    };
    for (const auto& t : texts)
        if (!ReadText(doc, t.Rule, *t.Field, err)) return std::nullopt;
    // Both strings have passed ReadText, so what is quoted in err is at most 16 bytes each,
    // without control characters.
    if (!OneOf(r.Phase, ReportPhases) || !OneOf(r.Result, ReportResults)) {
        err = "unknown phase or result: " + r.Phase + " " + r.Result;
        return std::nullopt;
    }
    if (!AllOf(r.Address, "0123456789abcdefABCDEF.:") || !AllOf(r.Run, "0123456789abcdefABCDEF-")) {
        err = "not a numeric address or a run id";
        return std::nullopt;
    }

    const json empty = json::object();
    // An absent object is read as an empty one, so its fields keep their initial values; a member
    // of another type gives nullptr with err set. The pointers may refer to empty, which has to
    // outlive them.
    auto member = [&](const char* key) -> const json* {
        auto it = doc.find(key);
        if (it == doc.end()) return &empty;
        if (!it->is_object()) {
            err = std::string("not an object: ") + key;
            return nullptr;
        }
        return &*it;
    };
    // Each lookup runs only if the one before succeeded, so the first err is kept and one test of
    // source covers all three.
    const json* package = member("package");
    const json* timings = package ? member("timings") : nullptr;
    const json* source = timings ? member("source") : nullptr;
    if (!source) return std::nullopt;

    if (!ReadText(*package, {"name", 128, false, false}, r.PackageName, err) ||
        !ReadText(*package, {"md5", 32, false, false}, r.PackageMd5, err) ||
        !ReadCount(*package, "version", MaxCount, r.PackageVersion, err))
        return std::nullopt;
    if (!r.PackageMd5.empty() && (r.PackageMd5.size() != 32 || !AllOf(r.PackageMd5, "0123456789abcdefABCDEF"))) {
        err = "md5 is not 32 hex digits";
        return std::nullopt;
    }
    // The room's states depend on comparing this with the current package's MD5 by ==, and the
    // server lowers that one as well.
    std::transform(r.PackageMd5.begin(), r.PackageMd5.end(), r.PackageMd5.begin(),
                   [](char c) { return char(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c); });

    // A JSON object holds a key once and each key must be a known phase, so Timings can't grow
    // beyond one entry per phase.
    for (auto it = timings->begin(); it != timings->end(); ++it) {
        std::int64_t ms = 0;
        if (!OneOf(it.key(), ReportPhases)) {
            err = "unknown phase in timings: " + it.key();
            return std::nullopt;
        }
        if (!ReadCount(*timings, it.key().c_str(), MaxPhaseMs, ms, err)) return std::nullopt;
        r.Timings.emplace_back(it.key(), ms);
    }
    // json keeps keys sorted; show them in the order a run reaches them.
    std::sort(r.Timings.begin(), r.Timings.end(), [](const auto& a, const auto& b) {
        // Compares positions in ReportPhases. Every name was checked in the loop above, so neither
        // search runs off the end.
        return std::find(ReportPhases.begin(), ReportPhases.end(), a.first) <
               std::find(ReportPhases.begin(), ReportPhases.end(), b.first);
    });
    if (!ReadCount(*source, "cache", MaxCount, r.FromCache, err) ||
        !ReadCount(*source, "http", MaxCount, r.FromHttp, err) ||
        !ReadCount(*source, "peers", MaxCount, r.FromPeers, err))
        return std::nullopt;
    return r;
}
