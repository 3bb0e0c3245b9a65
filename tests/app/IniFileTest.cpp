#include "IniFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Errors.h"
#include "KillAt.h"
#include "Platform.h"
#include "TempDir.h"

namespace {

struct ReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: the default
};
// GoogleTest finds this overload through the type's namespace and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }


// The names become test names, so they must be unique and hold only letters, digits or
// underscores. Only the first section of a name is searched: in FirstOfDuplicateSections the key
// stands in the second one and the default comes back.
const ReadCase ReadCases[] = {
    {"Plain", "[server]\nip=10.0.0.1\n", "server", "ip", "10.0.0.1"},
    {"NamesCaseBlind", "[SeRvEr]\nIP=1\n", "server", "ip", "1"},
    {"BlanksAroundNamesAndValue", "  [ server ]  \n\t ip \t=  a b  \r\n", "server", "ip", "a b"},
    {"DoubleQuotesDropped", "[s]\nk=\" spaced \"\n", "s", "k", " spaced "},
    {"SingleQuotesDropped", "[s]\nk='x'\n", "s", "k", "x"},
    {"MismatchedQuotesKept", "[s]\nk=\"x'\n", "s", "k", "\"x'"},
    {"LoneQuoteKept", "[s]\nk=\"\n", "s", "k", "\""},
    {"EmptyValueIsEmpty", "[s]\nk=\n", "s", "k", ""},
    {"EqualsInValueKept", "[s]\nk=a=b\n", "s", "k", "a=b"},
    {"CrLfLines", "[a]\r\nk=1\r\n[s]\r\nk=2\r\n", "s", "k", "2"},
    {"NoFinalLineBreak", "[s]\nk=v", "s", "k", "v"},
    {"Utf8ByteOrderMark", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
    {"FirstOfDuplicateKeys", "[s]\nk=1\nk=2\n", "s", "k", "1"},
    {"FirstOfDuplicateSections", "[s]\na=1\n[s]\nk=2\n", "s", "k", nullptr},
    {"KeyOfOtherSection", "[a]\nk=1\n[s]\nj=2\n", "s", "k", nullptr},
    {"KeyBeforeAnySection", "k=1\n[s]\n", "s", "k", nullptr},
    {"MissingSection", "[a]\nk=1\n", "s", "k", nullptr},
    {"LineWithoutEquals", "[s]\nk\n", "s", "k", nullptr},
    {"Utf8Value", "[s]\nk=考试机\n", "s", "k", "考试机"},
};

class IniRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FollowsTheRules) {
    const ReadCase& c = GetParam();
    TempDir dir;
    TIniFile ini(dir.Write("a.ini", c.text));
    // No case expects the text "<def>", so a key that was not found can't be confused with one
    // that is there and empty.
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected ? c.expected : "<def>");
}

