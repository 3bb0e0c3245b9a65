#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "Crc32.h"
#include "EntryDecoder.h"
#include "LocalEntries.h"
#include "fixtures/MemoryStream.h"
#include "fixtures/TempDir.h"

namespace {

std::string Md5Of(const std::string& data) {
    TempDir tmp;
    const std::string file = tmp.Write("data", data);
    std::string cmd = "md5sum '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[64] = {};
    const std::size_t n = fread(buf, 1, 32, p);
    pclose(p);
    return std::string(buf, n);
}

// entry name -> md5, for the legacy archives in the manifest.
std::map<std::string, std::string> ManifestMd5(const std::string& archive) {
    std::ifstream in(TestDataDir() + "/manifest.tsv");
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string item; std::getline(ss, item, '\t');) f.push_back(item);
        if (f.size() >= 10 && f[1] == archive) out[f[4]] = f[9];
    }
    return out;
}

}  // namespace

class RealLegacyArchive : public testing::TestWithParam<const char*> {};

TEST_P(RealLegacyArchive, DecodesEveryEntryByteExact) {
    const std::string name = GetParam();
    const std::string zip = ReadFileBytes(TestDataDir() + "/" + name);
    ASSERT_FALSE(zip.empty());
    const auto md5 = ManifestMd5(name);
    const auto entries = LocalEntries(zip);
    ASSERT_EQ(entries.size(), md5.size());
    TEntryDecoder dec;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.Name);
        TMemoryStream in(zip);
        in.SetPosition(e.DataOffset);
        TMemoryStream out;
        dec.DecodeEntry({e.Method, e.Flags, e.CompressedSize, e.UncompressedSize}, in, &out);
        EXPECT_TRUE(dec.EntryVerified(e.Crc)) << std::hex << dec.Crc() << " " << e.Crc;
        EXPECT_EQ(Md5Of(out.Data()), md5.at(e.Name));
    }
}

INSTANTIATE_TEST_SUITE_P(Legacy, RealLegacyArchive,
                         testing::Values("legacy/SHRUNK.ZIP", "legacy/Zip.reduce1.zip",
                                         "legacy/Zip.reduce2.zip", "legacy/Zip.reduce3.zip",
                                         "legacy/Zip.reduce4.zip",
                                         "legacy/imploding-4Kdict-2trees.zip",
                                         "legacy/imploding-8Kdict-3trees.zip"),
                         [](const auto& info) {
                             std::string s = info.param;
                             std::string r;
                             for (char c : s.substr(7))
                                 if (isalnum(static_cast<unsigned char>(c))) r += c;
                             return r;
                         });
