#include "Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
#include "SmallDisk.h"
#include "TempDir.h"
#include "UpdaterFixture.h"

namespace {

namespace fs = std::filesystem;

std::string Md5Of(std::string_view data) {
    TMd5Context ctx;
    TMd5::MD5Init(ctx);
    TMd5::MD5Update(ctx, data.data(), data.size());
    return TMd5::DigestToHex(TMd5::MD5Final(ctx));
}

std::string Descriptor(const std::string& name, const std::string& zip, const std::string& md5,
                       const std::string& exe, const std::string& dir) {
    return "[settings]\r\nname=" + name + "\r\nzip=" + zip + "\r\nmd5=" + md5 + "\r\nexe=" + exe +
           "\r\ndir=" + dir + "\r\n";
}

// The updater against a server that offers the descriptor at /exam/upgrade.ini.
class UpdaterTest : public ServedUpdaterFixture {
protected:
    UpdaterTest() { FUpdater.Http().SetStallTimeout(1); }

    void OfferPackage(const std::string& body, const std::string& md5) {
        FServer.Serve("/exam/upgrade.ini", Descriptor("client", "client.zip", md5, "client", "pkgs"));
        FServer.Serve("/exam/client.zip", body);
    }
    // 3 MiB that do not compress behind their descriptor; answer makes the
    // response to the hit-th package request (from 0); every Range is kept.
    void OfferLargePackage(std::function<void(int hit, httplib::Response&)> answer) {
        FLarge.assign(3 << 20, '\0');
        std::uint32_t x = 3;
        for (char& c : FLarge) c = char((x = x * 1103515245 + 12345) >> 24);
        FServer.Serve("/exam/upgrade.ini", Descriptor("client", "client.zip", Md5Of(FLarge), "client", "pkgs"));
        FServer.Route("/exam/client.zip", [this, answer](const httplib::Request& req, httplib::Response& res) {
            int hit;
            {
                std::lock_guard lock(FRangesMutex);
                hit = int(FRanges.size());
                FRanges.push_back(req.get_header_value("Range"));
            }
            answer(hit, res);
        });
    }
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
    FRoot.Write("app/pkgs/client.zip", "package bytes");
    ASSERT_TRUE(FUpdater.PreparePackage());
    EXPECT_EQ(FServer.Hits("/exam/client.zip"), 0);
    EXPECT_EQ(FUpdater.FState.PackageDir, App("pkgs"));
    EXPECT_EQ(FUpdater.FState.PackageFile, App("pkgs/client.zip"));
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
    for (char& c : md5) c = char(std::toupper(static_cast<unsigned char>(c)));
    OfferPackage("package bytes", md5);
    FRoot.Write("app/pkgs/client.zip", "package bytes");
    ASSERT_TRUE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.VersionInfo.md5, Md5Of("package bytes"));
    EXPECT_EQ(FServer.Hits("/exam/client.zip"), 0);
}

TEST_F(UpdaterTest, PackageThatNeverMatchesFailsAfterThreeDownloads) {
    OfferPackage("the server's bytes", Md5Of("other bytes"));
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
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = char(i * 7 >> 5);
    enum TAnswer { Half, Quarter, OtherBytes, Package };
    struct Case {
        const char* name;
        std::vector<TAnswer> answers;
        const char* error;  // the package is no archive: a good download ends in unpacking
    };
    const Case cases[] = {
        {"broken off half-way, then the package", {Half, Package}, "安装数据解包失败！"},
        {"three failed attempts", {Half, OtherBytes, Quarter}, "下载安装包失败!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::DeleteFile(App("pkgs/client.zip"));
        FServer.Serve("/exam/upgrade.ini",
                      Descriptor("client", "client.zip", Md5Of(package), "client", "pkgs"));
        std::atomic<std::size_t> attempt{0};
        FServer.Route("/exam/client.zip", [&](const httplib::Request&, httplib::Response& res) {
            const TAnswer answer = c.answers.at(attempt++);
            const std::string body = answer == OtherBytes ? std::string(package.size(), 'x') : package;
            const std::size_t end = answer == Half      ? body.size() / 2
                                    : answer == Quarter ? body.size() / 4
                                                        : body.size();
            res.set_content_provider(
                body.size(), "application/zip",
                [body, end](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset >= end) return false;  // the connection breaks
                    return sink.write(body.data() + offset, std::min<std::size_t>(64 << 10, end - offset));
                });
        });
        FView.Progress.clear();
        FUpdater.FState.ErrorMsg.clear();
        FUpdater.RunTimer();
        EXPECT_EQ(FUpdater.FState.ErrorMsg, c.error);
        EXPECT_EQ(attempt, c.answers.size());
        const std::vector<int>& shown = FView.Progress;
        ASSERT_GE(shown.size(), 3u);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_TRUE(std::adjacent_find(shown.begin(), shown.end()) == shown.end()) << "each value once";
        EXPECT_EQ(shown.front(), 10);
        // Where the first attempt broke off, half of the way from 10 to 50, was
        // shown, and the whole second attempt took the bar beyond it.
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](int v) { return v >= 25 && v <= 30; }));
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](int v) { return v > 40 && v < 50; }));
        if (c.answers.back() == Package) {
            EXPECT_EQ(shown.back(), 50);
        }
    }
}

