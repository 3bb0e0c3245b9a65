/*
 * Drives the updater in-process against a local HTTP server and checks what it leaves behind: the
 * package folder, the settings file, the error text and the events shown to the user. A typical
 * test puts a descriptor and a package on the server, prepares the program folder, calls
 * PreparePackage or RunTimer, then compares files and counts requests. The descriptor names the
 * package and its MD5, so the two must agree wherever a test expects success. Handlers run on the
 * server's threads, so what they share with a test body is atomic or locked. The full-disk tests
 * use a separate structure that places the program folder on a small file system.
 */
#include "Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "Errors.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "IniFile.h"
#include "KillAt.h"
#include "Md5.h"
#include "Platform.h"
#include "Ports.h"
#include "SmallDisk.h"
#include "TempDir.h"
#include "UpdaterFixture.h"

namespace {

namespace fs = std::filesystem;

// Gives the digest as lower-case hex, the form in which UpperCaseDigestMatches expects the updater
// to keep it. Init, Update and Final must run in this order on one context.
std::string Md5Of(std::string_view data) {
    TMd5Context ctx;
    TMd5::MD5Init(ctx);
    TMd5::MD5Update(ctx, data.data(), data.size());
    return TMd5::DigestToHex(TMd5::MD5Final(ctx));
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the updater can read it as soon as this returns. Binary mode keeps Windows from turning
// a line feed into two bytes.
void WriteFileBytes(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Builds a descriptor with CRLF line ends. The [settings] section is the last one and the text
// ends with a line break, so a test can add a key simply by appending a line such as
// "size=6291456\r\n".
std::string Descriptor(const std::string& name, const std::string& zip, const std::string& md5,
                       const std::string& exe, const std::string& dir) {
    return "[settings]\r\nname=" + name + "\r\nzip=" + zip + "\r\nmd5=" + md5 + "\r\nexe=" + exe +
           "\r\ndir=" + dir + "\r\n";
}

// The updater against a server that offers the descriptor at /exam/upgrade.ini.
class UpdaterTest : public ServedUpdaterFixture {
protected:
    UpdaterTest() { FUpdater.Http().SetStallTimeout(1); }

    // The digest is passed separately from the body, so a test can offer a package that does not
    // match its descriptor. The descriptor's dir is pkgs and its zip client.zip, which is why
    // tests look for the result at App("pkgs/client.zip").
    void OfferPackage(const std::string& body, const std::string& md5) {
        FServer.Serve("/exam/upgrade.ini", Descriptor("client", "client.zip", md5, "client", "pkgs"));
        FServer.Serve("/exam/client.zip", body);
    }
    // 3 MiB that do not compress behind their descriptor; answer makes the
    // response to the hit-th package request (from 0); every Range is kept.
    void OfferLargePackage(std::function<void(int hit, httplib::Response&)> answer) {
        // FLarge must be filled before the descriptor below is built, because its MD5 goes into
        // that descriptor. Tests read it again in their handlers and for the final comparison, so
        // it has to stay unchanged after this call.
        FLarge.assign(3 << 20, '\0');
        std::uint32_t x = 3;
        // A linear congruential generator that relies on the 32-bit wrap-around. The top byte is
        // taken because the low bits of such a generator repeat after short periods. The fixed
        // seed gives the same bytes, and so the same MD5, on each run.
        for (char& c : FLarge) c = char((x = x * 1103515245 + 12345) >> 24);
        FServer.Serve("/exam/upgrade.ini", Descriptor("client", "client.zip", Md5Of(FLarge), "client", "pkgs"));
        // The handler outlives this call, so it holds its own copy of answer. A lambda passed as
        // answer still has to capture the fixture by pointer, not locals of the test by reference,
        // unless those live as long as the requests.
        FServer.Route("/exam/client.zip", [this, answer](const httplib::Request& req, httplib::Response& res) {
            int hit;
            {
                // The lock covers only the bookkeeping and is released before answer runs, so a
                // slow response does not hold up Ranges(). Taking the hit number and adding the
                // entry under one lock keeps hit equal to the index of its own Range.
                std::lock_guard lock(FRangesMutex);
                hit = int(FRanges.size());
                // A request without a Range header is stored as an empty string, so the list also
                // counts plain requests: {"", "bytes=1572864-"} means one full request and one
                // resumed one.
                FRanges.push_back(req.get_header_value("Range"));
            }
            answer(hit, res);
        });
    }
    // Returns a copy made under the lock, because a server thread may still append while the test
    // compares.
    std::vector<std::string> Ranges() {
        std::lock_guard lock(FRangesMutex);
        return FRanges;
    }

    std::string FLarge;
    std::mutex FRangesMutex;
    std::vector<std::string> FRanges;
};

TEST_F(UpdaterTest, CachedPackageIsNotDownloaded) {
    OfferPackage("package bytes", Md5Of("package bytes"));
    // The file already has the digest that the descriptor states, so the updater has no reason to
    // fetch it. The folder must still be chosen and recorded as if it had been downloaded.
    FRoot.Write("app/pkgs/client.zip", "package bytes");
    ASSERT_TRUE(FUpdater.PreparePackage());
    EXPECT_EQ(FServer.Hits("/exam/client.zip"), 0);
    EXPECT_EQ(FUpdater.FState.PackageDir, App("pkgs"));
    EXPECT_EQ(FUpdater.FState.PackageFile, App("pkgs/client.zip"));
    // The settings remember the package folder in [config] under the descriptor's name, here
    // client. InvalidDescriptorsChangeNothing relies on the same layout.
    EXPECT_EQ(Settings("config", "client"), App("pkgs"));
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "");
}

TEST_F(UpdaterTest, MissingPackageIsDownloadedOnce) {
    OfferPackage("package bytes", Md5Of("package bytes"));
    ASSERT_TRUE(FUpdater.PreparePackage());
    EXPECT_EQ(FServer.Hits("/exam/client.zip"), 1);
    EXPECT_EQ(ReadFileBytes(App("pkgs/client.zip")), "package bytes");
}

TEST_F(UpdaterTest, UpperCaseDigestMatches) {
    std::string md5 = Md5Of("package bytes");
    // The cast to unsigned char matters in general: std::toupper has undefined behaviour for
    // negative values, which a plain char can hold.
    for (char& c : md5) c = char(std::toupper(static_cast<unsigned char>(c)));
    OfferPackage("package bytes", md5);
    FRoot.Write("app/pkgs/client.zip", "package bytes");
    ASSERT_TRUE(FUpdater.PreparePackage());
    // The stored digest is in lower case although the descriptor had upper case, so later
    // comparisons can be made byte by byte.
    EXPECT_EQ(FUpdater.FState.VersionInfo.md5, Md5Of("package bytes"));
    EXPECT_EQ(FServer.Hits("/exam/client.zip"), 0);
}

TEST_F(UpdaterTest, PackageThatNeverMatchesFailsAfterThreeDownloads) {
    OfferPackage("the server's bytes", Md5Of("other bytes"));
    // The stale file forces a first download, since its digest does not match either. None of the
    // bodies can match, so the attempts run out after three requests.
    FRoot.Write("app/pkgs/client.zip", "stale");
    EXPECT_FALSE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "下载安装包失败!");
    EXPECT_EQ(FServer.Hits("/exam/client.zip"), 3);
    // The third download stays for the next run to check.
    EXPECT_EQ(ReadFileBytes(App("pkgs/client.zip")), "the server's bytes");
    EXPECT_EQ(SortedEntries(App("pkgs")), std::vector<std::string>{"client.zip"});
}

// A new download attempt starts from nothing: the bar holds where a failed
// attempt got to and moves on only once the next one passes it.
TEST_F(UpdaterTest, ProgressNeverMovesBackAcrossDownloadAttempts) {
    std::string package(2 << 20, '\0');
    // A repeatable pattern in place of random bytes: the value rises by one about every 4.6 bytes,
    // for example 0 for i from 0 to 4 and 1 from i = 5. It differs from the run of 'x' sent as
    // OtherBytes, so that answer fails the digest.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = char(i * 7 >> 5);
    enum TAnswer { Half, Quarter, OtherBytes, Package };
    struct Case {
        const char* name;
        // One entry per expected request, in order. The handler reads the list with at(), so a
        // request too many throws instead of reading past the end, and the count check further
        // down fails as well.
        std::vector<TAnswer> answers;
        const char* error;  // the package is no archive: a good download ends in unpacking
    };
    const Case cases[] = {
        {"broken off half-way, then the package", {Half, Package}, "安装数据解包失败！"},
        {"three failed attempts", {Half, OtherBytes, Quarter}, "下载安装包失败!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case ends with a complete package that has the right digest. If it stayed, the
        // second case would find it cached and never ask the server.
        Platform::DeleteFile(App("pkgs/client.zip"));
        FServer.Serve("/exam/upgrade.ini",
                      Descriptor("client", "client.zip", Md5Of(package), "client", "pkgs"));
        std::atomic<std::size_t> attempt{0};
        FServer.Route("/exam/client.zip", [&](const httplib::Request&, httplib::Response& res) {
            const TAnswer answer = c.answers.at(attempt++);
            // OtherBytes has the full length but the wrong content, so that attempt completes its
            // transfer and fails only at the digest.
            const std::string body = answer == OtherBytes ? std::string(package.size(), 'x') : package;
            // For the 2 MiB package, Half stops after 1 MiB and Quarter after 512 KiB. The length
            // announced below is still that of the whole body, which is how the client can tell
            // that the transfer was cut.
            const std::size_t end = answer == Half      ? body.size() / 2
                                    : answer == Quarter ? body.size() / 4
                                                        : body.size();
            // The provider is called after the handler has returned, so body and end are captured
            // by value. No ETag, Last-Modified or size is given, so nothing lets the next attempt
            // resume, and it starts again from zero.
            res.set_content_provider(
                body.size(), "application/zip",
                [body, end](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset >= end) return false;  // the connection breaks
                    // Sends at most 64 KiB per call, so the client sees the package arrive in
                    // steps, and the minimum keeps the last block from running past the point
                    // where the answer breaks off.
                    return sink.write(body.data() + offset, std::min<std::size_t>(64 << 10, end - offset));
                });
        });
        // The view and the updater are shared by the cases, so both records are emptied here.
        // Otherwise the bar of the second case would seem to fall from 50 back to 10.
        FView.Progress.clear();
        FUpdater.FState.ErrorMsg.clear();
        FUpdater.RunTimer();
        EXPECT_EQ(FUpdater.FState.ErrorMsg, c.error);
        EXPECT_EQ(attempt, c.answers.size());
        const std::vector<int>& shown = FView.Progress;
        // The order checks below would pass trivially on an empty or single-element list, and
        // front() needs at least one element.
        ASSERT_GE(shown.size(), 3u);
        // Sorted and without equal neighbours together mean strictly rising. In the second case
        // the last attempt reaches only a quarter, 10 + 40 / 4 = 20, which must not appear after
        // the higher values of the attempts before it.
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_TRUE(std::adjacent_find(shown.begin(), shown.end()) == shown.end()) << "each value once";
        EXPECT_EQ(shown.front(), 10);
        // Where the first attempt broke off, half of the way from 10 to 50, was
        // shown, and the whole second attempt took the bar beyond it.
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](int v) { return v >= 25 && v <= 30; }));
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](int v) { return v > 40 && v < 50; }));
        // Only a download whose digest matches has to finish the stretch at 50. In the other case
        // the last answer is cut off, so the final value is left open.
        if (c.answers.back() == Package) {
            EXPECT_EQ(shown.back(), 50);
        }
    }
}

