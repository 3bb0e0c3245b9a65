// Extraction on several threads must be indistinguishable from the one-thread
// run: the same tree (bytes, dates, modes), the same result or error, and the
// same events with the same parameters in the same order.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <lzma.h>

#include "Crc32.h"
#include "RecordedRun.h"
#include "SmallDisk.h"
#include "ZipWriter.h"

namespace {

namespace fs = std::filesystem;
using recorded_run::ExpectSameRuns;
using recorded_run::Extract;
using recorded_run::TRun;
using recorded_run::TSetup;

// A few thousand entries in nested folders: stored and deflated, empty and
// several blocks long, with failing entries (bad CRC, lying sizes, an
// unknown method) among them; corruptAt is no Deflate, cutAt claims the rest
// of the archive and more.
std::string ManyEntries(const TempDir& tmp, const std::string& name, const std::string& corruptAt = "",
                        std::size_t sizeScale = 1, const std::string& cutAt = "") {
    // Each entry's traits come from its index alone, so a call with the same arguments builds the
    // same archive and a test can name an entry in advance. For example, i = 1483 goes to
    // d7/s2/f1483.txt, because 1483 / 200 = 7 and 1483 / 40 % 5 = 37 % 5 = 2.
    ZipWriter w;
    for (int i = 0; i < 3000; ++i) {
        const std::string folder = "d" + std::to_string(i / 200) + "/s" + std::to_string(i / 40 % 5) + "/";
        // Just the outer folders get entries of their own; the s folders exist only as parts of
        // file names, so extraction has to create them on demand.
        if (i % 200 == 0) w.Add(ZipWriter::Folder("d" + std::to_string(i / 200) + "/"));
        // The first match wins: 507 is also a multiple of 13, yet it gets 700000 bytes and not
        // zero. sizeScale stretches the ordinary sizes alone, so neither the big nor the empty
        // entries change with it.
        const std::size_t size =
            i % 500 == 7 ? 700000 : i % 13 == 0 ? 0 : std::size_t(i * 37 % 5000) * sizeScale;
        const std::string content = SomeBytes(size, unsigned(i));
        const std::string file = folder + "f" + std::to_string(i) + ".txt";
        // Add hands back the entry inside the writer, so the edits below change what WriteTo puts
        // out later. Sizes and CRC start out true and are then falsified one at a time.
        auto& e = i % 3 ? w.Add(ZipWriter::Deflated(file, content)) : w.Add(ZipWriter::Stored(file, content));
        // Minutes start at bit 5 of a DOS time, so steps of 0x20 give thirty different times, and
        // a date put on the wrong file shows in the tree.
        e.dosDateTime = 0x5A8C6000 + std::uint32_t(i % 30) * 0x20;
        // The upper 16 bits hold the Unix mode: 0644 for most files and 0755 for every seventh.
        e.externalAttributes = (i % 7 ? 0x81A40000u : 0x81ED0000u);
        if (i % 97 == 5) e.crc ^= 1;                                     // bad CRC
        // Entry 9 has 333 bytes and claims 330. The size check keeps an empty entry from claiming
        // a negative length.
        if (i % 211 == 9 && size > 10) e.uncompressedSize = std::int64_t(size) - 3;  // too long
        if (i == 1234) e.method = 7;                                      // unknown method
        // The length stays as it was, so only the content is wrong. A first byte of 0xFF selects
        // the reserved Deflate block type 3, which an inflater must refuse at once.
        if (file == corruptAt) e.data = std::string(e.data.size(), '\xff');  // not Deflate
        // The commas put all three assignments under the one if. The claimed size stays below
        // 0xFFFFFFFF, which would announce a Zip64 size instead.
        if (file == cutAt) e.method = 0, e.compressedSize = e.uncompressedSize = 0xFFFFFFF0;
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
    // With no archives found, the loop below would compare nothing and the test would still pass.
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
    // Two runs that both broke off early would also be equal; this makes sure that the compared
    // run really extracted most of the 3000 entries.
    EXPECT_GT(seq.Result, 2500);
    const TRun par = Extract(archive, 4);
    ExpectSameRuns(seq, par);
    ExpectSameRuns(seq, Extract(archive, 0));
    // The total only grows, and ends at 100.
    int last = -1;
    // Only the parallel run needs checking, as its events were just found equal to the others.
    // Starting at -1 accepts a first 0, and makes the final check fail if no total was ever
    // reported.
    for (const std::string& e : par.Events)
        if (e.rfind("total% ", 0) == 0) {
            // The number starts after the seven characters of "total% ".
            const int p = std::stoi(e.substr(7));
            EXPECT_GE(p, last);
            last = p;
        }
    EXPECT_EQ(last, 100);
}

namespace {

// An .xz stream of content whose block header claims a 512 MiB dictionary:
// liblzma asks that much of the memory budget, whatever the content needs.
std::string XzClaimingHugeDictionary(const std::string& content) {
    std::string out(lzma_stream_buffer_bound(content.size()), '\0');
    std::size_t n = 0;
    lzma_easy_buffer_encode(1, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()),
                            content.size(), reinterpret_cast<std::uint8_t*>(out.data()), &n, out.size());
    out.resize(n);
    // Stream header (12 bytes), then the block header: its size, flags, the
    // sizes the flags announce (variable-length), LZMA2's id, 1, its one
    // properties byte; the header's CRC-32 ends it.
    const std::size_t start = 12, size = (std::size_t(std::uint8_t(out[start])) + 1) * 4;
    const auto flags = std::uint8_t(out[start + 1]);
    std::size_t at = start + 2;
    for (int field : {0x40, 0x80})
        if (flags & field)
            while (std::uint8_t(out[at++]) & 0x80) {
            }
    EXPECT_EQ(out[at], 0x21);
    out[at + 2] = char(34);  // 2^29 bytes
    const std::uint32_t crc = Crc32Of(out.data() + start, size - 4);
    for (int i = 0; i < 4; ++i) out[start + size - 4 + std::size_t(i)] = char(crc >> (8 * i));
    return out;
}

}  // namespace

// Entries whose decoders together would claim more than the run's memory
// budget are taken in turn; the run is the same.
TEST(Parallel, EntriesBeyondTheMemoryBudgetGiveTheSameRun) {
    TempDir tmp;
    ZipWriter w;
    for (int i = 0; i < 8; ++i) {
        const std::string content = SomeBytes(300000, unsigned(i));
        // A folder each: workers take entries of one folder together.
        auto& e = w.Add(ZipWriter::Stored("x" + std::to_string(i) + "/x.bin", content));
        e.method = ZipMethod::Xz;
        e.data = XzClaimingHugeDictionary(content);
        w.Add(ZipWriter::Deflated("d" + std::to_string(i) + "/d.txt", SomeBytes(50000, unsigned(i + 100))));
    }
    w.WriteTo(tmp / "xz.zip");
    const TRun seq = Extract(tmp / "xz.zip", 1);
    EXPECT_EQ(seq.Result, 16);
    ExpectSameRuns(seq, Extract(tmp / "xz.zip", 4));
}

TEST(Parallel, TestingGivesTheSameRun) {
    TempDir tmp;
    // Entries large enough on average for testing to take threads.
    const std::string archive = ManyEntries(tmp, "many.zip", "", 8);
    // Extract applies its own settings before it calls the setup, so this only adds test mode to
    // them.
    auto testOnly = [](TUnZipper& z, std::vector<std::string>&) { z.SetTestOnly(true); };
    ExpectSameRuns(Extract(archive, 1, testOnly), Extract(archive, 4, testOnly));
}

TEST(Parallel, ACorruptEntryFailsAloneAndAReadErrorEndsTheRunAtTheSameEntry) {
    TempDir tmp;
    // Entry 1483 is a deflated one (1483 % 3 = 1) and not empty, so the replaced bytes do reach
    // the inflater.
    const std::string corrupt = ManyEntries(tmp, "corrupt.zip", "d7/s2/f1483.txt");
    const TRun seq = Extract(corrupt, 1);
    // An empty error means UnZip returned normally: bad data costs its own entry and the run goes
    // on.
    EXPECT_EQ(seq.Error, "");
    EXPECT_NE(std::find_if(seq.Events.begin(), seq.Events.end(),
                           [](const std::string& e) { return e.rfind("failed 1", 0) == 0 &&
                                                             e.find("f1483.txt: corrupt deflate data: ") !=
                                                                 std::string::npos; }),
              seq.Events.end());
    ExpectSameRuns(seq, Extract(corrupt, 4));

    // Entry 1482 is stored and really empty (1482 = 13 * 114), so nearly everything it claims lies
    // beyond the end of the archive.
    const std::string cut = ManyEntries(tmp, "cut.zip", "", 1, "d7/s2/f1482.txt");
    const TRun seqCut = Extract(cut, 1);
    // Unlike corrupt data, running out of archive leaves UnZip as an exception, so the event list
    // stops there. Workers that are already past this entry must not add events of their own.
    EXPECT_EQ(seqCut.Error, "Premature end of file reached");
    ExpectSameRuns(seqCut, Extract(cut, 4));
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
            // Through the platform: libstdc++ on Windows sets no file times.
            Platform::SetFileDosDateTime(file, std::uint32_t(16 << 9 | 1 << 5 | 1) << 16);  // 1996-01-01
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
    // An early, a middle and a late entry, so that workers have much, some or hardly any work
    // ahead when the cancel comes.
    for (int at : {3, 1500, 2990}) {
        SCOPED_TRACE(at);
        auto cancelAt = [at](TUnZipper& z, std::vector<std::string>&) {
            auto before = z.OnEndUnZip;
            z.OnEndUnZip = [before, at](TUnZipper& s, int i, const std::string& f) {
                before(s, i, f);
                // With >= the cancel still comes if the entry itself raises no end event, as when
                // it fails; the next finished one then triggers it.
                if (i >= at) s.Cancel();
            };
        };
        const TRun seq = Extract(archive, 1, cancelAt);
        // Checked on the one-thread run first, so that two runs which both ignored the cancel
        // can't pass as equal.
        EXPECT_EQ(seq.Error, "User Aborted Operation");
        ExpectSameRuns(seq, Extract(archive, 4, cancelAt));
    }
}

TEST(Parallel, EncryptedEntriesAndPasswordQuestionsGiveTheSameRun) {
    TempDir tmp;
    ZipWriter w;
    for (int i = 0; i < 300; ++i) {
        auto e = ZipWriter::Deflated("p/f" + std::to_string(i), SomeBytes(3000 + std::size_t(i), unsigned(i)));
        // Every fifth entry is encrypted: 5, 15, 25 with "secret" and 0, 10, 20 with "other". No
        // single password opens them all.
        if (i % 5 == 0) ZipWriter::Encrypt(e, i % 10 ? "secret" : "other");
        w.Add(std::move(e));
    }
    const std::string archive = tmp / "enc.zip";
    w.WriteTo(archive);
    // An encrypted file where later entries need a folder: whoever comes
    // first decides, so that run keeps archive order.
    ZipWriter c;
    auto clash = ZipWriter::Stored("q", "secret file");
    ZipWriter::Encrypt(clash, "secret");
    c.Add(std::move(clash));
    for (int i = 0; i < 50; ++i) c.Add(ZipWriter::Deflated("q/g" + std::to_string(i), SomeBytes(2000, unsigned(i))));
    const std::string clashing = tmp / "clash.zip";
    c.WriteTo(clashing);
    auto passwords = [](TUnZipper& z, std::vector<std::string>& log) {
        z.SetPassword("secret");
        // The password is logged before it is swapped, so the log shows which one was in force at
        // each question. Since each answer depends on the one before, questions asked out of order
        // would change the log.
        z.OnBadPassword = [&log](TUnZipper&, int i, std::string& password) {
            log.push_back("password " + std::to_string(i) + " " + password);
            password = password == "secret" ? "other" : "secret";
        };
    };
    ExpectSameRuns(Extract(archive, 1, passwords), Extract(archive, 4, passwords));
    ExpectSameRuns(Extract(clashing, 1, passwords), Extract(clashing, 4, passwords));
}

TEST(Parallel, PauseHoldsTheWorkersUntilResumed) {
    TempDir tmp;
    const std::string archive = ManyEntries(tmp, "many.zip");
    auto pauseOnce = [](TUnZipper& z, std::vector<std::string>&) {
        auto before = z.OnEndUnZip;
        // Entry 100 has no defect, so its end event does come and the pause really happens.
        z.OnEndUnZip = [before](TUnZipper& s, int i, const std::string& f) {
            before(s, i, f);
            if (i == 100) s.SetPaused(true);
        };
        // The message pump stands for the user who resumes.
        z.SetDoProcessMessages(true);
        // The hook holds a reference to the unzipper, which is a local of Extract, and is the only
        // thing here that ends the pause.
        Platform::SetMessagePumpHook([&z] {
            if (z.Paused()) z.SetPaused(false);
            return false;
        });
    };
    const TRun par = Extract(archive, 4, pauseOnce);
    // Must come before the next Extract: the hook's unzipper is gone once the first call has
    // returned.
    Platform::SetMessagePumpHook(nullptr);
    // The comparison run never pauses, so this also shows that a pause leaves no trace in events
    // or tree.
    ExpectSameRuns(Extract(archive, 1), par);
}

// What stands in the destination, and entries that make links, folders by
// their DOS attribute alone or nothing at all: the workers keep to every rule
// the one-thread run keeps, and both leave the same tree.
TEST(Parallel, DestinationRulesGiveTheSameRun) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine makes no symbolic links or junctions to plant in the destination";
#endif
    TempDir tmp;
    ZipWriter w;
    for (int i = 0; i < 400; ++i) {
        auto& e = w.Add(ZipWriter::Deflated("e" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".txt",
                                            SomeBytes(std::size_t(i) * 29 % 9000, unsigned(i))));
        if (i % 61 == 3) e.crc ^= 1;
    }
    auto link = [&w](const std::string& name, const std::string& target) {
        w.Add(ZipWriter::Stored(name, target)).externalAttributes = 0xA1FF0000;
    };
    link("links/in", "../e0/f1.txt");
    link("links/out", "../../outside");
    auto& dos = w.Add(ZipWriter::Stored("dos", ""));
    dos.versionMadeBy = 0x0014, dos.externalAttributes = 0x10;
    w.Add(ZipWriter::Stored("dos/inside.txt", "in a DOS folder"));
    w.Add(ZipWriter::Stored("e1/at 10:00.txt", "a colon"));
    w.Add(ZipWriter::Stored("", "data under no name"));
    w.Add(ZipWriter::Folder("e2/")).dosDateTime = 0x4A216000;
    const std::string rules = tmp / "rules.zip";
    w.WriteTo(rules);

