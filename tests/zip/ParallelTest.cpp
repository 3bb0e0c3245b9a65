// Extraction on several threads must be indistinguishable from the one-thread
// run: the same tree (bytes, dates, modes), the same result or error, and the
// same events with the same parameters in the same order.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

namespace fs = std::filesystem;

// What one run left behind and said.
struct TRun {
    std::vector<std::string> Events;
    std::map<std::string, std::string> Tree;  // relative path -> kind, mode, time, bytes
    int Result = -1;
    std::string Error;
};

std::map<std::string, std::string> TreeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        std::ostringstream d;
        const auto st = fs::symlink_status(e.path());
        d << int(st.type()) << ' ' << std::oct << int(st.permissions()) << ' ';
        if (st.type() == fs::file_type::regular) {
            d << fs::last_write_time(e.path()).time_since_epoch().count() << ' '
              << ReadFileBytes(e.path().string());
        }
        tree[rel] = d.str();
    }
    return tree;
}

using TSetup = std::function<void(TUnZipper&, std::vector<std::string>& log)>;

// Runs one extraction of archive into a fresh folder (after prepare) on the
// given number of threads, every event recorded.
TRun Extract(const std::string& archive, int threads, const TSetup& setup = {},
             const std::function<void(const std::string&)>& prepare = {}) {
    TempDir dest;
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
    zip.OnFilePercentDone = [say](TUnZipper&, int p) { say("file% " + std::to_string(p)); };
    zip.OnTotalPercentDone = [say](TUnZipper&, int p) { say("total% " + std::to_string(p)); };
    zip.OnFolderCreated = [say, rel](TUnZipper&, int i, const std::string& f) {
        say("folder " + std::to_string(i) + " " + rel(f));
    };
    zip.OnUnZipComplete = [say](TUnZipper&, int n) { say("complete " + std::to_string(n)); };
    zip.OnHandleMessage = [say](TUnZipper&, int id, const std::string& text, const std::string&, int,
                                int& answer) {
        say("message " + std::to_string(id) + " " + text);
        answer = Platform::mrOK;
    };
    if (setup) setup(zip, log);
    try {
        run.Result = zip.UnZip();
    } catch (const std::exception& e) {
        run.Error = e.what();
    }
    run.Tree = TreeOf(dest.Path());
    return run;
}

void ExpectSameRuns(const TRun& seq, const TRun& par) {
    EXPECT_EQ(seq.Result, par.Result);
    EXPECT_EQ(seq.Error, par.Error);
    ASSERT_EQ(seq.Events.size(), par.Events.size());
    for (std::size_t i = 0; i < seq.Events.size(); ++i)
        ASSERT_EQ(seq.Events[i], par.Events[i]) << "event " << i;
    ASSERT_EQ(seq.Tree.size(), par.Tree.size());
    for (const auto& [path, what] : seq.Tree) {
        auto it = par.Tree.find(path);
        ASSERT_NE(it, par.Tree.end()) << path;
        EXPECT_TRUE(it->second == what) << path;
    }
}

// A few thousand entries in nested folders: stored and deflated, empty and
// several blocks long, with failing entries (bad CRC, lying sizes, an
// unknown method) among them.
std::string ManyEntries(const TempDir& tmp, const std::string& name, const std::string& fatalAt = "") {
    ZipWriter w;
    for (int i = 0; i < 3000; ++i) {
        const std::string folder = "d" + std::to_string(i / 200) + "/s" + std::to_string(i / 40 % 5) + "/";
        if (i % 200 == 0) w.Add(ZipWriter::Folder("d" + std::to_string(i / 200) + "/"));
        const std::size_t size = i % 500 == 7 ? 700000 : i % 13 == 0 ? 0 : std::size_t(i * 37 % 5000);
        const std::string content = SomeBytes(size, unsigned(i));
        const std::string file = folder + "f" + std::to_string(i) + ".txt";
        auto& e = i % 3 ? w.Add(ZipWriter::Deflated(file, content)) : w.Add(ZipWriter::Stored(file, content));
        e.dosDateTime = 0x5A8C6000 + std::uint32_t(i % 30) * 0x20;
        e.externalAttributes = (i % 7 ? 0x81A40000u : 0x81ED0000u);
        if (i % 97 == 5) e.crc ^= 1;                                     // bad CRC
        if (i % 211 == 9 && size > 10) e.uncompressedSize = std::int64_t(size) - 3;  // too long
        if (i == 1234) e.method = 12;                                     // unknown method
        if (file == fatalAt) e.data = std::string(e.data.size(), '\xff');  // not Deflate
    }
    w.WriteTo(tmp / name);
    return tmp / name;
}

}  // namespace

TEST(Parallel, SharedArchivesGiveTheSameRun) {
    std::vector<std::string> archives;
    for (const auto& e : fs::recursive_directory_iterator(TestDataDir())) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".zip" || ext == ".ZIP")) archives.push_back(e.path().string());
    }
    ASSERT_FALSE(archives.empty());
    for (const std::string& a : archives) {
        SCOPED_TRACE(a);
        // Passwords of the shared archives are unknown here: encrypted
        // entries take the bad-password path in both runs.
        ExpectSameRuns(Extract(a, 1), Extract(a, 4));
    }
}

TEST(Parallel, ManyEntriesWithFailuresGiveTheSameRun) {
    TempDir tmp;
    const std::string archive = ManyEntries(tmp, "many.zip");
    const TRun seq = Extract(archive, 1);
    EXPECT_GT(seq.Result, 2500);
    ExpectSameRuns(seq, Extract(archive, 4));
    ExpectSameRuns(seq, Extract(archive, 0));
}