// The first download is cut off halfway; the next attempt asks for the rest,
// and the digest is taken over the whole file.
TEST_F(UpdaterTest, CutDownloadResumesAndIsCheckedWhole) {
    OfferLargePackage([this](int hit, httplib::Response& res) {
        // The ETag goes out with both answers. It tells the client that the rest belongs to the
        // same version as the part it already holds, since this descriptor states no size.
        res.set_header("ETag", "\"1\"");
        // The full body is handed over, and the HTTP library cuts out the requested range and
        // answers with partial content.
        if (hit > 0) return res.set_content(FLarge, "application/zip");
        res.set_content_provider(FLarge.size(), "application/zip",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // Half of 3 MiB is 1572864 bytes, exactly 24 blocks of 65536.
                                     // The break therefore falls on a block boundary, and the
                                     // resume offset can be checked to the byte.
                                     return offset < FLarge.size() / 2 && sink.write(FLarge.data() + offset, 65536);
                                 });
    });
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma. The
    // empty first entry shows that the first request had no Range header.
    EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(FLarge.size() / 2) + "-"}));
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both 3 MiB strings.
    EXPECT_TRUE(ReadFileBytes(App("pkgs/client.zip")) == FLarge);
    EXPECT_EQ(SortedEntries(App("pkgs")), std::vector<std::string>{"client.zip"});
}