// The first download is cut off halfway; the next attempt asks for the rest,
// and the digest is taken over the whole file.
TEST_F(UpdaterTest, CutDownloadResumesAndIsCheckedWhole) {
    OfferLargePackage([this](int hit, httplib::Response& res) {
        res.set_header("ETag", "\"1\"");
        if (hit > 0) return res.set_content(FLarge, "application/zip");
        res.set_content_provider(FLarge.size(), "application/zip",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return offset < FLarge.size() / 2 && sink.write(FLarge.data() + offset, 65536);
                                 });
    });
    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(FLarge.size() / 2) + "-"}));
    EXPECT_TRUE(ReadFileBytes(App("pkgs/client.zip")) == FLarge);
    EXPECT_EQ(SortedEntries(App("pkgs")), std::vector<std::string>{"client.zip"});
}

// Killed while the package arrives (kill -9, a power cut): the next run finds
// no stray temporary files, only a part that it resumes.
TEST_F(UpdaterTest, KilledDownloadIsResumedByTheNextRun) {
    OfferLargePackage([this](int, httplib::Response& res) {
        res.set_header("Last-Modified", "Mon, 21 Dec 2026 08:00:00 GMT");
        res.set_content(FLarge, "application/zip");
    });
    // An earlier kill's temporary file, as the old downloader left them.
    FRoot.Write("app/pkgs/.client.zip.Xy12Zq", std::string(1000, 'x'));
    ASSERT_TRUE(KilledAt("download.flushed", [&] { FUpdater.PreparePackage(); }));
    EXPECT_EQ(SortedEntries(App("pkgs")), (std::vector<std::string>{".client.zip.part", ".client.zip.part-info"}));

    ASSERT_TRUE(FUpdater.PreparePackage()) << FUpdater.FState.ErrorMsg;
    EXPECT_TRUE(ReadFileBytes(App("pkgs/client.zip")) == FLarge);
    EXPECT_EQ(SortedEntries(App("pkgs")), std::vector<std::string>{"client.zip"});
    ASSERT_EQ(Ranges().size(), 2u);
    EXPECT_EQ(Ranges()[1].rfind("bytes=", 0), 0u);
}

TEST(UpdaterFullDisk, ADownloadThatDoesNotFitSaysTheDiskIsFull) {
    TempDir root;
    SmallDisk disk(root.Path(), "1m");
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    HttpServer server;
    server.Serve("/upgrade.ini", Descriptor("client", "client.zip", Md5Of("x"), "client", "pkgs"));
    server.Serve("/client.zip", std::string(2 << 20, 'x'));
    RecordingView view;
    FakeDialog dialog;
    TUpdater updater(view, dialog);
    updater.FSettings.ProgramPath = disk.Path() + "/AutoUpdate";
    updater.InitFolders();
    updater.FSettings.TempDir = root.Path() + "/";
    updater.FLaunch.ServerUrl = server.Url("/upgrade.ini");
    EXPECT_FALSE(updater.PreparePackage());
    EXPECT_EQ(updater.FState.ErrorMsg, "下载安装包失败!无法保存安装包 " + disk.Path() + "/pkgs/client.zip：磁盘空间不足");
    EXPECT_TRUE(SortedEntries(disk.Path() + "/pkgs").empty());
}

// The partial download cannot even be made (a folder stands in its place):
// the message says why, in the system's words.
TEST_F(UpdaterTest, ADownloadThatCannotBeStoredSaysWhy) {
    OfferPackage("package bytes", Md5Of("package bytes"));
    std::filesystem::create_directories(App("pkgs/.client.zip.part"));
    EXPECT_FALSE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg,
              "下载安装包失败!无法保存安装包 " + App("pkgs/client.zip") + "：系统错误：Is a directory");
}

