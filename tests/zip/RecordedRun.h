/*
 * Runs one extraction and turns all that can be observed of it into plain strings, so that two
 * runs can be compared line by line. Extract sets up an unzipper on a temporary folder, records
 * its events in a TRun, lets the caller's setup adjust the handlers, and then reads the resulting
 * tree with TreeOf. ExpectSameRuns compares two such records. Whatever differs by nature between
 * runs, such as the folder's path or the dates of folders just made, is removed before it is
 * stored.
 */
#pragma once

// One extraction run with every event recorded and the tree it left, so that
// two ways of running it (threads, inflate engines) can be compared whole.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "ZipTestSupport.h"

namespace recorded_run {

namespace fs = std::filesystem;

// What one run left behind and said.
struct TRun {
    std::vector<std::string> Events;
    std::map<std::string, std::string> Tree;  // relative path -> kind, mode, time, bytes
    // Stays -1 when UnZip throws, so a broken-off run can't be taken for one that extracted
    // nothing.
    int Result = -1;
    std::string Error;
};

// Describes each item below root in one string, keyed by relative path; the map's order makes the
// result independent of the order in which the directory is listed.
inline std::map<std::string, std::string> TreeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        std::ostringstream d;
        // Looks at a link itself and not at its target, so dangling links can be described too.
        const auto st = fs::symlink_status(e.path());
        // std::oct stays in force for the stream, so the times below come out in octal as well.
        // That is harmless as long as both sides are built here.
        d << int(st.type()) << ' ' << std::oct << int(st.permissions()) << ' ';
        if (st.type() == fs::file_type::regular) {
            d << fs::last_write_time(e.path()).time_since_epoch().count() << ' '
              << ReadFileBytes(e.path().string());
        } else if (st.type() == fs::file_type::symlink) {
            d << fs::read_symlink(e.path()).string();
        } else if (st.type() == fs::file_type::directory) {
            // A folder's date counts once an entry set it; the others carry
            // the time of the run.
            const auto t = fs::last_write_time(e.path());
            if (t < fs::file_time_type::clock::now() - std::chrono::hours(24)) d << t.time_since_epoch().count();
        }
        tree[rel] = d.str();
    }
    return tree;
}

using TSetup = std::function<void(TUnZipper&, std::vector<std::string>& log)>;

// Runs one extraction of archive into a fresh folder (after prepare) on the
// given number of threads, every event recorded.
inline TRun Extract(const std::string& archive, int threads, const TSetup& setup = {},
             const std::function<void(const std::string&)>& prepare = {}) {
    TempDir dest;
    // Runs before the unzipper exists, so it can only shape the destination.
    if (prepare) prepare(dest.Path());
    TUnZipper zip;
    zip.SetZipName(archive);
    zip.SetDestDir(dest.Path());
    zip.SetDoAll(true);
    zip.SetRecreateDirs(true);
    zip.SetOverwriteMode(TUZOverwriteMode::Always);
    zip.SetDoProcessMessages(false);
    zip.SetThreads(threads);
    TRun run;
    auto& log = run.Events;
    // Paths in events are made relative, so that two folders compare.
    const std::string base = dest.Path();
    auto rel = [base](const std::string& p) {
        // A path outside the destination is kept whole, so it stands out in the log.
        return p.compare(0, base.size(), base) == 0 ? p.substr(base.size()) : p;
    };
    auto say = [&log](std::string s) { log.push_back(std::move(s)); };
    zip.OnStartUnZipInfo = [say](TUnZipper&, int n, std::int64_t bytes, bool&) {
        say("info " + std::to_string(n) + " " + std::to_string(bytes));
    };
    zip.OnStartUnZip = [say, rel](TUnZipper&, int i, std::string& f, bool&) {
        say("start " + std::to_string(i) + " " + rel(f));
    };
    zip.OnEndUnZip = [say, rel](TUnZipper&, int i, const std::string& f) {
        say("end " + std::to_string(i) + " " + rel(f));
    };
    zip.OnSkippingFile = [say, rel](TUnZipper&, TSkipReason r, const std::string& f, int i, bool&) {
        say("skip " + std::to_string(int(r)) + " " + std::to_string(i) + " " + rel(f));
    };
    zip.OnBadCRC = [say](TUnZipper&, std::uint32_t calc, std::uint32_t stored, int i) {
        say("badcrc " + std::to_string(i) + " " + std::to_string(calc) + " " + std::to_string(stored));
    };
    zip.OnEntryFailed = [say, rel](TUnZipper&, int i, const std::string& f, const std::string& reason) {
        say("failed " + std::to_string(i) + " " + rel(f) + ": " + reason);
    };
    zip.OnFilePercentDone = [say](TUnZipper&, int p) { say("file% " + std::to_string(p)); };
    zip.OnTotalPercentDone = [say](TUnZipper&, int p) { say("total% " + std::to_string(p)); };
    zip.OnFolderCreated = [say, rel](TUnZipper&, int i, const std::string& f) {
        say("folder " + std::to_string(i) + " " + rel(f));
    };
    zip.OnUnZipComplete = [say](TUnZipper&, int n) { say("complete " + std::to_string(n)); };
    // Answers each question with OK, so no run waits for a user; the text is still compared.
    zip.OnHandleMessage = [say](TUnZipper&, int id, const std::string& text, const std::string&, int,
                                int& answer) {
        say("message " + std::to_string(id) + " " + text);
        answer = Platform::mrOK;
    };
    // Comes after all defaults and handlers, so a setup can override a setting or wrap a recording
    // handler and still call it.
    if (setup) setup(zip, log);
    try {
        run.Result = zip.UnZip();
    } catch (const std::exception& e) {
        run.Error = e.what();
    }
    // Read after failures too, and before the temporary folder goes away.
    run.Tree = TreeOf(dest.Path());
    return run;
}

// A failed ASSERT leaves only this function, so the calling test goes on.
inline void ExpectSameRuns(const TRun& seq, const TRun& par) {
    EXPECT_EQ(seq.Result, par.Result);
    EXPECT_EQ(seq.Error, par.Error);
    // Equal lengths keep the index below within both lists.
    ASSERT_EQ(seq.Events.size(), par.Events.size());
    for (std::size_t i = 0; i < seq.Events.size(); ++i)
        ASSERT_EQ(seq.Events[i], par.Events[i]) << "event " << i;
    // With equal sizes, finding each path of one tree in the other proves that both hold the same
    // paths.
    ASSERT_EQ(seq.Tree.size(), par.Tree.size());
    for (const auto& [path, what] : seq.Tree) {
        auto it = par.Tree.find(path);
        ASSERT_NE(it, par.Tree.end()) << path;
        // EXPECT_TRUE names just the path; EXPECT_EQ would print both files' bytes.
        EXPECT_TRUE(it->second == what) << path;
    }
}

}  // namespace recorded_run