// Killed while the package arrives (kill -9, a power cut): the next run finds
// no stray temporary files, only a part that it resumes.
TEST_F(UpdaterTest, KilledDownloadIsResumedByTheNextRun) {
    OfferLargePackage([this](int, httplib::Response& res) {
        // Here Last-Modified is the validator in place of an ETag, so the two resume tests cover
        // both ways for a server to name a version.
        res.set_header("Last-Modified", "Mon, 21 Dec 2026 08:00:00 GMT");
        res.set_content(FLarge, "application/zip");
    });
    // An earlier kill's temporary file, as the old downloader left them.
    FRoot.Write("app/pkgs/.client.zip.Xy12Zq", std::string(1000, 'x'));
    // A run that is not killed at this point would finish the package and leave no part, so the
    // test stops here if the kill did not happen.
    ASSERT_TRUE(KilledAt("download.flushed", [&] { FUpdater.PreparePackage(); }));
    // The old temporary file is already gone although the run never finished, so the cleaning
    // happens before the download reaches the kill point. What remains is the part and the data
    // about it.
    EXPECT_EQ(SortedEntries(App("pkgs")), (std::vector<std::string>{".client.zip.part", ".client.zip.part-info"}));

    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_TRUE(ReadFileBytes(App("pkgs/client.zip")) == FLarge);
    EXPECT_EQ(SortedEntries(App("pkgs")), std::vector<std::string>{"client.zip"});
    // (On Windows the killed run was a child with a server of its own.)
    ASSERT_EQ(Ranges().size(), KilledRunsShareTheServer ? 2u : 1u);
    // rfind with position 0 tests for a prefix. The offset behind it depends on how much had been
    // flushed at the kill, so only the form of the header is fixed.
    EXPECT_EQ(Ranges().back().rfind("bytes=", 0), 0u);
}

// A package folder on a small file system of its own.
struct TSmallProgramFolder {
    // Members are built in the order of their declaration, not of this list: Root must come before
    // Disk, which takes its path, and View and Dialog before Updater, which is constructed from
    // them. Changing the declarations changes that order and the reverse one of destruction.
    TSmallProgramFolder(const char* size) : Disk(Root.Path(), size) {
        Server.Serve("/upgrade.ini", Descriptor("client", "client.zip", Md5Of("x"), "client", "pkgs"));
        // ProgramPath has to be set before InitFolders runs. TempDir is set afterwards and lies
        // under Root, outside the small disk, so temporary files do not eat into the space that
        // the tests measure.
        Updater.FSettings.ProgramPath = Disk.Path() + "/AutoUpdate";
        Updater.InitFolders();
        Updater.FSettings.TempDir = Root.Path() + "/";
        // A short delay between attempts, so that tests which run through the retries do not spend
        // their time waiting.
        Updater.FSettings.RetryDelayMs = 20;
        Updater.FLaunch.ServerUrl = Server.Url("/upgrade.ini");
    }
    // The counterpart of App("pkgs") in the other fixture: the folder that dir=pkgs names, next to
    // the program on the small disk.
    std::string Pkgs() const { return Disk.Path() + "/pkgs"; }
    TempDir Root;
    SmallDisk Disk;
    HttpServer Server;
    RecordingView View;
    FakeDialog Dialog;
    TUpdater Updater{View, Dialog};
};

// Free space is checked before the download: for the stated size, else for
// the margin the workstation keeps free; nothing is fetched that cannot fit.
TEST(UpdaterFullDisk, ADownloadThatDoesNotFitIsNotStarted) {
    TSmallProgramFolder f("12m");
    // Whether a small file system can be mounted depends on the machine, so the test is skipped
    // with the reason instead of failing.
    if (!f.Disk.Mounted()) GTEST_SKIP() << f.Disk.WhyNot();
    const std::string package(6 << 20, 'x');
    f.Server.Serve("/client.zip", package);
    f.Server.Serve("/upgrade.ini", Descriptor("client", "client.zip", Md5Of(package), "client", "pkgs") +
                                       "size=" + std::to_string(package.size()) + "\r\n");
    EXPECT_FALSE(f.Updater.PreparePackage());
    // The need is the stated 6 MB plus a margin of 8 MB, 14 in all, against the 11 MB left on the
    // 12 MB disk. The package alone would fit, so this case shows that the margin is counted.
    EXPECT_EQ(f.Updater.FState.ErrorMsg, "下载安装包失败!磁盘空间不足：" + f.Pkgs() + " 需要 14 MB，只剩 11 MB");
    // Without a size the margin alone does not fit on a disk this full.
    f.Server.Serve("/upgrade.ini", Descriptor("client", "client.zip", Md5Of(package), "client", "pkgs"));
    const std::string filler = f.Disk.Path() + "/filler";
    // Without a stated size only the margin of 8 MB is required, and the empty disk with 11 MB
    // free would satisfy it. The 8 MB filler brings that down to 3 MB.
    WriteFileBytes(filler, std::string(8 << 20, 'f'));
    f.Updater.FState.ErrorMsg.clear();
    EXPECT_FALSE(f.Updater.PreparePackage());
    EXPECT_EQ(f.Updater.FState.ErrorMsg, "下载安装包失败!磁盘空间不足：" + f.Pkgs() + " 需要 8 MB，只剩 3 MB");
    EXPECT_EQ(f.Server.Hits("/client.zip"), 0);
    EXPECT_TRUE(SortedEntries(f.Pkgs()).empty());
}