TEST_F(UpdaterTest, SilentServerShowsThatTheWindowWaits) {
    FServer.Serve("/exam/upgrade.ini", Descriptor("client", "client.zip", Md5Of("x"), "client", "pkgs"));
    FServer.Stall("/exam/client.zip");
    FUpdater.Http().SetLimits({1000, 100, 300, 50});
    EXPECT_FALSE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "下载安装包失败!");
    // Each of the three attempts waits, and the text comes back after it.
    const std::vector<std::string>& events = FView.Events;
    ASSERT_GE(events.size(), 6u);
    ASSERT_EQ(events.size() % 2, 0u);
    for (std::size_t i = 0; i < events.size(); i += 2) {
        EXPECT_EQ(events[i], "text:正在等待监考机响应…");
        EXPECT_EQ(events[i + 1], "text:正在下载最新版本...");
    }
}

TEST_F(UpdaterTest, PackageFolderThatCannotBeCreated) {
    OfferPackage("x", Md5Of("x"));
    // A link into nowhere stands where the folder would be.
    fs::create_symlink(FRoot / "missing/pkgs", App("pkgs"));
    EXPECT_FALSE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg, "下载安装包失败!无法创建文件夹 " + App("pkgs") + "：系统错误：File exists");
    EXPECT_EQ(FServer.Hits("/exam/client.zip"), 0);
}

TEST_F(UpdaterTest, PackageNameIsEscapedInTheUrl) {
    std::string zip = "考试 #1.zip";
    FServer.Serve("/exam/upgrade.ini", Descriptor("client", zip, Md5Of("x"), "client", "pkgs"));
    FServer.Serve("/exam/考试 #1.zip", "x");
    ASSERT_TRUE(FUpdater.PreparePackage());
    EXPECT_EQ(ReadFileBytes(App("pkgs/" + zip)), "x");
}

TEST_F(UpdaterTest, DescriptorDownloadFailureMarksTheRun) {
    FServer.Redirect("/exam/moved.ini", "/exam/upgrade.ini");
    FServer.Serve("/exam/upgrade.ini", Descriptor("client", "client.zip", Md5Of("x"), "client", "pkgs"));
    FServer.Stall("/exam/stall.ini", 1000);
    FUpdater.Http().SetLimits({1000, 1024, 300, 3000});
    for (const char* path : {"/exam/none.ini", "/exam/moved.ini", "/exam/stall.ini"}) {
        SCOPED_TRACE(path);
        FRoot.Write("app/AutoUpdateCfg.ini", "[server]\nip=1.2.3.4\nrunError=0\n");
        FUpdater.FLaunch.ServerUrl = FServer.Url(path);
        FUpdater.FState.ErrorMsg.clear();
        FView.Events.clear();
        EXPECT_FALSE(FUpdater.PreparePackage());
        EXPECT_EQ(FUpdater.FState.ErrorMsg, "获取服务器版本失败!");
        EXPECT_EQ(FView.Events, std::vector<std::string>{"text:获取服务器版本失败!"});
        EXPECT_EQ(Settings("server", "runError"), "1");
        EXPECT_EQ(Settings("server", "ip"), "1.2.3.4");
        EXPECT_TRUE(SortedEntries(FRoot / "tmp").empty());
    }
    EXPECT_EQ(FServer.Hits("/exam/upgrade.ini"), 0);
}

TEST_F(UpdaterTest, InvalidDescriptorsChangeNothing) {
    const std::string md5 = Md5Of("x");
    const std::string singleName = "应为单个文件夹或文件名，不能含路径或特殊字符";
    const std::string exeInside = "exe 应为安装文件夹内的相对路径";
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
        // A descriptor is a handful of lines.
        {"TooBig", Descriptor("client", "c.zip", md5, "client", "pkgs") + std::string(64 * 1024, ';'),
         "文件大于 64 KiB，不是升级描述文件"},
    };
    FRoot.Write("app/pkgs/c.zip", "x");
    FRoot.Write("app/client/old.txt", "x");
    const std::string cfg = "[server]\nip=1.2.3.4\nrunError=0\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FRoot.Write("app/AutoUpdateCfg.ini", cfg);
        FServer.Serve("/exam/upgrade.ini", c.text);
        FUpdater.FState.ErrorMsg.clear();
        EXPECT_FALSE(FUpdater.PreparePackage());
        EXPECT_EQ(FUpdater.FState.ErrorMsg, "服务器Ini文本错误！" + c.fault);
        EXPECT_EQ(ReadFileBytes(FUpdater.FSettings.CfgFile), cfg);
        EXPECT_TRUE(SortedEntries(FRoot / "tmp").empty());
    }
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
        FUpdater.FState.VersionInfo = {};
        FUpdater.FState.ErrorMsg.clear();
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
        res.set_header("Set-Cookie", "ticket=42; Path=/exam");
        res.set_content(Descriptor("client", "client.zip", Md5Of("x"), "client", "pkgs"), "text/plain");
    });
    FServer.Serve("/exam/client.zip", "x");
    ASSERT_TRUE(FUpdater.PreparePackage());
    auto requests = FServer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Path, "/exam/client.zip");
    EXPECT_EQ(requests[1].Cookie, "ticket=42");
}