    TempDir outside;
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "theirs") << "theirs";
    auto prepare = [&outside](const std::string& dest) {
        fs::create_directories(dest + "/e0");
        fs::create_symlink(outside / "dangling", dest + "/e0/f2.txt");
        fs::create_symlink(outside / "theirs", dest + "/e0/f4.txt");
        fs::create_hard_link(outside / "theirs", dest + "/e0/f5.txt");
        fs::create_directory_symlink(outside / "folder", dest + "/e3");
        std::ofstream(dest + "/e0/f3.txt") << "old";  // its entry fails
        fs::last_write_time(dest + "/e0/f3.txt", fs::file_time_type(std::chrono::hours(24 * 365 * 30)));
    };
    const TRun seq = Extract(rules, 1, {}, prepare);
    ExpectSameRuns(seq, Extract(rules, 4, {}, prepare));
    EXPECT_EQ(ReadFileBytes(outside / "theirs"), "theirs");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "dangling")));
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    EXPECT_EQ(seq.Tree.at("e0/f3.txt").substr(seq.Tree.at("e0/f3.txt").size() - 4), " old");
    EXPECT_EQ(seq.Tree.at("links/in"), std::to_string(int(fs::file_type::symlink)) + " 777 ../e0/f1.txt");
    EXPECT_EQ(seq.Tree.count("links/out"), 0u);
    EXPECT_EQ(seq.Tree.count("dos/inside.txt"), 1u);
    EXPECT_EQ(seq.Tree.count("e1/at 10:00.txt"), 1u);
    EXPECT_NE(seq.Tree.at("e2").back(), ' ') << "the folder keeps its entry's date";
}