INSTANTIATE_TEST_SUITE_P(Ini, IniRead, testing::ValuesIn(ReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, ValueIsCutAt2047Bytes) {
    TempDir dir;
    std::string value(3000, 'v');
    TIniFile ini(dir.Write("a.ini", "[s]\nk=" + value + "\n"));
    EXPECT_EQ(ini.ReadString("s", "k"), value.substr(0, 2047));
}

TEST(IniFile, MissingFileReadsDefaults) {
    TempDir dir;
    TIniFile ini(dir / "none.ini");
    EXPECT_EQ(ini.ReadString("server", "port", "3398"), "3398");
    EXPECT_TRUE(ini.ReadBool("server", "show", true));
}

TEST(IniFile, FlagsAreIntegers) {
    // With false as the default, a false result means either a zero or a text that is no integer.
    // "$" and "0x" both introduce hexadecimal, quotes are dropped before the number is read, and
    // 99999999999, which needs more than 32 bits, counts as no integer while $FFFFFFFF is still
    // accepted.
    struct Case {
        const char* value;
        bool expected;  // read with default false
    } cases[] = {
        {"1", true},     {"0", false},  {"-1", true},  {"7", true},        {"0x10", true},
        {"0X0", false},  {"$ff", true}, {"$0", false}, {"$FFFFFFFF", true}, {"true", false},
        {"yes", false},  {"", false},   {"1x", false}, {"0x", false},      {"99999999999", false},
        {"+2", true},    {"\"1\"", true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TIniFile ini(dir.Write("f.ini", std::string("[s]\nflag=") + c.value + "\n"));
        EXPECT_EQ(ini.ReadBool("s", "flag", false), c.expected);
    }
    // Text that is no integer keeps the caller's default.
    TIniFile ini(dir.Write("g.ini", "[s]\nflag=true\n"));
    EXPECT_TRUE(ini.ReadBool("s", "flag", true));
}

struct WriteCase {
    const char* name;
    const char* before;
    const char* expected;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }


// Every write sets [server] runError=1.
const WriteCase WriteCases[] = {
    {"ReplacesInPlace", "; note\n[server]\nip=1\nRUNERROR = 0\nport=2\n",
     "; note\n[server]\nip=1\nrunError=1\nport=2\n"},
    {"AddsAtSectionEnd", "[server]\nip=1\n\n[config]\nx=y\n",
     "[server]\nip=1\nrunError=1\n\n[config]\nx=y\n"},
    {"AddsSectionAtFileEnd", "[config]\nx=y\n", "[config]\nx=y\n[server]\nrunError=1\n"},
    {"LastLineWithoutBreak", "[server]\nip=1", "[server]\nip=1\nrunError=1\n"},
    {"KeepsCrLf", "[server]\r\nip=1\r\n", "[server]\r\nip=1\r\nrunError=1\r\n"},
    {"EmptyFile", "", "[server]\nrunError=1\n"},
    // The CR stays with its line; the key must start a line of its own.
    {"LoneCrAtEnd", "[server\r", "[server\r\nrunError=1\n"},
    {"LoneCrAfterKey", "[server]\nip=1\r", "[server]\nip=1\r\nrunError=1\n"},
    {"OnlyFirstSectionOfName", "[server]\na=1\n[server]\nrunError=0\n",
     "[server]\na=1\nrunError=1\n[server]\nrunError=0\n"},
};

class IniWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, KeepsEveryOtherLine) {
    const WriteCase& c = GetParam();
    TempDir dir;
    std::string file = dir.Write("a.ini", c.before);
    TIniFile(file).WriteBool("server", "runError", true);
    EXPECT_EQ(ReadFileBytes(file), c.expected);
    // A new object reads the value back, so it has to come from the file and not from anything the
    // writing object might hold.
    EXPECT_TRUE(TIniFile(file).ReadBool("server", "runError"));
}

INSTANTIATE_TEST_SUITE_P(Ini, IniWrite, testing::ValuesIn(WriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, WriteCreatesTheFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    TIniFile ini(dir / "AutoUpdateCfg.ini");
    ini.WriteString("server", "ip", "10.1.2.3");
    ini.WriteString("config", "client", "/data/pkgs");
    EXPECT_EQ(ReadFileBytes(dir / "AutoUpdateCfg.ini"), "[server]\nip=10.1.2.3\n[config]\nclient=/data/pkgs\n");
    std::vector<Platform::TDirEntry> entries;
    ASSERT_TRUE(Platform::ListDirectory(dir.Path(), entries));
    EXPECT_EQ(entries.size(), 1u);
}

// As Notepad saves it on Chinese Windows (CP936) or elsewhere (UTF-8, with or
// without its mark): values read as UTF-8, and the file goes back as it came.
TEST(IniFile, ASettingsFileIsWrittenBackInTheEncodingItWasReadIn) {
    const std::string gbk = "\xBF\xBC\xCA\xD4";  // 考试 in CP936
    struct Case {
        const char* name;
        std::string before;
        std::string value;  // written as [config] client
        std::string after;
    } cases[] = {
        {"Cp936", "[room]\r\nname=" + gbk + "\r\n", "D:/考试/pkgs",
         "[room]\r\nname=" + gbk + "\r\n[config]\r\nclient=D:/" + gbk + "/pkgs\r\n"},
        {"Utf8", "[room]\nname=考试\n", "D:/考试/pkgs", "[room]\nname=考试\n[config]\nclient=D:/考试/pkgs\n"},
        {"Utf8WithMark", "\xEF\xBB\xBF[room]\nname=考试\n", "D:/考试/pkgs",
         "\xEF\xBB\xBF[room]\nname=考试\n[config]\nclient=D:/考试/pkgs\n"},
        // A character CP936 lacks: the whole file turns UTF-8, never a mix.
        {"Cp936ThenAValueItLacks", "[room]\r\nname=" + gbk + "\r\n", "D:/시험",
         "\xEF\xBB\xBF[room]\r\nname=考试\r\n[config]\r\nclient=D:/시험\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.Write("AutoUpdateCfg.ini", c.before);
        TIniFile ini(file);
        EXPECT_EQ(ini.ReadString("room", "name"), "考试");
        ini.WriteString("config", "client", c.value);
        EXPECT_EQ(ReadFileBytes(file), c.after);
        EXPECT_EQ(ini.ReadString("config", "client"), c.value);
        EXPECT_EQ(ini.ReadString("room", "name"), "考试");
    }
}

TEST(IniFile, WriteFailureRaisesAndChangesNothing) {
    TempDir dir;
    // No folder to write in.
    TIniFile missing(dir / "nofolder/AutoUpdateCfg.ini");
    EXPECT_THROW(missing.WriteBool("server", "runError", false), Exception);
    // A path that exists but cannot be read as a file must not be replaced by
    // a file holding only the new key.
    Platform::CreateDir(dir / "cfg.ini");
    TIniFile folder(dir / "cfg.ini");
    EXPECT_THROW(folder.WriteBool("server", "runError", false), Exception);
    EXPECT_TRUE(Platform::DirectoryExists(dir / "cfg.ini"));
}

TEST(IniFile, WritableFileInAClosedFolderIsRewrittenInPlace) {
    TempDir dir;
    std::string sub = dir / "app";
    Platform::CreateDir(sub);
    std::string file = dir.Write("app/AutoUpdateCfg.ini", "; kept\n[server]\nip=1.2.3.4\n");
    // An immutable folder refuses new entries even to root; the file inside stays writable.
    if (std::system(("chattr +i '" + sub + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system cannot close a folder to new files";
    // The outcome is only noted here, because an exception leaving the test now would skip the
    // chattr -i below and leave a folder that can't be cleaned up.
    bool wrote = true;
    try {
        TIniFile(file).WriteBool("server", "runError", true);
    } catch (const Exception&) {
        wrote = false;
    }
    std::system(("chattr -i '" + sub + "'").c_str());
    EXPECT_TRUE(wrote);
    // The text has grown by one line, so writing in place also has to extend the file.
    EXPECT_EQ(ReadFileBytes(file), "; kept\n[server]\nip=1.2.3.4\nrunError=1\n");
}

// A kill at any step of a write leaves the old file or the new one, whole:
// never an empty file, never one without the key (the public key here).
TEST(IniFile, KilledWritesLeaveTheOldOrTheNewFile) {
    // The note stands before the key on purpose: shortening it from 300 to 5 bytes moves
    // everything behind it by 295, and a half-done rewrite would damage the public key.
    const std::string before = "[server]\nip=1.2.3.4\nrunError=0\nnote=" + std::string(300, 'n') +
                               "\n[security]\npublickey=" + std::string(64, 'a') + "\n";
    struct Case {
        const char* name;
        const char* step;
        bool closedFolder;  // the in-place rewrite of a folder that takes no new files
        bool written;       // what the next run reads: the new text
    } cases[] = {
        {"TemporaryWritten", "settings.written", false, false},
        {"Renamed", "settings.renamed", false, true},
        {"InPlace", "settings.in-place", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string file = dir.Write("app/AutoUpdateCfg.ini", before);
        // The slash binds tighter than the plus, so dir / "app" is joined into a path first. A
        // skip leaves the whole test, which is why the closed-folder case comes last, after the
        // other two have run.
        if (c.closedFolder && std::system(("chattr +i '" + dir / "app" + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "this file system cannot close a folder to new files";
        // The shorter text of a removed note: the in-place rewrite never truncates.
        bool killed = KilledAt(c.step, [&] { TIniFile(file).WriteString("server", "note", "short"); });
        // Needed before the checks: the follow-up write and the removal of the folder both want it
        // open.
        if (c.closedFolder) std::system(("chattr -i '" + dir / "app" + "'").c_str());
        EXPECT_TRUE(killed);
        TIniFile ini(file);
        // 5 is the length of "short" and 300 that of the old note. Any other size would be a mix
        // of both texts.
        EXPECT_EQ(ini.ReadString("server", "note").size(), c.written ? 5u : 300u);
        EXPECT_EQ(ini.ReadString("security", "publickey"), std::string(64, 'a'));
        EXPECT_EQ(ini.ReadString("server", "ip"), "1.2.3.4");
        // The next write clears what the killed one left.
        ini.WriteString("server", "note", "again");
        EXPECT_EQ(SortedEntries(dir / "app"), std::vector<std::string>{"AutoUpdateCfg.ini"});
    }
}

TEST(IniFile, InPlaceRewritePadsAShorterTextWithBlankLines) {
    TempDir dir;
    const std::string old = "[server]\nnote=" + std::string(100, 'n') + "\nip=1\n";
    std::string file = dir.Write("app/AutoUpdateCfg.ini", old);
    if (std::system(("chattr +i '" + dir / "app" + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system cannot close a folder to new files";
    TIniFile(file).WriteString("server", "note", "x");
    std::system(("chattr -i '" + dir / "app" + "'").c_str());
    const std::string expected = "[server]\nnote=x\nip=1\n";
    EXPECT_EQ(ReadFileBytes(file), expected + std::string(old.size() - expected.size(), '\n'));
    EXPECT_EQ(TIniFile(file).ReadString("server", "ip"), "1");
}

#ifndef _WIN32  // mode bits: Windows has an access list instead
TEST(IniFile, RewriteKeepsTheFileMode) {
    namespace fs = std::filesystem;
    TempDir dir;
    std::string file = dir.Write("a.ini", "[server]\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    TIniFile(file).WriteBool("server", "runError", true);
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A new file gets the mode any new file gets, not that of a private temporary.
    std::string plain = dir.Write("plain", "");
    TIniFile(dir / "new.ini").WriteBool("server", "runError", true);
    EXPECT_EQ(fs::status(dir / "new.ini").permissions(), fs::status(plain).permissions());
    // A read-only file stays as it is, for root too.
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_THROW(TIniFile(file).WriteBool("server", "runError", false), Exception);
    EXPECT_EQ(ReadFileBytes(file), "[server]\nrunError=1\n");
}
#endif

TEST(IniFile, RefusesNamesThatWouldNotReadBack) {
    TempDir dir;
    std::string file = dir.Write("a.ini", "[config]\n");
    TIniFile ini(file);
    // Written out, this would be "a=b=x" and read back as key "a" with the value "b=x".
    EXPECT_THROW(ini.WriteString("config", "a=b", "x"), Exception);
    EXPECT_THROW(ini.WriteString("config", "[server]", "x"), Exception);
    // The line breaks in the value would start a [server] section of their own, and its "show"
    // would read as a real setting.
    EXPECT_THROW(ini.WriteString("config", "k", "line\n[server]\nshow=1"), Exception);
    EXPECT_EQ(ReadFileBytes(file), "[config]\n");
}

}  // namespace
