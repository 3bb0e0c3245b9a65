/*
 * Keeps workstation reports in a SQLite database and answers questions about them. Add turns a
 * report into JSON and writes it to the log, the per-workstation pointer and the package dates in
 * one transaction; Latest follows the pointers and turns the stored JSON back into reports. Prune
 * bounds the growth by age and count. The public methods share one connection and hold FMutex
 * throughout, so they must not call each other: the mutex is not recursive. A statement that fails
 * to prepare or step throws ERoomStoreError.
 */
#include "RoomStore.h"

#include <sqlite3.h>

#include <memory>

#include <nlohmann/json.hpp>

namespace {

constexpr int SchemaVersion = 1;
constexpr const char* Schema = R"(
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY, received INTEGER NOT NULL, peer TEXT NOT NULL,
  workstation TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS latest (
  workstation TEXT PRIMARY KEY, report INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS packages (
  md5 TEXT PRIMARY KEY, first_seen INTEGER NOT NULL, first_started INTEGER);
)";

struct TStatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementDeleter>;

// Reads back a body that Add stored. Absent keys keep their defaults, and text that is not a JSON
// object gives an empty report; a key present with the wrong type, such as a number for a text,
// makes nlohmann throw.
TReport ReportFromJson(const std::string& body) {
    TReport r;
    using nlohmann::ordered_json;
    auto doc = ordered_json::parse(body, nullptr, false);
    if (!doc.is_object()) return r;
    auto text = [](const ordered_json& o, const char* k) { return o.value(k, std::string()); };
    r.Workstation = text(doc, "workstation");
    r.Address = text(doc, "address");
    r.Account = text(doc, "account");
    r.UpdaterVersion = text(doc, "updater");
    r.Run = text(doc, "run");
    r.Phase = text(doc, "phase");
    r.Result = text(doc, "result");
    r.Message = text(doc, "message");
    const auto& p = doc.value("package", ordered_json::object());
    r.PackageName = text(p, "name");
    r.PackageMd5 = text(p, "md5");
    r.PackageVersion = p.value("version", std::int64_t(0));
    if (auto t = doc.find("timings"); t != doc.end() && t->is_object())
        for (auto it = t->begin(); it != t->end(); ++it) r.Timings.emplace_back(it.key(), it->get<std::int64_t>());
    const auto& s = doc.value("source", ordered_json::object());
    r.FromCache = s.value("cache", std::int64_t(0));
    r.FromHttp = s.value("http", std::int64_t(0));
    r.FromPeers = s.value("peers", std::int64_t(0));
    return r;
}

}  // namespace

TRoomStore::TRoomStore(const std::string& file, TRoomLimits limits) : FLimits(limits) {
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // here.
    try {
        Open(file);
    } catch (...) {
        sqlite3_close(FDb);
        throw;
    }
}

