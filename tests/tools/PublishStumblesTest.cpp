// What an administrator ran into on a first publish: the source named with a
// trailing slash or as ".", links in the tree, a ZIP of the folder itself; and
// the options that came of it: --report, --dry-run, --prune, sign-package pubkey.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "Descriptor.h"
#include "RunCommand.h"
#include "Signature.h"
#include "TempDir.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

// Takes a plain path, because the first test also runs the program from inside the tree.
CommandResult Publish(const std::string& folder, const std::string& args) {
    return RunCommand("cd '" + folder + "' && " PUBLISH_PACKAGE_PATH " " + args + " </dev/null 2>&1");
}

// Returns the whole descriptor, since the report URL lies beside Info and not in it.
TDescriptor Served(const TempDir& dir) { return ReadDescriptorFile(dir / "www/upgrade.ini").value_or(TDescriptor{}); }

void WriteClient(const TempDir& dir) {
    dir.Write("ExamClient/client.sh", "#!/bin/sh\necho started\n");
    dir.Write("ExamClient/data/paper.txt", "the paper");
    fs::create_directories(dir / "www");
}

}  // namespace

TEST(PublishStumbles, SourceNamedHoweverItIsWritten) {
    // The last part of these paths is empty, a dot or two dots, which makes no usable name. Each
    // has to be resolved to the real folder first: .. seen from ExamClient/data is ExamClient.
    const struct {
        const char* Folder;  // where publish-package runs, below the temporary folder
        const char* Source;
    } cases[] = {{"", "ExamClient/"}, {"", "./ExamClient//"}, {"ExamClient", "."}, {"ExamClient/data", ".."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Folder) + " " + c.Source);
        // A new folder for each case, so that no name can be carried over from an earlier
        // descriptor.
        TempDir dir;
        WriteClient(dir);
        CommandResult r =
            Publish(dir / c.Folder, "--exe client.sh " + std::string(c.Source) + " '" + dir.Path() + "/www'");
        ASSERT_EQ(r.code, 0) << r.out;
        const TDescriptor d = Served(dir);
        EXPECT_EQ(d.Info.name, "ExamClient");
        EXPECT_EQ(d.Info.zip, "ExamClient-" + d.Info.md5.substr(0, 8) + ".zip");
    }
}

TEST(PublishStumbles, LinksAreFollowedUnderTheirOwnNamesOrRefusedByName) {
    TempDir dir;
    WriteClient(dir);
    dir.Write("outside/notes.txt", "outside the tree");
    // A link's target counts from the folder holding the link: ../../outside from ExamClient/data
    // leads to the outside folder beside ExamClient.
    fs::create_symlink("data/paper.txt", dir / "ExamClient/paper-link.txt");
    fs::create_symlink("../../outside/notes.txt", dir / "ExamClient/data/notes.txt");
    CommandResult r = Publish(dir.Path(), "--exe client.sh ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string package = dir / ("www/" + Served(dir).Info.zip);
    if (HaveTool("unzip")) {
        // Linked files appear under the link's name and place; outside is nowhere in the list. The
        // next two checks show that the entries hold the target's contents, not its path.
        EXPECT_EQ(RunCommand("unzip -Z1 '" + package + "'").out,
                  "client.sh\ndata/\ndata/notes.txt\ndata/paper.txt\npaper-link.txt\n");
        EXPECT_EQ(RunCommand("unzip -p '" + package + "' data/notes.txt").out, "outside the tree");
        EXPECT_EQ(RunCommand("unzip -p '" + package + "' paper-link.txt").out, "the paper");
    }

    // A link that cannot become a file is named with its target and why.
    const struct {
        const char* Target;
        const char* Why;
    } refused[] = {{"data", ": a link to a folder cannot be packaged"},
                   {"missing.txt", ": the link points to nothing"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Target);
        fs::create_symlink(c.Target, dir / "ExamClient/bad");
        r = Publish(dir.Path(), "ExamClient www");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("ExamClient/bad -> " + std::string(c.Target) + c.Why), std::string::npos) << r.out;
        // The next pass creates a link of the same name, and create_symlink throws if one is
        // already there.
        fs::remove(dir / "ExamClient/bad");
    }
}

TEST(PublishStumbles, ZipOfTheFolderItselfIsRefusedWithWhatToDo) {
    TempDir dir;
    ZipWriter w;
    // Both entries sit below ExamClient/, as when the folder itself is zipped, so client.sh is not
    // at the top where --exe looks for it.
    w.Add(ZipWriter::Stored("ExamClient/client.sh", "program"));
    w.Add(ZipWriter::Stored("ExamClient/data/a.txt", "data"));
    w.WriteTo(dir / "ExamClient.zip");
    fs::create_directories(dir / "www");
    CommandResult r = Publish(dir.Path(), "--exe client.sh ExamClient.zip www");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("the package holds no client.sh (--exe); it holds ExamClient/client.sh"), std::string::npos)
        << r.out;
    // Zipping from inside the folder puts client.sh at the top of the archive, so the command
    // suggested cures the refusal.
    EXPECT_NE(r.out.find("cd ExamClient && zip -r ../ExamClient.zip ."), std::string::npos) << r.out;
    EXPECT_EQ(SortedEntries(dir / "www"), std::vector<std::string>{});
}

