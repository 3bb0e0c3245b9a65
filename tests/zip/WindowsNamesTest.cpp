// What Windows adds to the destination rules, under Wine: names the file
// system would take for a device, a stream or another name are skipped with
// the part and the reason, nothing of them is made, and the run is the same
// on one thread and on many.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "Destination.h"
#include "Platform.h"
#include "UnZipper.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

struct TNameCase {
    const char* name;   // the entry's name in the archive
    const char* skip;   // NameProblemBelow's text for it, or "" when it is extracted
};

const TNameCase NameCases[] = {
    {"CON", "CON: the reserved device name CON"},
    {"con.txt", "con.txt: the reserved device name CON"},
    {"d/NUL.tar.gz", "NUL.tar.gz: the reserved device name NUL"},
    {"Aux .txt", "Aux .txt: the reserved device name AUX"},
    {"COM1", "COM1: the reserved device name COM1"},
    {"lpt9.log", "lpt9.log: the reserved device name LPT9"},
    {"CONIN$", "CONIN$: the reserved device name CONIN$"},
    {"conout$.x", "conout$.x: the reserved device name CONOUT$"},
    {"prn/inside.txt", "prn: the reserved device name PRN"},
    {"trail.", "trail.: a trailing dot or space, which Windows drops"},
    {"trail ", "trail : a trailing dot or space, which Windows drops"},
    {"dir./f.txt", "dir.: a trailing dot or space, which Windows drops"},
    {"ab:c.txt", "ab:c.txt: a colon, which Windows would take as an alternate data stream"},
    {"q?.txt", "q?.txt: the character ?, which Windows does not allow in a name"},
    {"s*.txt", "s*.txt: the character *, which Windows does not allow in a name"},
    {"p|q", "p|q: the character |, which Windows does not allow in a name"},
    {"lt<gt>", "lt<gt>: the character <, which Windows does not allow in a name"},
    {"say\"hi\"", "say\"hi\": the character \", which Windows does not allow in a name"},
    {"bell\x07.txt", "bell\x07.txt: a control character, which Windows does not allow in a name"},
    // Close to a device but not one: ordinary names.
    {"COM10.txt", ""},
    {"CONSOLE.txt", ""},
    {"nul_file", ""},
    {"LPT.txt", ""},
    {"中文 名.txt", ""},
};

ZipWriter NameArchive() {
    ZipWriter w;
    for (const TNameCase& c : NameCases) w.Add(ZipWriter::Stored(c.name, std::string("data of ") + c.name));
    // Many ordinary entries around them, so that a run on threads has work to share.
    for (int i = 0; i < 40; ++i) w.Add(ZipWriter::Stored("many/f" + std::to_string(i) + ".txt", SomeBytes(3000, unsigned(i))));
    return w;
}

struct TNamedRun {
    std::vector<std::string> skipped;  // "name: reason" in the order told
    std::map<std::string, std::string> made;
};

TNamedRun RunNames(int threads) {
    TempDir dir;
    NameArchive().WriteTo(dir / "n.zip");
    const std::string dest = dir / "out";
    TUnZipper zip;
    zip.SetZipName(dir / "n.zip");
    zip.SetDestDir(dest);
    zip.SetDoAll(true);
    zip.SetRecreateDirs(true);
    zip.SetThreads(threads);
    TNamedRun run;
    zip.OnSkippingFile = [&](TUnZipper&, TSkipReason r, const std::string& name, int, bool&) {
        EXPECT_EQ(r, TSkipReason::srInvalidName) << name;
        run.skipped.push_back(NameProblemBelow(dest, name));
    };
    zip.UnZip();
    // Through the platform door, whose names are UTF-8.
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        std::vector<Platform::TDirEntry> entries;
        Platform::ListDirectory(rel.empty() ? dest : dest + "/" + rel, entries);
        for (const Platform::TDirEntry& e : entries) {
            const std::string name = rel.empty() ? e.Name : rel + "/" + e.Name;
            if (e.Type == Platform::TEntryType::etDirectory) walk(name);
            else run.made[name] = "";
        }
    };
    walk("");
    return run;
}