// A server whose body never ends fills no disk: without a stated size the
// download stops short of the margin, the part is dropped, and the next
// run against the true server updates, settings file and all.
TEST(UpdaterFullDisk, AnEndlessBodyLeavesRoomForTheNextRun) {
    TSmallProgramFolder f("24m");
    if (!f.Disk.Mounted()) GTEST_SKIP() << f.Disk.WhyNot();
    f.Server.Route("/client.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("ETag", "\"endless\"");
        // A chunked response announces no length, so the client cannot refuse it beforehand and
        // has to watch the free space while it writes.
        res.set_chunked_content_provider("application/zip", [](std::size_t offset, httplib::DataSink& sink) {
            static const std::string block(1 << 16, 'e');
            // The body does stop at 64 MiB, well beyond the 24 MB disk, so a client that kept
            // reading would fail the test instead of hanging it.
            return offset < (std::size_t(64) << 20) && sink.write(block.data(), block.size());
        });
    });
    EXPECT_FALSE(f.Updater.PreparePackage());
    // The message carries no figures, unlike the one from the check before the download, which is
    // how the two cases can be told apart.
    EXPECT_EQ(f.Updater.FState.ErrorMsg, "下载安装包失败!磁盘空间不足：" + f.Pkgs());
    EXPECT_TRUE(SortedEntries(f.Pkgs()).empty());
    // At least 20 of the 24 MB must be free again, which holds only if the part was really deleted
    // and not just left below the margin.
    EXPECT_GE(Platform::FreeSpace(f.Disk.Path()), std::int64_t(20) << 20);

    // An older updater's part that filled the disk is dropped before anything needs room.
    WriteFileBytes(f.Pkgs() + "/.client.zip.part", std::string(23 << 20, 'e'));
    // One byte is enough, because the descriptor served by the constructor already states the MD5
    // of "x". This replaces the endless route for the same path.
    f.Server.Serve("/client.zip", "x");
    f.Updater.FState.ErrorMsg.clear();
    ASSERT_TRUE(f.Updater.PreparePackage()) << f.Updater.FState.ErrorMsg;
    EXPECT_EQ(ReadFileBytes(f.Pkgs() + "/client.zip"), "x");
    // The settings file lies on the same small disk, so this also shows that there was room to
    // write it.
    EXPECT_EQ(TIniFile(f.Updater.FSettings.CfgFile).ReadString("config", "client"), f.Pkgs());
}

// The partial download cannot even be made (a folder stands in its place):
// the message says why, in the system's words.
TEST_F(UpdaterTest, ADownloadThatCannotBeStoredSaysWhy) {
    OfferPackage("package bytes", Md5Of("package bytes"));
    // Opening a folder for writing fails whatever the user's rights are, so the test also works
    // when it runs as root, where a read-only file would not be an obstacle.
    std::filesystem::create_directories(App("pkgs/.client.zip.part"));
    EXPECT_FALSE(FUpdater.PreparePackage());
#ifdef _WIN32
    ::SetLastError(ERROR_ACCESS_DENIED);
    // Windows words its errors in the language of the system, so the expected text is obtained
    // from the system for the same error code and not written out.
    const std::string cause = Platform::LastErrorText();
#else
    const std::string cause = "Is a directory";
#endif
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "下载安装包失败!无法保存安装包 " + Shown(App("pkgs/client.zip")) + "：系统错误：" + cause);
}

TEST_F(UpdaterTest, SilentServerShowsThatTheWindowWaits) {
    FServer.Serve("/exam/upgrade.ini", Descriptor("client", "client.zip", Md5Of("x"), "client", "pkgs"));
    FServer.Stall("/exam/client.zip");
    FUpdater.Http().SetLimits({1000, 100, 300, 50});
    EXPECT_FALSE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "下载安装包失败!");
    // Each of the three attempts waits, and the text comes back after it.
    const std::vector<std::string>& events = FView.Events;
    // Three attempts with a waiting text and its replacement give at least six events. There may
    // be more if an attempt reports waiting more than once.
    ASSERT_GE(events.size(), 6u);
    // An even count keeps events[i + 1] inside the list in the loop below.
    ASSERT_EQ(events.size() % 2, 0u);
    for (std::size_t i = 0; i < events.size(); i += 2) {
        EXPECT_EQ(events[i], "text:正在等待监考机响应…");
        EXPECT_EQ(events[i + 1], "text:正在下载最新版本...");
    }
}

TEST_F(UpdaterTest, PackageFolderThatCannotBeCreated) {
    OfferPackage("x", Md5Of("x"));
    // A link into nowhere stands where the folder would be.
    if (!LinksCanBeMade(FRoot)) GTEST_SKIP() << NoLinksHere;
    // A dangling link looks absent to a check that follows it, yet its name is taken, so creating
    // the folder fails with "File exists".
    fs::create_symlink(FRoot / "missing/pkgs", App("pkgs"));
    EXPECT_FALSE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "下载安装包失败!无法创建文件夹 " + App("pkgs") + "：系统错误：File exists");
    EXPECT_EQ(FServer.Hits("/exam/client.zip"), 0);
}

TEST_F(UpdaterTest, PackageNameIsEscapedInTheUrl) {
    // An unescaped # would cut the URL off as a fragment, and a space is not allowed in a request
    // line. The server decodes the path, so the package is registered below under its plain name.
    std::string zip = "考试 #1.zip";
    FServer.Serve("/exam/upgrade.ini", Descriptor("client", zip, Md5Of("x"), "client", "pkgs"));
    FServer.Serve("/exam/考试 #1.zip", "x");
    ASSERT_TRUE(FUpdater.PreparePackage());
    EXPECT_EQ(ReadFileBytes(App("pkgs/" + zip)), "x");
}