TEST(PublishStumbles, ReportUrlIsKeptAndSigned) {
    TempDir dir;
    WriteClient(dir);
    TKeyPair pair;
    ASSERT_TRUE(GenerateKeyPair(pair));
    std::string err;
    ASSERT_TRUE(WriteSecretKeyFile(dir / "signing.key", pair.Secret, err)) << err;

    const std::string url = "http://192.168.1.10:8090/report";
    ASSERT_EQ(Publish(dir.Path(), "--exe client.sh --key signing.key --report " + url + " ExamClient www").code, 0);
    dir.Write("ExamClient/data/paper.txt", "the second paper");
    // --report is left out here, so the URL has to come from the current descriptor and be signed
    // again with the new package.
    CommandResult r = Publish(dir.Path(), "--key signing.key ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    TDescriptor d = Served(dir);
    EXPECT_EQ(d.Report, url) << "a later publish keeps it";
    EXPECT_TRUE(VerifyDescriptor(d, pair.Public).has_value());
    // Changed only in memory, with the signature left alone: verification passed just before, so
    // the URL is what makes it fail.
    d.Report = "http://10.0.0.66:8090/report";
    EXPECT_FALSE(VerifyDescriptor(d, pair.Public).has_value()) << "the signature covers it";

    // room-status's --listen value is the same setting.
    ASSERT_EQ(Publish(dir.Path(), "--key signing.key --report 192.168.1.11:8090 ExamClient www").code, 0);
    EXPECT_EQ(Served(dir).Report, "http://192.168.1.11:8090/report");

    ASSERT_EQ(Publish(dir.Path(), "--key signing.key --no-report ExamClient www").code, 0);
    EXPECT_EQ(Served(dir).Report, "");

    // A scheme other than http, a missing host and a space inside. The inner quotes keep the last
    // one a single argument, so it is the URL that is refused and not an extra word.
    for (const char* bad : {"https://192.168.1.10/report", "ftp://x/", "http://", "'http://a b/'"}) {
        r = Publish(dir.Path(), "--key signing.key --report " + std::string(bad) + " ExamClient www");
        EXPECT_EQ(r.code, 2) << bad;
        EXPECT_NE(r.out.find("--report takes an http:// URL"), std::string::npos) << r.out;
    }
    r = Publish(dir.Path(), "--key signing.key --report http://a/" + std::string(MaxReportUrlSize, 'x') +
                                " ExamClient www");
    EXPECT_EQ(r.code, 2) << "too long";
}

TEST(PublishStumbles, DryRunWritesNothingAndPruneKeepsTheNewest) {
    TempDir dir;
    WriteClient(dir);
    std::vector<std::string> served;
    // Four versions with times 10, 9, 8 and 7 hours back: served[0] is the oldest, served[3] the
    // newest, and a package published later is newer than all of them.
    for (int i = 0; i < 4; ++i) {
        dir.Write("ExamClient/data/paper.txt", "paper " + std::to_string(i));
        ASSERT_EQ(Publish(dir.Path(), "--exe client.sh ExamClient www").code, 0);
        served.push_back(Served(dir).Info.zip);
        // Their times order them, whatever the file system's resolution.
        fs::last_write_time(dir / ("www/" + served.back()),
                            fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    // A second descriptor in the folder (a second room) keeps its package.
    dir.Write("www/room2.ini", "[settings]\nname=ExamClient\nzip=" + served[0] +
                                   "\nmd5=00000000000000000000000000000000\nexe=client.sh\ndir=packages\n");
    const auto before = SortedEntries(dir / "www");

    dir.Write("ExamClient/data/paper.txt", "paper 4");
    // served[3] is still named by upgrade.ini now, but would lose that with this publish. The dry
    // run has to judge by the state after it: 3, 2 and 1 are unnamed, --prune 1 keeps 3, and 2 and
    // 1 would go.
    CommandResult r = Publish(dir.Path(), "--dry-run --prune 1 ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(SortedEntries(dir / "www"), before) << "a dry run writes nothing";
    EXPECT_NE(r.out.find("would publish ExamClient-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("upgrade.ini would read:\n[settings]\nname=ExamClient\n"), std::string::npos) << r.out;
    // Unnamed once the new one is served: 3, 2, 1 (newest first); 0 has room2.ini.
    EXPECT_NE(r.out.find("would remove " + served[2] + "\nwould remove " + served[1] + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(served[3]), std::string::npos) << "the newest unnamed one is kept";
    // A dry run still checks: a refusal is a refusal.
    r = Publish(dir.Path(), "--dry-run --exe missing ExamClient www");
    EXPECT_EQ(r.code, 1) << r.out;

    r = Publish(dir.Path(), "--prune 1 ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string now = Served(dir).Info.zip;
    // One package is kept for room2.ini, one by --prune 1 and one as newly served. Their names
    // hold MD5 digits, so their order is not known beforehand and the list is sorted.
    std::vector<std::string> kept{served[0], served[3], now, "room2.ini", "upgrade.ini"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(SortedEntries(dir / "www"), kept);
    // A count that is not a number is a usage error, hence 2 and not 1.
    EXPECT_EQ(Publish(dir.Path(), "--prune x ExamClient www").code, 2);
}

TEST(PublishStumbles, SignPackagePrintsThePublicKeyAgain) {
    TempDir dir;
    // Here stderr is dropped, while pubkey below merges it into its output, so a stray message on
    // either stream of pubkey would break the comparison.
    CommandResult made = RunCommand("cd '" + dir.Path() + "' && " SIGN_PACKAGE_PATH " keygen --out k.key 2>/dev/null");
    ASSERT_EQ(made.code, 0);
    CommandResult again = RunCommand("cd '" + dir.Path() + "' && " SIGN_PACKAGE_PATH " pubkey --key k.key 2>&1");
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, made.out);
    EXPECT_EQ(again.out.size(), 65u);
    // A key file that is not there gives 1; leaving out --key altogether is a usage error and
    // gives 2.
    EXPECT_EQ(RunCommand("cd '" + dir.Path() + "' && " SIGN_PACKAGE_PATH " pubkey --key none.key 2>&1").code, 1);
    EXPECT_EQ(RunCommand(SIGN_PACKAGE_PATH " pubkey 2>&1").code, 2);
}