TEST(WindowsNames, RefusedPartsAreNamedAndNothingOfThemIsMade) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        TNamedRun run = RunNames(threads);
        std::vector<std::string> wantSkipped;
        std::map<std::string, std::string> wantMade;
        for (const TNameCase& c : NameCases) {
            if (*c.skip) wantSkipped.push_back(c.skip);
            else wantMade[c.name] = "";
        }
        for (int i = 0; i < 40; ++i) wantMade["many/f" + std::to_string(i) + ".txt"] = "";
        EXPECT_EQ(run.skipped, wantSkipped);
        EXPECT_EQ(run.made, wantMade);
    }
}

// Names that differ only in case are one file on Windows: the second entry
// meets the first one's file as an existing file, on any number of threads.
TEST(WindowsNames, NamesDifferingInCaseAreOneFile) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        for (TUZOverwriteMode mode : {TUZOverwriteMode::Never, TUZOverwriteMode::Always}) {
            TempDir dir;
            ZipWriter w;
            w.Add(ZipWriter::Stored("Docs/Read.TXT", "first"));
            for (int i = 0; i < 20; ++i) w.Add(ZipWriter::Stored("x/f" + std::to_string(i), SomeBytes(2000, unsigned(i))));
            w.Add(ZipWriter::Stored("DOCS/read.txt", "second"));
            w.WriteTo(dir / "c.zip");
            TUnZipper zip;
            zip.SetZipName(dir / "c.zip");
            zip.SetDestDir(dir / "out");
            zip.SetDoAll(true);
            zip.SetRecreateDirs(true);
            zip.SetThreads(threads);
            zip.SetOverwriteMode(mode);
            std::vector<std::string> skipped;
            zip.OnSkippingFile = [&](TUnZipper&, TSkipReason r, const std::string& name, int, bool&) {
                skipped.push_back(std::to_string(int(r)) + " " + name.substr(name.size() - 13));
            };
            zip.UnZip();
            std::vector<Platform::TDirEntry> entries;
            ASSERT_TRUE(Platform::ListDirectory(dir / "out/Docs", entries));
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].Name, "Read.TXT");
            Platform::TOSFile f;
            ASSERT_TRUE(f.Open(dir / "out/Docs/Read.TXT", Platform::TFileAccess::faRead, nullptr));
            std::string got(16, '\0');
            got.resize(std::size_t(f.Read(got.data(), 16)));
            if (mode == TUZOverwriteMode::Never) {
                EXPECT_EQ(got, "first");
                EXPECT_EQ(skipped, std::vector<std::string>{std::to_string(int(TSkipReason::srNoOverwrite)) +
                                                            " DOCS/read.txt"});
            } else {
                EXPECT_EQ(got, "second");
                EXPECT_TRUE(skipped.empty());
            }
        }
    }
}

TEST(WindowsNames, SymbolicLinkEntriesAreSkippedAndMakeNothing) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("link", "target.txt")).externalAttributes = 0xA1FF0000;  // lrwxrwxrwx
    w.Add(ZipWriter::Stored("target.txt", "t"));
    w.WriteTo(dir / "l.zip");
    TUnZipper zip;
    zip.SetZipName(dir / "l.zip");
    zip.SetDestDir(dir / "out");
    zip.SetDoAll(true);
    zip.SetCreateLinks(true);
    std::vector<TSkipReason> reasons;
    zip.OnSkippingFile = [&](TUnZipper&, TSkipReason r, const std::string&, int, bool&) { reasons.push_back(r); };
    EXPECT_EQ(zip.UnZip(), 1);
    EXPECT_EQ(reasons, std::vector<TSkipReason>{TSkipReason::srLinksOff});
    EXPECT_FALSE(Platform::PathExists(dir / "out/link"));
    EXPECT_TRUE(Platform::FileExists(dir / "out/target.txt"));
}

}  // namespace
