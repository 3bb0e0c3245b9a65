// The descriptor's reader and writer on their own; what the updater makes of
// a fetched descriptor is in UpdaterTest, signing in SignatureTest.

#include "Descriptor.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform.h"
#include "TempDir.h"

namespace {

const std::string Md5 = "0123456789abcdef0123456789abcdef";

// A proctor's hand-edited file: CRLF, a comment, another section after
// settings. The writer changes only the keys it is given, where they stand
// or at the end of the section, in the descriptor's order.
TEST(Descriptor, UpdateKeepsEveryOtherLineAndAddsKeysInOrder) {
    TempDir dir;
    const std::string file = dir.Write("upgrade.ini",
                                       "; exam 2027\r\n[settings]\r\nname=c\r\nzip=c.zip\r\nmd5=" + Md5 +
                                           "\r\nexe=c\r\ndir=p\r\nversion=7\r\n\r\n[other]\r\nsig=keep\r\n");
    TDescriptor keys;
    keys.Sha256 = std::string(64, 'a');
    keys.Version = "8";
    keys.Sig = "s";
    std::string err;
    ASSERT_TRUE(UpdateDescriptorFile(file, keys, err)) << err;
    EXPECT_EQ(ReadFileBytes(file), "; exam 2027\r\n[settings]\r\nname=c\r\nzip=c.zip\r\nmd5=" + Md5 +
                                       "\r\nexe=c\r\ndir=p\r\nversion=8\r\nsha256=" + std::string(64, 'a') +
                                       "\r\nsig=s\r\n\r\n[other]\r\nsig=keep\r\n");
    EXPECT_FALSE(UpdateDescriptorFile(dir / "missing.ini", keys, err));
    EXPECT_EQ(err, dir / "missing.ini" + ": no such file");
}

// What a new descriptor holds reads back as it was written, the swarm's keys
// as the signature covers them: present ones only, torrent, infohash, seeder.
TEST(Descriptor, NewTextReadsBackWithEveryKey) {
    TDescriptor d;
    d.Info = {"client", "client.zip", Md5, "bin/client", "pkgs"};
    d.Version = "12";
    d.Seeder = "10.0.0.1:6881";
    d.Torrent = "client.zip.torrent";
    const std::string text = DescriptorText(d);
    EXPECT_EQ(text, "[settings]\nname=client\nzip=client.zip\nmd5=" + Md5 +
                        "\nexe=bin/client\ndir=pkgs\nversion=12\ntorrent=client.zip.torrent\nseeder=10.0.0.1:6881\n");
    TDescriptor back = ReadDescriptorValues(text);
    EXPECT_EQ(back.Info.exe, "bin/client");
    EXPECT_EQ(back.Version, "12");
    EXPECT_EQ(back.SignedExtras(), (TSignedExtras{{"torrent", "client.zip.torrent"}, {"seeder", "10.0.0.1:6881"}}));
}

// The tools read files the way the updater reads a download: decoded, and
// nothing from a file that cannot be a descriptor.
TEST(Descriptor, FilesAreDecodedAndCappedLikeADownload) {
    TempDir dir;
    auto utf16 = [](std::string_view ascii) {
        std::string out;
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    const std::string bytes = "\xFF\xFE" + utf16("[settings]\nzip=") + "\x03\x80" + utf16(".zip");  // 考.zip
    auto d = ReadDescriptorFile(dir.Write("utf16.ini", bytes));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Info.zip, "\xE8\x80\x83.zip");  // 考.zip
    EXPECT_FALSE(ReadDescriptorFile(dir / "missing.ini"));
    EXPECT_FALSE(ReadDescriptorFile(dir.Write("big.ini", "[settings]\nzip=" + std::string(MaxDescriptorSize, 'x'))));
    TDescriptor parsed;
    EXPECT_EQ(ParseDescriptor(std::string(MaxDescriptorSize + 1, ' '), DefaultLegacyCodePage, parsed),
              "文件大于 64 KiB，不是升级描述文件");
    EXPECT_EQ(ParseDescriptor("[settings]\nname=c\n", DefaultLegacyCodePage, parsed), "缺少 zip");
}

}  // namespace

// The report URL rides along (signed with the optional keys) and is checked
// on its own: a bad one costs the reports, never the update.
TEST(Descriptor, ReportUrlIsSignedAndCheckedApart) {
    const std::string text = "[settings]\nname=client\nzip=client.zip\nmd5=" + Md5 +
                             "\nexe=client\ndir=pkgs\nreport=ftp://10.0.0.1/report\n";
    TDescriptor d;
    EXPECT_EQ(ParseDescriptor(text, DefaultLegacyCodePage, d), "") << "the update goes on";
    EXPECT_EQ(d.Report, "ftp://10.0.0.1/report");
    EXPECT_EQ(d.SignedExtras(), (TSignedExtras{{"report", "ftp://10.0.0.1/report"}}));
    EXPECT_NE(DescriptorText(d).find("\nreport=ftp://10.0.0.1/report\n"), std::string::npos);

    const std::string longest = "http://" + std::string(MaxReportUrlSize - 7, 'a');
    const struct {
        std::string Url;
        bool Valid;
    } cases[] = {{"http://192.168.1.10:8090/report", true}, {longest, true},   {longest + "a", false},
                 {"https://192.168.1.10/report", false},      {"http://", false}, {"HTTP://x/", false},
                 {"http://a b/", false},                      {"http://a\tb/", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(ReportUrlFault(c.Url).empty(), c.Valid) << c.Url;
}