void TRoomStore::Open(const std::string& file) {
    // SQLite usually hands back a handle even when opening fails; the reason is read from it and
    // the constructor closes it.
    if (sqlite3_open_v2(file.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        throw ERoomStoreError(file + ": " + sqlite3_errmsg(FDb));
    sqlite3_busy_timeout(FDb, 5000);
    // FULL: an acknowledged report survives a power cut, not only a restart.
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    Exec(Schema);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(FDb, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK)
        throw ERoomStoreError(file + ": " + sqlite3_errmsg(FDb));
    TStatement s(raw);
    // A fresh file has user_version 0, so it passes the check and is stamped below; a file with 2
    // is refused.
    int version = sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 0;
    if (version > SchemaVersion) throw ERoomStoreError(file + ": made by a newer room-status");
    Exec("PRAGMA user_version=1");
}

TRoomStore::~TRoomStore() { sqlite3_close(FDb); }

void TRoomStore::Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(FDb, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = std::string(sqlite3_db_filename(FDb, "main")) + ": " + (msg ? msg : "error");
        sqlite3_free(msg);
        throw ERoomStoreError(text);
    }
}

namespace {

// One prepared statement with its texts and numbers bound in order.
class TQuery {
public:
    TQuery(sqlite3* db, const char* sql) : FDb(db) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) throw ERoomStoreError(sqlite3_errmsg(db));
        FStmt.reset(raw);
    }
    TQuery& Bind(const std::string& text) {
        // SQLite numbers parameters from 1, hence the increment first. SQLITE_TRANSIENT makes it
        // copy the text, so the caller's string need not outlive the call.
        sqlite3_bind_text(FStmt.get(), ++FIndex, text.data(), int(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    TQuery& Bind(std::int64_t n) {
        sqlite3_bind_int64(FStmt.get(), ++FIndex, n);
        return *this;
    }
    // Runs one step: true with a row to read, false when the statement is finished, which is also
    // how an INSERT or DELETE ends here.
    bool Row() {
        int rc = sqlite3_step(FStmt.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw ERoomStoreError(sqlite3_errmsg(FDb));
        return rc == SQLITE_ROW;
    }
    std::int64_t Int(int col) { return sqlite3_column_int64(FStmt.get(), col); }
    std::string Text(int col) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(FStmt.get(), col));
        return p ? std::string(p, std::size_t(sqlite3_column_bytes(FStmt.get(), col))) : std::string();
    }

private:
    sqlite3* FDb;
    TStatement FStmt;
    int FIndex = 0;
};

}  // namespace

bool TRoomStore::Add(const TReport& report, const std::string& peer, std::int64_t nowMs, std::string& why) {
    std::lock_guard lock(FMutex);
    TQuery known(FDb, "SELECT 1 FROM latest WHERE workstation = ?");
    // Only a newcomer is held to the limit: with 2000 workstations stored, number 2001 is refused
    // but the 2000 can still report.
    if (!known.Bind(report.Workstation).Row()) {
        TQuery count(FDb, "SELECT count(*) FROM latest");
        count.Row();
        if (count.Int(0) >= FLimits.MaxWorkstations) {
            why = "the table holds " + std::to_string(FLimits.MaxWorkstations) + " workstations already";
            return false;
        }
    }
    Exec("BEGIN IMMEDIATE");
    try {
        TQuery(FDb, "INSERT INTO reports (received, peer, workstation, body) VALUES (?, ?, ?, ?)")
            .Bind(nowMs).Bind(peer).Bind(report.Workstation).Bind(ReportJson(report))
            .Row();
        // Must directly follow the insert into reports, whose new id sqlite3_last_insert_rowid
        // returns; REPLACE moves the workstation's pointer to it.
        TQuery(FDb, "INSERT OR REPLACE INTO latest (workstation, report) VALUES (?, ?)")
            .Bind(report.Workstation).Bind(std::int64_t(sqlite3_last_insert_rowid(FDb)))
            .Row();
        if (!report.PackageMd5.empty()) {
            // IGNORE keeps the date of the first report about this md5, and the IS NULL below does
            // the same for the first start.
            TQuery(FDb, "INSERT OR IGNORE INTO packages (md5, first_seen) VALUES (?, ?)")
                .Bind(report.PackageMd5).Bind(nowMs).Row();
            if (report.Result == "started")
                TQuery(FDb, "UPDATE packages SET first_started = ? WHERE md5 = ? AND first_started IS NULL")
                    .Bind(nowMs).Bind(report.PackageMd5).Row();
        }
        Exec("COMMIT");
    } catch (...) {
        // Called directly, because Exec would throw on a failed rollback and hide the first error.
        sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return true;
}

std::vector<TRoomEntry> TRoomStore::Latest() {
    std::lock_guard lock(FMutex);
    std::vector<TRoomEntry> rows;
    TQuery q(FDb,
             "SELECT r.body, r.peer, r.received FROM latest l JOIN reports r ON r.id = l.report "
             "ORDER BY l.workstation");
    while (q.Row()) rows.push_back({ReportFromJson(q.Text(0)), q.Text(1), q.Int(2)});
    return rows;
}

std::int64_t TRoomStore::FirstSeen(const std::string& md5) {
    std::lock_guard lock(FMutex);
    TQuery q(FDb, "SELECT first_seen FROM packages WHERE md5 = ?");
    return q.Bind(md5).Row() ? q.Int(0) : 0;
}

std::string TRoomStore::NewestStarted() {
    std::lock_guard lock(FMutex);
    // A package first started at 100 and again at 300 loses to one first started at 200, since
    // only first starts are stored.
    TQuery q(FDb, "SELECT md5 FROM packages WHERE first_started IS NOT NULL ORDER BY first_started DESC LIMIT 1");
    return q.Row() ? q.Text(0) : std::string();
}

void TRoomStore::Prune(std::int64_t nowMs) {
    std::lock_guard lock(FMutex);
    // KeepDays is 64-bit, which the product needs: 30 days are 2,592,000,000 ms, beyond a 32-bit
    // int.
    const std::int64_t cutoff = nowMs - FLimits.KeepDays * 24 * 3600 * 1000;
    Exec("BEGIN IMMEDIATE");
    try {
        // Silent workstations go first; their old reports are then no longer protected and fall to
        // the next statement in the same run.
        TQuery(FDb, "DELETE FROM latest WHERE report IN (SELECT id FROM reports WHERE received < ?)")
            .Bind(cutoff).Row();
        // A workstation's latest report stays however low its id. With a highest id of 100500 and
        // MaxReports 100000, the other ids up to 500 go.
        TQuery(FDb,
               "DELETE FROM reports WHERE id NOT IN (SELECT report FROM latest) AND "
               "(received < ? OR id <= (SELECT max(id) FROM reports) - ?)")
            .Bind(cutoff).Bind(FLimits.MaxReports).Row();
        TQuery(FDb, "DELETE FROM packages WHERE first_seen < ? AND md5 NOT IN "
                    "(SELECT json_extract(body, '$.package.md5') FROM reports)")
            .Bind(cutoff).Row();
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}