// Names are planned by hashes of their keys: a name given twice and a file
// where a later entry needs a folder still come out as in turn.
TEST(Parallel, RepeatedNamesAndFilesInTheWayGiveTheSameRun) {
    TempDir tmp;
    for (const bool fileInTheWay : {false, true}) {
        SCOPED_TRACE(fileInTheWay);
        ZipWriter w;
        for (int i = 0; i < 200; ++i)
            w.Add(ZipWriter::Deflated("d" + std::to_string(i % 3) + "/f" + std::to_string(i % 70) + ".txt",
                                      SomeBytes(std::size_t(i) * 37 % 5000, unsigned(i))));
        if (fileInTheWay) {
            w.Add(ZipWriter::Stored("d1/f5.txt/below.txt", "needs d1/f5.txt as a folder"));
            w.Add(ZipWriter::Stored("D0/F1.TXT", "another case"));
        }
        const std::string archive = tmp / "names.zip";
        w.WriteTo(archive);
        const TRun seq = Extract(archive, 1);
        ExpectSameRuns(seq, Extract(archive, 4));
        EXPECT_EQ(seq.Tree.count("d1/f5.txt/below.txt"), 0u);
    }
}

// Workers read a byte-split set through the pieces as the calling thread does.
TEST(Parallel, ByteSplitSetGivesTheSameRunAsTheWholeArchive) {
    TempDir tmp;
    const std::string whole = ManyEntries(tmp, "many.zip");
    const std::string bytes = ReadFileBytes(whole);
    // Rounding up keeps the count at three: 10 bytes give pieces of 4, 4 and 2.
    const std::size_t piece = bytes.size() / 3 + 1;
    for (std::size_t k = 0; k * piece < bytes.size(); ++k)
        std::ofstream(tmp / ("set.zip.00" + std::to_string(k + 1)), std::ios::binary) << bytes.substr(k * piece, piece);
    const TRun seq = Extract(whole, 1);
    // The middle piece is named, so the set has to be found in both directions.
    ExpectSameRuns(seq, Extract(tmp / "set.zip.002", 4));
}