// A room that starts at once finds the proctor machine busy: the descriptor
// is asked for three times, and only an address where nothing answers at
// all sends the next start to the settings dialog.
TEST_F(UpdaterTest, DescriptorIsAskedThriceAndOnlyASilentAddressMarksTheRun) {
    FServer.Redirect("/exam/moved.ini", "/exam/upgrade.ini");
    FServer.Serve("/exam/upgrade.ini", Descriptor("client", "client.zip", Md5Of("x"), "client", "pkgs"));
    FServer.Stall("/exam/stall.ini", 1000);
    FUpdater.Http().SetLimits({1000, 1024, 300, 3000});
    struct Case {
        const char* name;
        std::string url;
        // The value expected in the settings after the run, kept as text because it is compared
        // with what the file holds.
        const char* runError;
    } cases[] = {
        {"missing", FServer.Url("/exam/none.ini"), "0"},
        {"redirected", FServer.Url("/exam/moved.ini"), "0"},
        {"answers too late", FServer.Url("/exam/stall.ini"), "0"},
        {"nothing listens", "http://127.0.0.1:" + std::to_string(FreePort()) + "/exam/upgrade.ini", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written anew for each case, so a runError=1 from one address cannot be
        // mistaken for the result of the next. The ip line shows that other keys survive.
        FRoot.Write("app/AutoUpdateCfg.ini", "[server]\nip=1.2.3.4\nrunError=0\n");
        FUpdater.FLaunch.ServerUrl = c.url;
        FUpdater.FState.ErrorMsg.clear();
        FView.Events.clear();
        // The server's list of requests grows over the whole test, so each case is judged by the
        // difference.
        const std::size_t before = FServer.Requests().size();
        EXPECT_FALSE(FUpdater.PreparePackage());
        EXPECT_EQ(FUpdater.FState.ErrorMsg, "获取服务器版本失败!");
        EXPECT_EQ(FView.Events, std::vector<std::string>{"text:获取服务器版本失败!"});
        EXPECT_EQ(Settings("server", "runError"), c.runError);
        EXPECT_EQ(Settings("server", "ip"), "1.2.3.4");
        // Requests to the address where nothing listens never reach this server, hence 0. The
        // other addresses are asked three times, even the one that answers with a redirect.
        EXPECT_EQ(FServer.Requests().size() - before, c.runError[0] == '1' ? 0u : 3u);
        EXPECT_TRUE(SortedEntries(FRoot / "tmp").empty());
    }
    // The redirect's target was never asked for, so a descriptor address that redirects counts as
    // a failure and is not followed.
    EXPECT_EQ(FServer.Hits("/exam/upgrade.ini"), 0);
}

TEST_F(UpdaterTest, ABusyProctorMachineIsAskedAgain) {
    std::atomic<int> asked{0};
    const std::string descriptor = Descriptor("client", "client.zip", Md5Of("x"), "client", "pkgs");
    FServer.Route("/exam/upgrade.ini", [&](const httplib::Request&, httplib::Response& res) {
        // The comma expression ends in void so that it can be returned from a lambda without a
        // result. Only the first request gets the 503; the counter is atomic because it is changed
        // on a server thread and read by the test.
        if (asked++ == 0) return res.set_content("busy", "text/plain"), void(res.status = 503);
        res.set_content(descriptor, "text/plain");
    });
    FServer.Serve("/exam/client.zip", "x");
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(Settings("server", "runError"), "<none>");
}

// Whatever the server sends, the package on disk never grows past its
// stated size, or without one past the cap; a body that overran is no part
// to resume from.
TEST_F(UpdaterTest, ThePackageDownloadIsBounded) {
    // 3 MiB is more than both bounds used below, the stated 1 MiB (1048576 bytes) and the cap of 2
    // MB, so both kinds of limit are overrun by the same body.
    const std::string package(3 << 20, 'p');
    const std::string md5 = Md5Of(package);
    auto withSize = [&](std::int64_t size) {
        return Descriptor("client", "client.zip", md5, "client", "pkgs") + "size=" + std::to_string(size) + "\r\n";
    };
    struct Case {
        const char* name;
        std::string descriptor;
        std::string cfg;
        // With a length announced, the excess is known from the headers. Without one, it shows
        // only as the bytes arrive, and the outcome has to be the same.
        bool statesLength;  // else chunked: the bound holds during the transfer
        std::string message;
    } cases[] = {
        {"more than the stated size", withSize(1 << 20), "", true,
         "下载安装包失败!服务器发送的数据超过了安装包的大小 1048576 字节"},
        {"more than the stated size, unannounced", withSize(1 << 20), "", false,
         "下载安装包失败!服务器发送的数据超过了安装包的大小 1048576 字节"},
        {"no size, past the cap", Descriptor("client", "client.zip", md5, "client", "pkgs"),
         "[server]\nmaxpackagemb=2\n", true,
         "下载安装包失败!服务器发送的数据超过了安装包的上限 2 MB（AutoUpdateCfg.ini 中 [server] 的 maxpackagemb）"},
        {"no size, past the cap, unannounced", Descriptor("client", "client.zip", md5, "client", "pkgs"),
         "[server]\nmaxpackagemb=2\n", false,
         "下载安装包失败!服务器发送的数据超过了安装包的上限 2 MB（AutoUpdateCfg.ini 中 [server] 的 maxpackagemb）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.statesLength) {
            FServer.Serve("/exam/client.zip", package);
        } else {
            FServer.Route("/exam/client.zip", [&package](const httplib::Request&, httplib::Response& res) {
                // The ETag would make a cut body resumable. The empty folder at the end shows that
                // a part which overran its bound is dropped all the same.
                res.set_header("ETag", "\"p\"");
                res.set_chunked_content_provider("application/zip",
                                                 [&package](std::size_t offset, httplib::DataSink& sink) {
                                                     // 3 MiB is exactly 48 blocks of 65536 bytes, so the
                                                     // last write ends at the end of the package. Another
                                                     // package size would need a shorter last block.
                                                     return offset < package.size() &&
                                                            sink.write(package.data() + offset, 65536);
                                                 });
            });
        }
        // Replaces the whole file, so neither the cap nor a remembered package folder is carried
        // over from the case before.
        FRoot.Write("app/AutoUpdateCfg.ini", c.cfg);
        FServer.Serve("/exam/upgrade.ini", c.descriptor);
        const int before = FServer.Hits("/exam/client.zip");
        FUpdater.FState.ErrorMsg.clear();
        EXPECT_FALSE(FUpdater.PreparePackage());
        EXPECT_EQ(FUpdater.FState.ErrorMsg, c.message);
        // An overrun is treated like any other failed attempt: the package is asked for three
        // times before the error stands.
        EXPECT_EQ(FServer.Hits("/exam/client.zip") - before, 3);
        EXPECT_TRUE(SortedEntries(App("pkgs")).empty());
    }
}

// With its size and MD5 stated, a cut package goes on from where it broke
// off although the server names no version of it: the digest decides.
TEST_F(UpdaterTest, CutDownloadOfAStatedSizeResumesWithoutAValidator) {
    OfferLargePackage([this](int hit, httplib::Response& res) {
        if (hit > 0) return res.set_content(FLarge, "application/zip");  // the server cuts the range
        res.set_content_provider(FLarge.size(), "application/zip",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return offset < FLarge.size() / 2 && sink.write(FLarge.data() + offset, 65536);
                                 });
    });
    // This must follow OfferLargePackage, which fills FLarge and serves a descriptor without a
    // size. That descriptor is replaced here by one that states it.
    FServer.Serve("/exam/upgrade.ini", Descriptor("client", "client.zip", Md5Of(FLarge), "client", "pkgs") +
                                           "size=" + std::to_string(FLarge.size()) + "\r\n");
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    // Stops the test before Ranges()[1] is read from a list that is too short.
    ASSERT_EQ(Ranges().size(), 2u);
    EXPECT_EQ(Ranges()[1], "bytes=" + std::to_string(FLarge.size() / 2) + "-");
    EXPECT_TRUE(ReadFileBytes(App("pkgs/client.zip")) == FLarge);
    EXPECT_EQ(SortedEntries(App("pkgs")), std::vector<std::string>{"client.zip"});
}