TEST(Parallel, TestingGivesTheSameRun) {
    TempDir tmp;
    const std::string archive = ManyEntries(tmp, "many.zip");
    auto testOnly = [](TUnZipper& z, std::vector<std::string>&) { z.SetTestOnly(true); };
    ExpectSameRuns(Extract(archive, 1, testOnly), Extract(archive, 4, testOnly));
}

TEST(Parallel, ADecodingErrorEndsTheRunAtTheSameEntry) {
    TempDir tmp;
    const std::string archive = ManyEntries(tmp, "fatal.zip", "d7/s2/f1483.txt");
    const TRun seq = Extract(archive, 1);
    EXPECT_EQ(seq.Error, "error");
    ExpectSameRuns(seq, Extract(archive, 4));
}

TEST(Parallel, SkipsAndQuestionsGiveTheSameRun) {
    TempDir tmp;
    const std::string archive = ManyEntries(tmp, "many.zip");
    // Some names taken already: the overwrite rule and its question decide.
    auto prepare = [](const std::string& dest) {
        for (int i = 0; i < 3000; i += 17) {
            const std::string folder = dest + "/d" + std::to_string(i / 200) + "/s" + std::to_string(i / 40 % 5);
            fs::create_directories(folder);
            const std::string file = folder + "/f" + std::to_string(i) + ".txt";
            std::ofstream(file) << "old " << i;
            fs::last_write_time(file, fs::file_time_type(std::chrono::hours(24 * 365 * 30)));
        }
    };
    struct TCase {
        const char* Name;
        TSetup Setup;
    };
    const TCase cases[] = {
        {"Never", [](TUnZipper& z, std::vector<std::string>&) { z.SetOverwriteMode(TUZOverwriteMode::Never); }},
        {"PromptAnsweredByTurns",
         [](TUnZipper& z, std::vector<std::string>& log) {
             z.SetOverwriteMode(TUZOverwriteMode::Prompt);
             z.OnPromptForOverwrite = [&log, n = 0](TUnZipper&, bool& yes, int i, std::string&) mutable {
                 yes = ++n % 2 == 0;
                 log.push_back("prompt " + std::to_string(i));
             };
         }},
        {"PromptThroughTheMessageHook",
         [](TUnZipper& z, std::vector<std::string>&) { z.SetOverwriteMode(TUZOverwriteMode::Prompt); }},
        {"SkippedAndRenamedAtStart",
         [](TUnZipper& z, std::vector<std::string>&) {
             auto before = z.OnStartUnZip;
             z.OnStartUnZip = [before](TUnZipper& s, int i, std::string& f, bool& skip) {
                 before(s, i, f, skip);
                 if (i % 401 == 100) skip = true;
                 if (i == 2500) f += ".renamed";
             };
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ExpectSameRuns(Extract(archive, 1, c.Setup, prepare), Extract(archive, 4, c.Setup, prepare));
    }
}

TEST(Parallel, CancelFromAnEventStopsAtTheSameEntry) {
    TempDir tmp;
    const std::string archive = ManyEntries(tmp, "many.zip");
    for (int at : {3, 1500, 2990}) {
        SCOPED_TRACE(at);
        auto cancelAt = [at](TUnZipper& z, std::vector<std::string>&) {
            auto before = z.OnEndUnZip;
            z.OnEndUnZip = [before, at](TUnZipper& s, int i, const std::string& f) {
                before(s, i, f);
                if (i >= at) s.Cancel();
            };
        };
        const TRun seq = Extract(archive, 1, cancelAt);
        EXPECT_EQ(seq.Error, "User Aborted Operation");
        ExpectSameRuns(seq, Extract(archive, 4, cancelAt));
    }
}

TEST(Parallel, EncryptedEntriesAndPasswordQuestionsGiveTheSameRun) {
    TempDir tmp;
    ZipWriter w;
    for (int i = 0; i < 300; ++i) {
        auto e = ZipWriter::Deflated("p/f" + std::to_string(i), SomeBytes(3000 + std::size_t(i), unsigned(i)));
        if (i % 5 == 0) ZipWriter::Encrypt(e, i % 10 ? "secret" : "other");
        w.Add(std::move(e));
    }
    const std::string archive = tmp / "enc.zip";
    w.WriteTo(archive);
    auto passwords = [](TUnZipper& z, std::vector<std::string>& log) {
        z.SetPassword("secret");
        z.OnBadPassword = [&log](TUnZipper&, int i, std::string& password) {
            log.push_back("password " + std::to_string(i) + " " + password);
            password = password == "secret" ? "other" : "secret";
        };
    };
    ExpectSameRuns(Extract(archive, 1, passwords), Extract(archive, 4, passwords));
}

TEST(Parallel, PauseHoldsTheWorkersUntilResumed) {
    TempDir tmp;
    const std::string archive = ManyEntries(tmp, "many.zip");
    auto pauseOnce = [](TUnZipper& z, std::vector<std::string>&) {
        auto before = z.OnEndUnZip;
        z.OnEndUnZip = [before](TUnZipper& s, int i, const std::string& f) {
            before(s, i, f);
            if (i == 100) s.SetPaused(true);
        };
        // The message pump stands for the user who resumes.
        z.SetDoProcessMessages(true);
        Platform::SetMessagePumpHook([&z] {
            if (z.Paused()) z.SetPaused(false);
            return false;
        });
    };
    const TRun par = Extract(archive, 4, pauseOnce);
    Platform::SetMessagePumpHook(nullptr);
    ExpectSameRuns(Extract(archive, 1), par);
}