// A full disk ends a run on threads as it ends one in turn: with the file and
// the cause, and with no file left that was not reported done. (Where it ends
// may differ: files written ahead take their space first.)
TEST(Parallel, AFullDiskEndsTheRunNamingTheFileAndLeavesOnlyFinishedFiles) {
    TempDir tmp;
    SmallDisk disk(tmp.Path(), "3m");
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    const std::string archive = ManyEntries(tmp, "many.zip");
    const std::string out = disk.Path() + "/out";
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // Frees the space that the previous run took, so each thread count starts on an empty
        // disk.
        fs::remove_all(out);
        // Replaces the folder Extract chose. Its paths are shortened only below that folder, so
        // the events here keep full paths, as the checks below need.
        const TRun run =
            Extract(archive, threads, [&out](TUnZipper& z, std::vector<std::string>&) { z.SetDestDir(out); });
        EXPECT_EQ(run.Error.rfind("Cannot write \"" + out + "/", 0), 0u) << run.Error;
        const std::string cause = ": No space left on device";
        // min keeps the subtraction from wrapping round when the error is shorter than the
        // expected cause.
        EXPECT_EQ(run.Error.substr(run.Error.size() - std::min(run.Error.size(), cause.size())), cause);
        std::set<std::string> done;
        // In "end 12 /x/f" the search from position 4 finds the space after 12, and the path
        // follows it.
        for (const std::string& e : run.Events)
            if (e.rfind("end ", 0) == 0) done.insert(e.substr(e.find(' ', 4) + 1));
        for (const auto& f : fs::recursive_directory_iterator(out)) {
            if (!f.is_regular_file()) continue;
            EXPECT_EQ(done.count(f.path().string()), 1u) << f.path();
        }
    }
}