TEST_F(UpdaterTest, InvalidDescriptorsChangeNothing) {
    const std::string md5 = Md5Of("x");
    // The expected messages are put together from the key at fault and a shared ending, so a case
    // checks both that the right key was blamed and why.
    const std::string singleName = "应为单个文件夹或文件名，不能含路径或特殊字符";
    const std::string exeInside = "exe 应为安装文件夹内的相对路径";
    const std::string reserved =
        " 不能是更新程序自己的文件名（以 AutoUpdate 开头、以点开头或形如 ABCDEF~1 的名字都留给更新程序）";
    // Apart from its one fault a case is mostly a valid descriptor, so a check that is dropped
    // shows up as a different message or none. The long names sit one byte above their limits: the
    // 244 bytes allowed for zip plus the 11 of the leading dot and ".part-info" make 255, the
    // usual limit for a file name. "Binary" needs an explicit length because it begins with a zero
    // byte.
    struct Case {
        const char* name;
        std::string text;
        std::string fault;  // after "服务器Ini文本错误！"
    } cases[] = {
        {"NoDir", "[settings]\nname=client\nzip=c.zip\nmd5=" + md5 + "\nexe=client\n", "缺少 dir"},
        {"EmptyMd5", Descriptor("client", "c.zip", "", "client", "pkgs"), "缺少 md5"},
        {"EmptyExe", Descriptor("client", "c.zip", md5, "", "pkgs"), "缺少 exe"},
        {"Md5TooShort", Descriptor("client", "c.zip", md5.substr(1), "client", "pkgs"), "md5 应为32位十六进制数字"},
        {"Md5NotHex", Descriptor("client", "c.zip", "g" + md5.substr(1), "client", "pkgs"),
         "md5 应为32位十六进制数字"},
        {"ZipUpwards", Descriptor("client", "..\\x.zip", md5, "client", "pkgs"), "zip " + singleName},
        {"ZipInSubfolder", Descriptor("client", "sub/c.zip", md5, "client", "pkgs"), "zip " + singleName},
        {"NameFromRoot", Descriptor("\\client", "c.zip", md5, "client", "pkgs"), "name " + singleName},
        {"NameIsDot", Descriptor(".", "c.zip", md5, "client", "pkgs"), "name " + singleName},
        {"NameWithDrive", Descriptor("C:client", "c.zip", md5, "client", "pkgs"), "name " + singleName},
        {"NameWithWildcard", Descriptor("cli*", "c.zip", md5, "client", "pkgs"), "name " + singleName},
        {"NameWithTrailingDot", Descriptor("client.", "c.zip", md5, "client", "pkgs"), "name " + singleName},
        {"NameWithControlByte", Descriptor("cli\x01nt", "c.zip", md5, "client", "pkgs"), "name " + singleName},
        {"DirAbsolute", Descriptor("client", "c.zip", md5, "client", "/tmp/pkgs"), "dir " + singleName},
        {"DirInnerDotDot", Descriptor("client", "c.zip", md5, "client", "a/../../pkgs"), "dir " + singleName},
        // Emptying the installation would delete the package folder with it.
        {"DirIsName", Descriptor("client", "c.zip", md5, "client", "CLIENT"), "dir 不能与 name 相同"},
        {"ExeUpwards", Descriptor("client", "c.zip", md5, "../../bin/sh", "pkgs"), exeInside},
        {"ExeAbsolute", Descriptor("client", "c.zip", md5, "/bin/sh", "pkgs"), exeInside},
        {"ExeFromUncShare", Descriptor("client", "c.zip", md5, "\\\\host\\share\\x", "pkgs"), exeInside},
        {"ExeWithWildcard", Descriptor("client", "c.zip", md5, "bin/c?", "pkgs"), exeInside},
        {"OtherSection", "[setting]\nname=client\nzip=c.zip\nmd5=" + md5 + "\nexe=client\ndir=pkgs\n",
         "缺少 name"},
        {"Empty", "", "缺少 name"},
        {"Binary", std::string("\0\xff\x01[settings]\n", 15), "无法识别的文字编码"},
        // The program folder's own files, and what the updater makes there,
        // in any letter case: installing or caching there would delete them.
        {"NameIsTheProgram", Descriptor("AutoUpdate", "c.zip", md5, "client", "pkgs"), "name" + reserved},
        {"NameIsTheSettings", Descriptor("autoupdatecfg.ini", "c.zip", md5, "client", "pkgs"), "name" + reserved},
        {"NameIsTheKeyCopy", Descriptor("AUTOUPDATEKEY.INI", "c.zip", md5, "client", "pkgs"), "name" + reserved},
        {"NameIsTheLock", Descriptor("RunTarnwhistOnlyOnce.lock", "c.zip", md5, "client", "pkgs"), "name" + reserved},
        {"DirIsTheSharer", Descriptor("client", "c.zip", md5, "client", "AutoUpdateShare"), "dir" + reserved},
        {"NameIsAStagingFolder", Descriptor(".client.new-12-1", "c.zip", md5, "client", "pkgs"), "name" + reserved},
        {"DirIsATrashFolder", Descriptor("client", "c.zip", md5, "client", ".pkgs.trash-3-4"), "dir" + reserved},
        {"DirIsAShortAlias", Descriptor("client", "c.zip", md5, "client", "AUTOUP~1.INI"), "dir" + reserved},
        // Installing would replace another package's cache; caching would
        // fill another installation.
        {"NameIsAnotherCache", Descriptor("cache", "c.zip", md5, "client", "pkgs"),
         "name 已是程序文件夹中另一安装包的文件夹：" + App("cache")},
        {"DirIsAnotherInstallation", Descriptor("client", "c.zip", md5, "client", "Old"),
         "dir 已是程序文件夹中另一安装包的文件夹：" + App("old")},
        // Its staging sibling ".<name>.new-<pid>-<n>" would not fit a file name.
        {"NameTooLongForItsSiblings", Descriptor(std::string(227, 'n'), "c.zip", md5, "client", "pkgs"),
         "name 太长：最多 226 字节"},
        {"ZipTooLongForItsPart", Descriptor("client", std::string(241, 'z') + ".zip", md5, "client", "pkgs"),
         "zip 太长：最多 244 字节"},
        {"SizeNotANumber", Descriptor("client", "c.zip", md5, "client", "pkgs") + "size=1e6\r\n",
         "size 应为安装包的字节数（十进制整数）"},
        {"SizeNegative", Descriptor("client", "c.zip", md5, "client", "pkgs") + "size=-1\r\n",
         "size 应为安装包的字节数（十进制整数）"},
        // A descriptor is a handful of lines.
        {"TooBig", Descriptor("client", "c.zip", md5, "client", "pkgs") + std::string(64 * 1024, ';'),
         "文件大于 64 KiB，不是升级描述文件"},
    };
    // These stand for an existing cache and an existing installation. Both must outlive the whole
    // list of bad descriptors, as the last two checks confirm.
    FRoot.Write("app/pkgs/c.zip", "x");
    FRoot.Write("app/client/old.txt", "x");
    // In [config] a key is an installation and its value the package folder. So name=cache
    // collides with the value of other, and dir=Old with the key old, whatever the letter case.
    const std::string cfg = "[server]\nip=1.2.3.4\nrunError=0\n[config]\nother=" + App("cache") + "\nold=" +
                            App("oldpkgs") + "\nclient=" + App("pkgs") + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FRoot.Write("app/AutoUpdateCfg.ini", cfg);
        FServer.Serve("/exam/upgrade.ini", c.text);
        FUpdater.FState.ErrorMsg.clear();
        EXPECT_FALSE(FUpdater.PreparePackage());
        EXPECT_EQ(FUpdater.FState.ErrorMsg, "服务器Ini文本错误！" + c.fault);
        // Compared as whole text, so even a rewrite that kept the values but changed the layout
        // would be noticed.
        EXPECT_EQ(ReadFileBytes(FUpdater.FSettings.CfgFile), cfg);
        EXPECT_TRUE(SortedEntries(FRoot / "tmp").empty());
    }
    // One request per case: a descriptor that arrives but is invalid is not asked for again, and
    // no package is requested for it.
    EXPECT_EQ(FServer.Requests().size(), std::size(cases));
    EXPECT_TRUE(Platform::FileExists(App("pkgs/c.zip")));
    EXPECT_TRUE(Platform::FileExists(App("client/old.txt")));
}