TEST_F(UpdaterTest, RememberedPackageFolderAtAShareRootIsUsed) {
    // "//host/share/pkgs" has the drive part "//host/share"; on Linux it is
    // also a real path, so the folder can exist.
    Platform::CreateDir(FRoot / "pkgs");
    std::string share = "/" + FRoot.Path() + "/pkgs";
    ASSERT_EQ(share.rfind("//", 0), 0u);
    std::string cfg = "[config]\nclient=" + share + "\n";
    FRoot.Write("app/AutoUpdateCfg.ini", cfg);
    OfferPackage("x", Md5Of("x"));
    ASSERT_TRUE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.PackageDir, share);
    EXPECT_EQ(ReadFileBytes(FRoot / "pkgs/client.zip"), "x");
    EXPECT_EQ(ReadFileBytes(FUpdater.FSettings.CfgFile), cfg);
}

TEST_F(UpdaterTest, RememberedPackageFolderElsewhereIsReplaced) {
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
        EXPECT_EQ(FUpdater.ReadConfiguredPackageDir(cfgFile), "");
        FUpdater.ChoosePackageDir();
        EXPECT_EQ(FUpdater.FState.PackageDir, App("pkgs"));
        EXPECT_EQ(Settings("config", "client"), App("pkgs"));
    }
    // Letter case does not matter for the comparison, the folder must exist.
    Platform::CreateDir(FRoot / "PKGS");
    FRoot.Write("app/AutoUpdateCfg.ini", "[config]\nclient=" + share + "/PKGS\n");
    EXPECT_EQ(FUpdater.ReadConfiguredPackageDir(cfgFile), share + "/PKGS");
}

TEST_F(UpdaterTest, UnwritableSettingsLeaveTheErrorTextAndGoOn) {
    OfferPackage("x", Md5Of("x"));
    Platform::CreateDir(FUpdater.FSettings.CfgFile);  // the settings file cannot be written
    ASSERT_TRUE(FUpdater.PreparePackage());
    EXPECT_EQ(FUpdater.FState.ErrorMsg.rfind("无法写入文件 " + FUpdater.FSettings.CfgFile + "：", 0), 0u)
        << FUpdater.FState.ErrorMsg;
    EXPECT_EQ(ReadFileBytes(App("pkgs/client.zip")), "x");
}

TEST_F(UpdaterTest, FailureDisplayFollowsAFailedStep) {
    FServer.Serve("/exam/upgrade.ini", Descriptor("client", "c.zip", "", "client", "pkgs"));
    FUpdater.RunTimer();
    EXPECT_EQ(FView.Events, (std::vector<std::string>{"progress:10", "text:正在下载最新版本...",
                                                      "phase:download", "text:服务器Ini文本错误！缺少 md5",
                                                      "failure:服务器Ini文本错误！缺少 md5"}));
}

TEST_F(UpdaterTest, UnwritableRunErrorEscapesWithoutFailureDisplay) {
    Platform::CreateDir(FUpdater.FSettings.CfgFile);
    EXPECT_THROW(FUpdater.RunTimer(), Exception);
    EXPECT_EQ(FView.Events,
              (std::vector<std::string>{"progress:10", "text:正在下载最新版本...", "phase:download"}));
    EXPECT_TRUE(SortedEntries(FRoot / "tmp").empty());
}

TEST_F(UpdaterTest, WriteRunErrorSetsAndClearsTheFlag) {
    FRoot.Write("app/AutoUpdateCfg.ini", "[server]\nip=h\n");
    FUpdater.WriteRunError(true);
    EXPECT_EQ(ReadFileBytes(FUpdater.FSettings.CfgFile), "[server]\nip=h\nrunError=1\n");
    FUpdater.WriteRunError(false);
    EXPECT_EQ(ReadFileBytes(FUpdater.FSettings.CfgFile), "[server]\nip=h\nrunError=0\n");
}

}  // namespace
