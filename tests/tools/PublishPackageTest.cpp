/*
 * Publishes client trees and ready-made ZIPs into a temporary www folder and checks the package,
 * the descriptor upgrade.ini and the exit code that result. Most tests run the real program
 * through a shell; the torrent writer test calls TPublisher directly, because its callback can
 * only be set in process. Within a test the publishes build on each other: options left out are
 * taken from the descriptor the previous publish wrote, so the order of the steps matters.
 * Refusals are checked by comparing the served folder before and after.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Descriptor.h"
#include "IniFile.h"
#include "Md5.h"
#include "Platform.h"
#include "Publisher.h"
#include "RunCommand.h"
#include "Signature.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

// publish-package in folder; stdout and stderr together.
CommandResult Publish(const TempDir& dir, const std::string& args) {
    // The arguments reach the shell as they are, so a caller quotes names with spaces or
    // backslashes itself. Input comes from /dev/null, so a question from the program could not
    // hang the test.
    return RunCommand("cd '" + dir.Path() + "' && " PUBLISH_PACKAGE_PATH " " + args + " </dev/null 2>&1");
}

// A client tree as an administrator has it: the program, folders, data.
void WriteClient(const TempDir& dir) {
    // Three files, one of them with a name outside ASCII, and a folder with nothing in it, which
    // survives packaging only if folders get entries of their own.
    dir.Write("ExamClient/client.sh", "#!/bin/sh\necho started\n");
    dir.Write("ExamClient/data/paper.txt", "the paper");
    dir.Write("ExamClient/data/题目.txt", "non-ASCII name");
    fs::create_directories(dir / "ExamClient/empty");
}

// Reads the file anew at each call. A missing or unreadable descriptor gives empty fields, so the
// caller's comparison fails instead of the helper.
TVersionInfo Served(const TempDir& dir) {
    return ReadDescriptorFile(dir / "www/upgrade.ini").value_or(TDescriptor{}).Info;
}

// What the served folder holds, name and bytes: equal before and after a
// refused publish.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& folder) {
    // Sorted names make two snapshots comparable with ==. File times are not part of it.
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& name : SortedEntries(folder)) out.emplace_back(name, ReadFileBytes(folder + "/" + name));
    return out;
}

}  // namespace

// One folder goes through a first publish, the same tree again, a new version and a rollback, so v
// and package keep describing the first version to the end.
TEST(PublishPackage, FolderTreeBecomesACheckedPackageAndDescriptor) {
    TempDir dir;
    WriteClient(dir);
    fs::create_directories(dir / "www");
    // A proctor's private umask must not make the package unreadable to the web server.
    CommandResult r = RunCommand("cd '" + dir.Path() + "' && umask 077 && " PUBLISH_PACKAGE_PATH
                   " --exe client.sh ExamClient www 2>&1");
    ASSERT_EQ(r.code, 0) << r.out;

    const TVersionInfo v = Served(dir);
    const std::string package = dir / ("www/" + v.zip);
    // Neither --name nor --dir was given: the name comes from the source folder and dir falls back
    // to packages.
    EXPECT_EQ(v.name, "ExamClient");
    EXPECT_EQ(v.exe, "client.sh");
    EXPECT_EQ(v.dir, "packages");
    EXPECT_EQ(v.md5, TMd5::MD5File(package));
    // The name carries the first eight digits of the MD5, so other bytes get another name: a sum
    // starting 1a2b3c4d gives ExamClient-1a2b3c4d.zip.
    EXPECT_EQ(v.zip, "ExamClient-" + v.md5.substr(0, 8) + ".zip");
    EXPECT_TRUE(IsValidVersionInfo(v));
    // The count is of files only: client.sh and the two under data. The folder entries are left
    // out of it.
    EXPECT_EQ(r.out, "published " + v.zip + " (3 files, md5 " + v.md5 + ") in www/upgrade.ini\n");
    EXPECT_EQ(SortedEntries(dir / "www"), (std::vector<std::string>{v.zip, "upgrade.ini"}))
        << "no temporary file is left";
    // The empty name stands for the package, whose real name is known only at run time. Under
    // umask 077 a plainly created file would end up with 0600 at most, so 0644 has to be set
    // explicitly.
    for (const char* name : {"upgrade.ini", ""}) {
        struct stat st {};
        ASSERT_EQ(::stat((name[0] ? dir / ("www/" + std::string(name)) : package).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    }
    // Without unzip these checks are skipped, not failed. The listing shows folders as entries
    // ending in a slash, each before its contents, and paths relative to the tree, without
    // ExamClient in front.
    if (HaveTool("unzip")) {
        CommandResult listing = RunCommand("unzip -Z1 '" + package + "'");
        EXPECT_EQ(listing.out, "client.sh\ndata/\ndata/paper.txt\ndata/题目.txt\nempty/\n");
        EXPECT_EQ(RunCommand("unzip -tq '" + package + "' >/dev/null").code, 0);
        EXPECT_EQ(RunCommand("unzip -Zl '" + package + "' client.sh | grep -c '^-rw-r--r--'").out, "1\n")
            << "Unix permissions ride along";
    }

    // Publishing the same tree again serves the same package.
    r = Publish(dir, "ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    // An equal name needs an equal MD5 start, so packing an unchanged tree has to give the same
    // bytes each time; a publishing time inside the archive would break this.
    EXPECT_EQ(Served(dir).zip, v.zip) << "exe and dir come from the current descriptor";

    // A new version gets a new name beside the old one, which workstations
    // that fetched the old descriptor still download.
    dir.Write("ExamClient/data/paper.txt", "the second paper");
    r = Publish(dir, "ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    const TVersionInfo v2 = Served(dir);
    EXPECT_NE(v2.zip, v.zip);
    EXPECT_EQ(v2.exe, "client.sh");
    // package still points at the first version's file here.
    EXPECT_TRUE(fs::exists(package));

    // Rolling back: the old package, published again, is served under its
    // own name again, its file untouched.
    const auto oldTime = fs::last_write_time(package);
    // The source already lies in the served folder under the name it will get, so only the
    // descriptor has to change. The unchanged write time shows that the file was not written over
    // itself.
    r = Publish(dir, "www/" + v.zip + " www");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(Served(dir).zip, v.zip);
    EXPECT_EQ(Served(dir).md5, v.md5);
    EXPECT_EQ(fs::last_write_time(package), oldTime);
    EXPECT_EQ(SortedEntries(dir / "www").size(), 3u) << "both packages and the descriptor, nothing else";
}

TEST(PublishPackage, ExistingZipIsCheckedAndServedAsItIs) {
    TempDir dir;
    // One stored and one deflated entry, so the check has to read both methods before the archive
    // is accepted.
    ZipWriter w;
    w.Add(ZipWriter::Stored("bin/exam", "program"));
    w.Add(ZipWriter::Deflated("data/a.txt", SomeBytes(10000, 3)));
    w.WriteTo(dir / "Exam 2.zip");
    fs::create_directories(dir / "www");
    // The single quotes keep the backslash and the space from the shell. --zip sets the served
    // name, which here has no MD5 in it.
    CommandResult r = Publish(dir, "--exe 'bin\\exam' --name Exam --dir cache --zip exam-2.zip 'Exam 2.zip' www");
    ASSERT_EQ(r.code, 0) << r.out;
    // The archive is copied byte for byte, not packed again, so its MD5 is that of the
    // administrator's own file.
    EXPECT_EQ(ReadFileBytes(dir / "www/exam-2.zip"), ReadFileBytes(dir / "Exam 2.zip"));
    const TVersionInfo v = Served(dir);
    EXPECT_EQ(v.name, "Exam");
    // The entry is stored as bin/exam, yet the descriptor keeps the path as it was typed.
    EXPECT_EQ(v.exe, "bin\\exam") << "either separator names the program";
    EXPECT_EQ(v.dir, "cache");
    EXPECT_EQ(v.md5, TMd5::MD5File(dir / "Exam 2.zip"));
}

TEST(PublishPackage, RefusalsLeaveTheServedFolderAsItWas) {
    TempDir dir;
    WriteClient(dir);
    fs::create_directories(dir / "www");
    // This publish gives the refusals something to damage, and sets the name, exe and dir that
    // several cases below rely on by leaving them out.
    ASSERT_EQ(Publish(dir, "--exe client.sh ExamClient www").code, 0);
    const std::string served = Served(dir).zip;

    ZipWriter bad;
    // One bit of the recorded CRC is flipped while the data stays whole, so only a check that
    // reads the entry and computes its sum can notice.
    bad.Add(ZipWriter::Stored("client.sh", "program")).crc ^= 1;
    bad.WriteTo(dir / "badcrc.zip");
    dir.Write("notzip.zip", "plain text, not an archive\n");
    ZipWriter climbing;
    climbing.Add(ZipWriter::Stored("client.sh", "program"));
    climbing.Add(ZipWriter::Stored("../outside.txt", "escapes"));
    climbing.WriteTo(dir / "climbing.zip");
    fs::create_directories(dir / "Empty");
    // Same program name, other bytes: published under the served name, it would change a package
    // that the descriptor already describes by MD5.
    dir.Write("Changed/client.sh", "another program");

    // message is only the start of the expected output. Where it stops short of a line end, the
    // rest may vary, such as the reason why an archive cannot be read.
    struct Case {
        const char* name;
        std::string args;
        std::string message;
    };
    // The ZIP cases give no --exe: client.sh comes from the current descriptor, and both altered
    // archives hold it, so they fail for their own defect and not for a missing program. The cache
    // case depends on that descriptor too: packages is its dir, and the new name would put the
    // installation there.
    const Case cases[] = {
        {"program not in the package", "--exe missing.sh ExamClient www",
         "publish-package: the package holds no missing.sh (--exe)\n"},
        {"damaged entry", "badcrc.zip www", "publish-package: the package fails its check at client.sh\n"},
        {"not an archive", "notzip.zip www", "publish-package: the package cannot be read: "},
        {"entry leaving the installation", "climbing.zip www",
         "publish-package: the package holds an entry outside its folder: ../outside.txt\n"},
        {"nothing to install", "--exe client.sh Empty www", "publish-package: the package holds no files\n"},
        {"no such source", "Missing www", "publish-package: Missing: no such folder or file\n"},
        {"name leaving its folder", "--name ../x ExamClient www",
         "publish-package: name, zip, exe and dir must be paths inside their folders: ../x, ../x-"},
        // Every workstation would delete its own program, sharer or settings.
        {"the updater's program", "--name AutoUpdate ExamClient www",
         "publish-package: --name AutoUpdate: the workstations keep this name for AutoUpdate's own files"},
        {"the settings file, signed", "--key missing.key --name autoupdatecfg.ini ExamClient www",
         "publish-package: --name autoupdatecfg.ini: the workstations keep"},
        {"the sharer as the cache", "--dir AutoUpdateShare ExamClient www", "publish-package: --dir AutoUpdateShare: "},
        {"a staging folder", "--name .ExamClient.new-1-1 ExamClient www", "publish-package: --name .ExamClient.new-1-1: "},
        {"the installation over the current cache", "--name packages --dir cache ExamClient www",
         "publish-package: name packages and dir cache swap the current descriptor's folders (name ExamClient, dir "
         "packages): choose new ones\n"},
        {"name too long for its staging folder", "--name " + std::string(227, 'n') + " ExamClient www",
         "publish-package: name, zip, exe and dir must be paths inside their folders: nnn"},
        {"new bytes under the served name", "--zip " + served + " Changed www",
         "publish-package: www/" + served + " is the package being served; give the new one another name (--zip)\n"},
        {"served folder missing", "ExamClient nowhere",
         "publish-package: nowhere: not a folder this account can write\n"},
    };
    // Taken once, before the first case, so a trace left by one refusal also shows in those after
    // it.
    const auto before = Snapshot(dir / "www");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandResult r = Publish(dir, c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out.substr(0, c.message.size()), c.message) << r.out;
        EXPECT_EQ(Snapshot(dir / "www"), before);
    }
    // Arguments that are wrong in themselves end with 2, while a refused package or folder ends
    // with 1: a missing folder, an unknown option, a seeder given by host name, an ftp address and
    // two options that contradict each other.
    for (const char* usage : {"ExamClient", "--bogus ExamClient www", "--seeder proctor:6881 ExamClient www",
                              "--url ftp://10.0.0.1/ ExamClient www", "--no-torrent --torrent ExamClient www"}) {
        SCOPED_TRACE(usage);
        EXPECT_EQ(Publish(dir, usage).code, 2);
        EXPECT_EQ(Snapshot(dir / "www"), before);
    }
}

TEST(PublishPackage, SignsWithTheKeyAndRefusesToDropASignatureSilently) {
    TempDir dir;
    WriteClient(dir);
    fs::create_directories(dir / "www");
    // The secret half goes to the program through a file; the public half stays here and plays the
    // workstation.
    TKeyPair pair;
    ASSERT_TRUE(GenerateKeyPair(pair));
    std::string err;
    ASSERT_TRUE(WriteSecretKeyFile(dir / "signing.key", pair.Secret, err)) << err;

    CommandResult r = Publish(dir, "--exe client.sh --key signing.key ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    const TVersionInfo v = Served(dir);
    TIniFile ini(dir / "www/upgrade.ini");
    // The package's size is written and signed with the rest.
    const std::string size = ini.ReadString("settings", "size");
    EXPECT_EQ(size, std::to_string(Platform::FileSize(dir / ("www/" + v.zip))));
    // The fields are read one by one and size is passed as an extra signed field, so a size left
    // out of the signature would fail here.
    auto vouched = VerifyDescriptor(v, ini.ReadString("settings", "sha256"), ini.ReadString("settings", "version"),
                                    ini.ReadString("settings", "sig"), pair.Public, {{"size", size}});
    TPackageDigests digests;
    ASSERT_TRUE(DigestPackageFile(dir / ("www/" + v.zip), digests));
    ASSERT_TRUE(vouched.has_value()) << "a workstation with the public key accepts it";
    // Ties the signature to the bytes on disk: the digest it vouches for is that of the served
    // package.
    EXPECT_EQ(vouched->Sha256, digests.Sha256);

    // Without the key the next publish would be refused by every signed workstation.
    const auto before = Snapshot(dir / "www");
    dir.Write("ExamClient/data/paper.txt", "changed");
    r = Publish(dir, "ExamClient www");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "publish-package: www/upgrade.ini is signed: give --key, or --unsigned to publish without a "
                     "signature\n");
    EXPECT_EQ(Snapshot(dir / "www"), before);
    // Signed again, the version grows: workstations refuse a signed descriptor older than one they saw.
    r = Publish(dir, "--key signing.key ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    // Read after the second signed publish, so that the third has to beat this one and not the
    // first.
    const std::string v1 = ini.ReadString("settings", "version");
    dir.Write("ExamClient/data/paper.txt", "changed again");
    ASSERT_EQ(Publish(dir, "--key signing.key ExamClient www").code, 0);
    // Compared as numbers, since as text 9 would come after 10. The two publishes run back to
    // back, and the version still has to grow strictly.
    EXPECT_GT(std::stoull(TIniFile(dir / "www/upgrade.ini").ReadString("settings", "version")), std::stoull(v1));

    // The same step that was refused above passes once it is asked for by name, and the old
    // signature goes with it.
    r = Publish(dir, "--unsigned ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(TIniFile(dir / "www/upgrade.ini").ReadString("settings", "sig"), "");
}

// The writer sees the package and the new descriptor before either is
// served; its torrent is served beside the package, and a failure serves
// nothing.
TEST(PublishPackage, TorrentWriterAddsToTheDescriptorBeforeItIsServed) {
    TempDir dir;
    WriteClient(dir);
    fs::create_directories(dir / "www");
    TPublishOptions opts;
    opts.Source = dir / "ExamClient";
    opts.Folder = dir / "www";
    opts.Exe = "client.sh";
    opts.Torrent = true;
    opts.TorrentUrl = "http://10.0.0.1/exam";
    {
        // No writer is set on this publisher, so asking for a torrent is an error and not a
        // package published without one.
        TPublisher publisher;
        std::string err;
        EXPECT_FALSE(publisher.Publish(opts, err));
        EXPECT_EQ(err, "--torrent: this build has no torrent writer");
    }
    // The failing pass comes first: its check for an empty www would not hold after a successful
    // one.
    for (bool succeed : {false, true}) {
        SCOPED_TRACE(succeed ? "writer succeeds" : "writer fails");
        TPublisher publisher;
        TTorrentJob seen;
        // The job is copied to seen because the checks on it run after Publish has returned. What
        // the writer adds goes into the pending descriptor, and has to turn up in the served
        // upgrade.ini.
        publisher.FTorrentWriter = [&](const TTorrentJob& job, std::string& err) {
            seen = job;
            EXPECT_TRUE(fs::exists(job.PackageFile));
            EXPECT_FALSE(fs::exists(dir / ("www/" + job.PackageName))) << "not served yet";
            TIniFile(job.DescriptorFile).WriteString("settings", "torrent", job.TorrentName);
            std::ofstream(job.TorrentFile) << "the torrent";
            // Set in both passes: the return value alone decides whether the publish failed.
            err = "no tracker";
            return succeed;
        };
        std::string err;
        EXPECT_EQ(publisher.Publish(opts, err), succeed);
        EXPECT_EQ(seen.TorrentName, seen.PackageName + ".torrent");
        EXPECT_EQ(seen.WebSeedUrl, "http://10.0.0.1/exam/" + seen.PackageName);
        if (!succeed) {
            EXPECT_EQ(err, "no tracker");
            // The writer had already written its torrent and its descriptor key, so an empty
            // folder shows that these are dropped along with the package.
            EXPECT_TRUE(SortedEntries(dir / "www").empty());
        } else {
            EXPECT_EQ(TIniFile(dir / "www/upgrade.ini").ReadString("settings", "torrent"), seen.TorrentName);
            EXPECT_EQ(ReadFileBytes(dir / ("www/" + seen.TorrentName)), "the torrent");
            // The package, its torrent and the descriptor.
            EXPECT_EQ(SortedEntries(dir / "www").size(), 3u) << "no temporary file is left";
        }
    }
}

// A room that has a swarm keeps it, seeder included, until told otherwise.
TEST(PublishPackage, NextPublishKeepsTheSwarmUnlessToldNot) {
    TempDir dir;
    WriteClient(dir);
    fs::create_directories(dir / "www");
    CommandResult r = Publish(dir, "--exe client.sh --torrent --seeder 10.0.0.1:6881 ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string first = Served(dir).zip;
    EXPECT_NE(r.out.find("\ntorrent " + first + ".torrent ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", seeder 10.0.0.1:6881\n"), std::string::npos) << r.out;

    dir.Write("ExamClient/data/paper.txt", "the second paper");
    // No torrent option this time: both the wish for a torrent and the seeder come from the
    // current descriptor.
    r = Publish(dir, "ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    TIniFile ini(dir / "www/upgrade.ini");
    const std::string second = Served(dir).zip;
    // Stops here if the name did not change, since the checks below would then pass on the first
    // publish's files.
    ASSERT_NE(second, first);
    EXPECT_EQ(ini.ReadString("settings", "torrent"), second + ".torrent");
    EXPECT_EQ(ini.ReadString("settings", "seeder"), "10.0.0.1:6881");
    EXPECT_TRUE(fs::exists(dir / ("www/" + second + ".torrent")));
    EXPECT_TRUE(fs::exists(dir / ("www/" + first + ".torrent"))) << "beside the package it belongs to";

    dir.Write("ExamClient/data/paper.txt", "the third paper");
    r = Publish(dir, "--no-torrent ExamClient www");
    ASSERT_EQ(r.code, 0) << r.out;
    // All three keys must go together; one left behind would still describe a swarm for a package
    // that has none.
    for (const char* key : {"torrent", "infohash", "seeder"})
        EXPECT_EQ(TIniFile(dir / "www/upgrade.ini").ReadString("settings", key), "") << key;
}