// Descriptors as Notepad and Chinese Windows tools write them.
TEST_F(UpdaterTest, DescriptorsInEveryEncodingProctorMachinesWrite) {
    const std::string md5 = Md5Of("x");
    const std::string lf = "[settings]\nname=考试客户端\nzip=考试.zip\nmd5=" + md5 + "\nexe=client\ndir=pkgs\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Converts UTF-8 to UTF-16 by way of a file system path and writes the two bytes of each unit
    // by hand, after the byte order mark. The letter n (0x6E) becomes 6E 00 in little-endian and
    // 00 6E in big-endian order, whatever the machine's own order is.
    auto utf16 = [](const std::string& utf8, bool bigEndian) {
        std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        std::u16string wide = std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).u16string();
        for (char16_t ch : wide) {
            char hi = char(ch >> 8), lo = char(ch & 0xFF);
            out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
        }
        return out;
    };
    // GBK (CP936) bytes of 考试客户端 and 考试.zip.
    const std::string gbkName = "\xBF\xBC\xCA\xD4\xBF\xCD\xBB\xA7\xB6\xCB", gbkZip = "\xBF\xBC\xCA\xD4.zip";
    const std::string gbk = "[settings]\r\nname=" + gbkName + "\r\nzip=" + gbkZip + "\r\nmd5=" + md5 +
                            "\r\nexe=client\r\ndir=pkgs\r\n";
    // The invalid cases mark the limits of the detection. One stray byte makes the UTF-16 length
    // odd; a UTF-8 mark rules out falling back to GBK for bytes that are not UTF-8; and 0xFF is
    // valid in neither encoding.
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"Utf8Lf", lf, true},
        {"Utf8CrLf", crlf, true},
        {"Utf8BomCrLf", "\xEF\xBB\xBF" + crlf, true},
        {"Utf16LeBom", utf16(crlf, false), true},
        {"Utf16BeBom", utf16(lf, true), true},
        {"Gbk", gbk, true},
        {"Utf16OddLength", utf16(lf, false) + "x", false},
        {"Utf8BomThenGbk", "\xEF\xBB\xBF" + gbk, false},
        {"NeitherUtf8NorGbk", "[settings]\nname=\xFF\xFF\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FServer.Serve("/exam/upgrade.ini", c.bytes);
        // Cleared so that the names left by an earlier valid case cannot satisfy the checks of
        // this one.
        FUpdater.FState.VersionInfo = {};
        FUpdater.FState.ErrorMsg.clear();
        // Calls the descriptor step alone, so no package is needed for these cases.
        EXPECT_EQ(FUpdater.FetchServerDescriptor(), c.valid) << FUpdater.FState.ErrorMsg;
        if (c.valid) {
            EXPECT_EQ(FUpdater.FState.VersionInfo.name, "考试客户端");
            EXPECT_EQ(FUpdater.FState.VersionInfo.zip, "考试.zip");
            EXPECT_EQ(FUpdater.FState.VersionInfo.dir, "pkgs");
        } else {
            EXPECT_EQ(FUpdater.FState.ErrorMsg, "服务器Ini文本错误！无法识别的文字编码");
        }
    }
    // The package of a GBK descriptor lands under its Chinese name, not its raw bytes.
    FServer.Serve("/exam/upgrade.ini", gbk);
    FServer.Serve("/exam/考试.zip", "x");
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(ReadFileBytes(App("pkgs/考试.zip")), "x");
}

TEST_F(UpdaterTest, PackageRequestCarriesTheDescriptorsCookie) {
    FServer.Route("/exam/upgrade.ini", [&](const httplib::Request&, httplib::Response& res) {
        // The cookie's path covers /exam/client.zip, so the client has to send it there. Only the
        // name and value go back, without the Path attribute.
        res.set_header("Set-Cookie", "ticket=42; Path=/exam");
        res.set_content(Descriptor("client", "client.zip", Md5Of("x"), "client", "pkgs"), "text/plain");
    });
    FServer.Serve("/exam/client.zip", "x");
    ASSERT_TRUE(FUpdater.PreparePackage());
    auto requests = FServer.Requests();
    // Besides counting the requests, this guards the index below: entry 0 is the descriptor and
    // entry 1 the package.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Path, "/exam/client.zip");
    EXPECT_EQ(requests[1].Cookie, "ticket=42");
}

