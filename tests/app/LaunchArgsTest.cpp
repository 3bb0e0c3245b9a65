#include "LaunchArgs.h"

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "Helpers.h"
#include "Platform.h"
#include "TempDir.h"
#include "Updater.h"

namespace {

using Items = std::vector<std::string>;

TEST(LaunchText, IsBuiltFromTheSettings) {
    // The address is used twice: with the HTTP port for the descriptor URL, and with the last
    // parameter for the client's -n argument.
    EXPECT_EQ(BuildLaunchText("10.0.0.5", "8080", "3398"),
              "http://10.0.0.5:8080/upgrade.ini -n 10.0.0.5:3398");
}

TEST(LaunchText, SplitsLikeACommandLine) {
    // Blanks and control bytes separate items. A quote counts only at the start of an item, where
    // "" inside stands for one quote and the closing quote ends the item, so "a"b gives a and b.
    // In the middle of an item a quote is an ordinary character.
    struct Case {
        const char* text;
        Items expected;
    } cases[] = {
        {"http://a/upgrade.ini -n a:1", {"http://a/upgrade.ini", "-n", "a:1"}},
        {"  a \t\r\n b  ", {"a", "b"}},
        {"", {}},
        {" \x01\x1f ", {}},
        {"\"two words\" x", {"two words", "x"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"\" x", {"", "x"}},
        {"\"a\"b", {"a", "b"}},
        {"a\"b c\"", {"a\"b", "c\""}},
        {"\"unterminated x", {"unterminated x"}},
        {"考试 机", {"考试", "机"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitLaunchText(c.text), c.expected);
    }
    // Nothing after a zero byte counts.
    EXPECT_EQ(SplitLaunchText(std::string_view("a b\0c d", 7)), (Items{"a", "b"}));
}

TEST(LaunchText, TrimDropsControlBytesAndSpaces) {
    // Only the ends are trimmed; the blank between a and b stays.
    EXPECT_EQ(TrimBlanks(" \t\x01 a b \r\n"), "a b");
    EXPECT_EQ(TrimBlanks("  "), "");
}

struct SavedCase {
    const char* name;
    const char* settings;  // nullptr: no file
    const char* expected;  // nullptr: the dialog is needed
};
// GoogleTest finds this by argument type and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const SavedCase& c, std::ostream* os) { *os << c.name; }


const SavedCase SavedCases[] = {
    {"AllowsSkipping", "[server]\nip= 10.0.0.5 \nport=3398\nhttpport=8080\nshow=1\nrunError=0\n",
     "http://10.0.0.5:8080/upgrade.ini -n 10.0.0.5:3398"},
    {"DefaultsForPorts", "[server]\nip=h\nshow=1\n", "http://h:80/upgrade.ini -n h:3398"},
    {"EmptyHttpPortAccepted", "[server]\nip=h\nport=1\nhttpport=\nshow=1\n",
     "http://h:/upgrade.ini -n h:1"},
    {"LastRunFailed", "[server]\nip=h\nport=1\nshow=1\nrunError=1\n", nullptr},
    {"ShowNotAnInteger", "[server]\nip=h\nport=1\nshow=true\n", nullptr},
    {"ShowOff", "[server]\nip=h\nport=1\nshow=0\n", nullptr},
    {"NoIp", "[server]\nport=1\nshow=1\n", nullptr},
    {"BlankPort", "[server]\nip=h\nport= \nshow=1\n", nullptr},
    {"NoFile", nullptr, nullptr},
};

class SavedLaunchText : public testing::TestWithParam<SavedCase> {};

TEST_P(SavedLaunchText, SkipsTheDialogOnlyWhenAllowed) {
    const SavedCase& c = GetParam();
    TempDir dir;
    std::string cfg = dir / "AutoUpdateCfg.ini";
    if (c.settings) dir.Write("AutoUpdateCfg.ini", c.settings);
    std::string text;
    EXPECT_EQ(ReadSavedLaunchText(cfg, text), c.expected != nullptr);
    // The text is compared only on success; on failure its content is left open.
    if (c.expected) {
        EXPECT_EQ(text, c.expected);
    }
}

// Case names become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(LaunchText, SavedLaunchText, testing::ValuesIn(SavedCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ArgsCase {
    const char* name;
    Items args;             // argv without the program
    const char* settings;   // AutoUpdateCfg.ini, nullptr: none
    bool dialogConfirms;
    const char* dialogText;
    bool expected;
    const char* url;
    const char* clientArgs;
    int dialogShown;
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }


const char* const Skippable = "[server]\nip=10.0.0.5\nport=3398\nhttpport=8080\nshow=1\n";

// The first argument is the URL and the rest are joined with blanks, so "two words" loses its
// boundary. A URL alone fails outright, although saved settings and a confirming dialog are at
// hand. With no arguments the settings are tried, then the dialog; a dialog text that holds only a
// URL fails too.
const ArgsCase ArgsCases[] = {
    {"UrlAndThreeArgs", {"http://h/upgrade.ini", "-n", "h:1", "extra"}, nullptr, false, "", true,
     "http://h/upgrade.ini", "-n h:1 extra", 0},
    {"QuotedArgumentPassedUnquoted", {"u", "two words"}, nullptr, false, "", true, "u", "two words", 0},
    {"UrlAloneIsNotEnough", {"http://h/upgrade.ini"}, Skippable, true, "x y z", false, "", "", 0},
    {"SavedSettings", {}, Skippable, false, "", true, "http://10.0.0.5:8080/upgrade.ini",
     "-n 10.0.0.5:3398", 0},
    {"DialogConfirmed", {}, nullptr, true, "http://d:80/upgrade.ini -n d:2", true,
     "http://d:80/upgrade.ini", "-n d:2", 1},
    {"DialogCancelled", {}, nullptr, false, "", false, "", "", 1},
    {"DialogAfterFailedRun", {}, "[server]\nip=h\nport=1\nshow=1\nrunError=1\n", false, "", false,
     "", "", 1},
    {"DialogTextWithoutArgs", {}, nullptr, true, "http://d/upgrade.ini", false, "", "", 1},
};

class ReadLaunchArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(ReadLaunchArgs, ResolvesUrlAndClientArgs) {
    const ArgsCase& c = GetParam();
    TempDir dir;
    if (c.settings) dir.Write("AutoUpdateCfg.ini", c.settings);
    std::string before = ReadFileBytes(dir / "AutoUpdateCfg.ini");
    RecordingView view;
    FakeDialog dialog;
    dialog.Confirm = c.dialogConfirms;
    dialog.LaunchText = c.dialogText;
    TUpdater updater(view, dialog);
    updater.FSettings.ProgramPath = dir / "AutoUpdate";

    EXPECT_EQ(updater.ReadLaunchArgs(c.args), c.expected);
    EXPECT_EQ(dialog.Shown, c.dialogShown);
    if (c.dialogShown) {
        EXPECT_EQ(dialog.SeenCfgFile, dir / "AutoUpdateCfg.ini");
    }
    if (c.expected) {
        EXPECT_EQ(updater.FLaunch.ServerUrl, c.url);
        EXPECT_EQ(updater.FLaunch.ClientArgs, c.clientArgs);
    }
    // Resolving the arguments never writes the settings file.
    EXPECT_EQ(ReadFileBytes(dir / "AutoUpdateCfg.ini"), before);
    EXPECT_TRUE(view.Events.empty());
}

INSTANTIATE_TEST_SUITE_P(LaunchArgs, ReadLaunchArgs, testing::ValuesIn(ArgsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchArgs, FoldersDeriveFromTheProgramPath) {
    RecordingView view;
    FakeDialog dialog;
    TUpdater updater(view, dialog);
    updater.FSettings.ProgramPath = "/opt/exam/AutoUpdate";
    updater.InitFolders();
    EXPECT_EQ(updater.FSettings.AppDir, "/opt/exam/");
    EXPECT_EQ(updater.FSettings.CfgFile, "/opt/exam/AutoUpdateCfg.ini");
    EXPECT_EQ(updater.FSettings.InstallBase, "/opt/exam/");
    EXPECT_EQ(updater.FSettings.TempDir, Platform::TempDir());
    // By default the program is the running one.
    TUpdater running(view, dialog);
    EXPECT_EQ(running.FSettings.ProgramPath, Platform::ProgramPath());
}

}  // namespace