TEST_F(UpdaterTest, RememberedPackageFolderAtAShareRootIsUsed) {
#ifdef _WIN32
    GTEST_SKIP() << "no share to stand for \\\\host\\share here (on Linux a \"//\" path is one)";
#endif
    // "//host/share/pkgs" has the drive part "//host/share"; on Linux it is
    // also a real path, so the folder can exist.
    Platform::CreateDir(FRoot / "pkgs");
    // If the root were /tmp/t, this would give //tmp/t/pkgs, with //tmp/t in the part of the share
    // and pkgs directly below it. Linux treats the doubled slash as a single one, so the folder
    // created above is found.
    std::string share = "/" + FRoot.Path() + "/pkgs";
    ASSERT_EQ(share.rfind("//", 0), 0u);
    std::string cfg = "[config]\nclient=" + share + "\n";
    FRoot.Write("app/AutoUpdateCfg.ini", cfg);
    OfferPackage("x", Md5Of("x"));
    ASSERT_TRUE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.PackageDir, share);
    EXPECT_EQ(ReadFileBytes(FRoot / "pkgs/client.zip"), "x");
    // A remembered folder that is accepted stays as it is written: the settings file is not
    // touched.
    EXPECT_EQ(ReadFileBytes(FUpdater.FSettings.CfgFile), cfg);
}

TEST_F(UpdaterTest, RememberedPackageFolderElsewhereIsReplaced) {
    // Filled in directly, in the order name, zip, md5, exe, dir, so the choice of folder is tested
    // without a server. The digest plays no part in it and stays empty.
    FUpdater.FState.VersionInfo = {"client", "client.zip", "", "client", "pkgs"};
    const std::string cfgFile = FUpdater.FSettings.CfgFile;
    Platform::CreateDir(FRoot / "other");
    Platform::CreateDir(FRoot / "other/pkgs");
    std::string share = "/" + FRoot.Path();
    struct Case {
        const char* name;
        std::string value;
        bool accepted;
    } cases[] = {
        {"ShareRoot", share + "/other/pkgs", false},  // below the share root
        {"NotThere", "//host/share/pkgs", false},
        {"Relative", "pkgs", false},
        {"Empty", "", false},
        {"ShareRootOtherCase", share + "/OTHER/PKGS", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FRoot.Write("app/AutoUpdateCfg.ini", "[config]\nclient=" + c.value + "\n");
        // An empty result means that the remembered value is not usable. ChoosePackageDir then
        // falls back to the folder beside the program and writes that into the settings, replacing
        // the old value.
        EXPECT_EQ(FUpdater.ReadConfiguredPackageDir(cfgFile), "");
        FUpdater.ChoosePackageDir();
        EXPECT_EQ(FUpdater.FState.PackageDir, App("pkgs"));
        EXPECT_EQ(Settings("config", "client"), App("pkgs"));
    }
    // Letter case does not matter for the comparison, the folder must exist.
#ifndef _WIN32  // a "//" path is a share root only on Linux
    Platform::CreateDir(FRoot / "PKGS");
    FRoot.Write("app/AutoUpdateCfg.ini", "[config]\nclient=" + share + "/PKGS\n");
    EXPECT_EQ(FUpdater.ReadConfiguredPackageDir(cfgFile), share + "/PKGS");
#endif
}

TEST_F(UpdaterTest, UnwritableSettingsLeaveTheErrorTextAndGoOn) {
    OfferPackage("x", Md5Of("x"));
    // A folder in place of the file makes writing fail on any platform, regardless of the user's
    // rights.
    Platform::CreateDir(FUpdater.FSettings.CfgFile);  // the settings file cannot be written
    ASSERT_TRUE(FUpdater.PreparePackage());
    // Only the beginning is compared, because the text behind the colon comes from the system. The
    // error remains readable although PreparePackage succeeded.
    EXPECT_EQ(FUpdater.FState.ErrorMsg.rfind("无法写入文件 " + FUpdater.FSettings.CfgFile + "：", 0), 0u)
        << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(ReadFileBytes(App("pkgs/client.zip")), "x");
}

TEST_F(UpdaterTest, FailureDisplayFollowsAFailedStep) {
    FServer.Serve("/exam/upgrade.ini", Descriptor("client", "c.zip", "", "client", "pkgs"));
    // RunTimer runs the whole sequence and not just the preparation. The error is shown twice,
    // first as the status text by the step that failed and then by the failure display, which has
    // to come last.
    FUpdater.RunTimer();
    EXPECT_EQ(FView.Events, (std::vector<std::string>{"progress:10", "text:正在下载最新版本...",
                                                      "phase:download", "text:服务器Ini文本错误！缺少 md5",
                                                      "failure:服务器Ini文本错误！缺少 md5"}));
}

// A settings file that cannot be written (a full disk, a folder in its
// place) is no reason to stop: the update goes on to the client.
TEST_F(UpdaterTest, UnwritableSettingsNeverStopAnUpdate) {
    OfferPackage("x", Md5Of("x"));
    // Stands in for unpacking, since the one-byte package is no archive. It puts a real program
    // under the name that the descriptor gives as exe, so that the start at the end of the update
    // can succeed.
    FUpdater.FExtractor = [](const std::string&, const std::string& dest, const std::function<void(int)>&) {
        fs::copy_file(TEST_CLIENT_PATH, dest + "/client");
        return 1;
    };
    Platform::CreateDir(FUpdater.FSettings.CfgFile);
    EXPECT_FALSE(FUpdater.WriteRunError(true));
    FUpdater.RunTimer();
    EXPECT_EQ(FView.Events.back(), "end") << FUpdater.FState.ErrorMsg;
    // The client runs as a process of its own and writes this file some time after RunTimer
    // returns. The loop waits for at most 500 times 10 ms, about five seconds, and leaves a
    // missing file to the check below.
    for (int i = 0; i < 500 && !Platform::FileExists(App("client/args.txt")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadFileBytes(App("client/args.txt")), "-n\n127.0.0.1:3398\n");
}

TEST_F(UpdaterTest, WriteRunErrorSetsAndClearsTheFlag) {
    FRoot.Write("app/AutoUpdateCfg.ini", "[server]\nip=h\n");
    FUpdater.WriteRunError(true);
    // The key is added at the end of its section when it is absent, and the second call changes
    // that line in place. The whole text is compared to show that ip stays and no second runError
    // line appears.
    EXPECT_EQ(ReadFileBytes(FUpdater.FSettings.CfgFile), "[server]\nip=h\nrunError=1\n");
    FUpdater.WriteRunError(false);
    EXPECT_EQ(ReadFileBytes(FUpdater.FSettings.CfgFile), "[server]\nip=h\nrunError=0\n");
}

}  // namespace
