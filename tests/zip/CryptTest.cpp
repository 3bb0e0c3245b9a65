/*
 * Tests the traditional ZIP cipher at two levels: the three keys against an independent
 * implementation, and whole entries through TEntryDecoder. For an entry, CheckEncryptionHeader
 * reads the encryption header and prepares the keys, then DecodeEntry carries on from the same
 * stream position, and EntryVerified compares the result with the CRC. Data comes from stored
 * archives, from real tools when installed, and from EncryptEntry.
 */
#include <gtest/gtest.h>

#include "Crc32.h"
#include "Crypt.h"
#include "DecoderFixtures.h"
#include "EntryDecoder.h"
#include "LocalEntries.h"
#include "fixtures/MemoryStream.h"

namespace {

std::uint32_t Crc(const std::string& s) { return Crc32Of(s.data(), s.size()); }

// Checks the header of entry e of zip with password and decodes it.
struct TDecrypted {
    // Starts at -1, the value CheckEncryptionHeader returns when there is no whole header.
    int Check = -1;
    std::string Output;
    bool Verified = false;
};

// The steps depend on their order: the stream must stand at the entry's data, the header check
// sets the keys and moves past the header, and decoding goes on from there. The decoder is the
// caller's, so one object can serve several entries.
TDecrypted DecryptEntry(TEntryDecoder& dec, const std::string& zip, const TLocalEntry& e,
                        const std::string& password) {
    TDecrypted r;
    TMemoryStream in(zip);
    in.SetPosition(e.DataOffset);
    r.Check = dec.CheckEncryptionHeader(in, password);
    TMemoryStream out;
    // The stored compressed size includes the encryption header, which has been read by now, so it
    // is taken off.
    dec.DecodeEntry({e.Method, e.Flags, e.CompressedSize - EncryptionHeaderSize, e.UncompressedSize}, in, &out);
    r.Output = out.Data();
    r.Verified = dec.EntryVerified(e.Crc);
    return r;
}

}  // namespace

TEST(ZipKeys, MatchIndependentCipher) {
    // The passwords cover no bytes at all, a single one, plain digits, and letters outside ASCII,
    // whose bytes are above 0x7F and must be fed to the keys as unsigned values.
    for (const std::string pw : {"", "a", "12345678", "pässwörd with spaces"}) {
        SCOPED_TRACE(pw);
        TZipKeys keys;
        keys.InitKeys(pw);
        TRefCipher ref(pw);
        EXPECT_EQ(keys.Key0, ref.K0);
        EXPECT_EQ(keys.Key1, ref.K1);
        EXPECT_EQ(keys.Key2, ref.K2);
        // Asking for the next stream byte doesn't advance the keys, so the buffer below still
        // starts from the beginning.
        EXPECT_EQ(keys.DecryptByte(), ref.Stream());
        const std::string plain = Compressible(5000, 9);
        std::string data = ref.Encrypt(plain);
        // Decrypts in place and updates the keys with each plain byte, so one wrong byte would
        // spoil those after it.
        keys.DecryptBuffer(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
        EXPECT_EQ(data, plain);
    }
}

TEST(ZipKeys, EmptyPasswordLeavesStartingKeys) {
    TZipKeys keys;
    keys.InitKeys("");
    EXPECT_EQ(keys.Key0, 0x12345678u);
    EXPECT_EQ(keys.Key1, 0x23456789u);
    EXPECT_EQ(keys.Key2, 0x34567890u);
}

TEST(EncryptedEntry, PkwareArchiveWithRightAndWrongPassword) {
    const std::string zip = ReadFileBytes(TestDataDir() + "/Zip.deflate.pkware.zip");
    TLocalEntry file;
    for (const auto& e : LocalEntries(zip))
        if (e.Name == "Folder/File.txt") file = e;
    ASSERT_EQ(file.Method, ZipMethod::Deflated);
    // Mask 9 keeps bits 0 and 3. A result of 1 means encrypted without bit 3, so the check byte is
    // the top byte of the CRC.
    ASSERT_EQ(file.Flags & 9, 1) << "CRC-checked header expected";
    TEntryDecoder dec;
    const auto r = DecryptEntry(dec, zip, file, "12345678");
    EXPECT_EQ(r.Check, EncryptionCheckByte(file.Flags, file.Crc, file.DosDateTime));
    EXPECT_TRUE(r.Verified);
    EXPECT_EQ(Md5Of(r.Output), "b46ff2166779edcdb70d96ec37edb078");

    TMemoryStream in(zip);
    in.SetPosition(file.DataOffset);
    // One check byte lets about one wrong password in 256 through, so this holds for the chosen
    // password, not for any wrong one.
    EXPECT_NE(dec.CheckEncryptionHeader(in, "1234567"),
              EncryptionCheckByte(file.Flags, file.Crc, file.DosDateTime));
}

// Info-ZIP sets general flag bit 3 on encrypted entries (the header then checks
// the DOS time); 7-Zip does not (the header checks the CRC).
TEST(EncryptedEntry, ArchivesOfRealTools) {
    struct Case {
        const char* name;
        const char* command;
    };
    const Case cases[] = {
        {"InfoZipStored", "zip -q -0 -P 'se cret' out.zip big.txt small.txt"},
        {"InfoZipDeflated", "zip -q -9 -P 'se cret' out.zip big.txt small.txt"},
        {"SevenZipStored", "7z a -tzip -p'se cret' -mem=ZipCrypto -mx=0 out.zip big.txt small.txt"},
        {"SevenZipDeflated", "7z a -tzip -p'se cret' -mem=ZipCrypto -mx=5 out.zip big.txt small.txt"},
    };
    if (!RunShell("command -v zip") || !RunShell("command -v 7z"))
        GTEST_SKIP() << "needs Info-ZIP zip and 7z to write the archives";
    // Larger than a block, so the keys carry across chunks.
    const std::string big = Compressible(TEntryDecoder::OutBufSize + 40000, 5);
    const std::string small = "small file\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        tmp.Write("big.txt", big);
        tmp.Write("small.txt", small);
        ASSERT_TRUE(RunShell("cd '" + tmp.Path() + "' && " + c.command));
        const std::string zip = ReadFileBytes(tmp / "out.zip");
        const auto entries = LocalEntries(zip);
        ASSERT_EQ(entries.size(), 2u);
        // One decoder handles both entries, so keys and CRC left from the first must not affect
        // the second.
        TEntryDecoder dec;
        for (const auto& e : entries) {
            SCOPED_TRACE(e.Name);
            ASSERT_TRUE(e.Flags & 1);
            const auto r = DecryptEntry(dec, zip, e, "se cret");
            EXPECT_EQ(r.Check, EncryptionCheckByte(e.Flags, e.Crc, e.DosDateTime));
            EXPECT_TRUE(r.Verified);
            EXPECT_EQ(r.Output, e.Name == "big.txt" ? big : small);
        }
    }
}

TEST(EncryptedEntry, StoredEntryWithEmptyPasswordIsDecrypted) {
    const std::string content = Compressible(70000, 4);
    // The check byte is the top byte of the CRC, placed in the header that EncryptEntry puts
    // before the data.
    const std::string data = EncryptEntry("", static_cast<std::uint8_t>(Crc(content) >> 24), content);
    TEntryDecoder dec;
    TMemoryStream in(data);
    EXPECT_EQ(dec.CheckEncryptionHeader(in, ""), int(Crc(content) >> 24));
    TMemoryStream out;
    // Flag bit 0 alone must turn decryption on, because an empty password still gives working
    // keys. The size excludes the header already read.
    dec.DecodeEntry({ZipMethod::Stored, 1, std::int64_t(content.size()), std::int64_t(content.size())}, in, &out);
    EXPECT_EQ(out.Data(), content);
    EXPECT_TRUE(dec.EntryVerified(Crc(content)));
}

TEST(EncryptedEntry, OnDecryptReplacesCipherForCompressedData) {
    const std::string content = Compressible(100000, 6);
    std::string packed = RawDeflate(content);
    // XOR with a constant undoes itself, so the handler below restores the Deflate data by the
    // same operation.
    for (auto& c : packed) c = static_cast<char>(c ^ 0x5A);
    TEntryDecoder dec;
    dec.OnDecrypt = [](std::uint8_t* buf, std::int32_t n) {
        for (std::int32_t i = 0; i < n; ++i) buf[i] ^= 0x5A;
    };
    TMemoryStream in(packed);
    TMemoryStream out;
    // There is no encryption header here: the handler takes the place of the cipher, and the whole
    // stream is compressed data.
    dec.DecodeEntry({ZipMethod::Deflated, 1, in.Size(), std::int64_t(content.size())}, in, &out);
    EXPECT_TRUE(dec.EntryVerified(Crc(content)));

    // Stored data keeps the built-in cipher.
    const std::string stored = EncryptEntry("pw", 0, content);
    TMemoryStream in2(stored);
    dec.CheckEncryptionHeader(in2, "pw");
    // The handler is still set, so its use on stored data would ruin the CRC. A null output means
    // the data is decoded and checked but not written.
    dec.DecodeEntry({ZipMethod::Stored, 1, std::int64_t(content.size()), std::int64_t(content.size())}, in2, nullptr);
    EXPECT_TRUE(dec.EntryVerified(Crc(content)));
}

TEST(EncryptedEntry, ImplodedEntryIsDecryptedBeforeExploding) {
    const std::string zip = ReadFileBytes(TestDataDir() + "/legacy/imploding-8Kdict-3trees.zip");
    const auto entries = LocalEntries(zip);
    ASSERT_EQ(entries.size(), 1u);
    TLocalEntry e = entries[0];
    // Encryption comes after compression, so the imploded bytes are cut from the archive and
    // encrypted as they are.
    const std::string data = EncryptEntry(
        "implode", static_cast<std::uint8_t>(e.Crc >> 24),
        zip.substr(static_cast<std::size_t>(e.DataOffset), static_cast<std::size_t>(e.CompressedSize)));
    e.Flags |= 1;
    // The new buffer starts with the encryption header instead of a local header, so the offset is
    // 0 and the size grows by that header; DecryptEntry subtracts it again.
    e.DataOffset = 0;
    e.CompressedSize += EncryptionHeaderSize;
    TEntryDecoder dec;
    const auto r = DecryptEntry(dec, data, e, "implode");
    EXPECT_EQ(r.Check, int(e.Crc >> 24));
    EXPECT_TRUE(r.Verified);
    EXPECT_EQ(Md5Of(r.Output), "d273d63619c9aeaf15cdaf76422c4f87");
}

TEST(EncryptedEntry, HeaderCutShortCannotBeChecked) {
    TEntryDecoder dec;
    // The header has 12 bytes, so 11 are one too few. The result -1 can't be mistaken for a check
    // byte, which is 0 to 255.
    TMemoryStream in(std::string(11, 'x'));
    EXPECT_EQ(dec.CheckEncryptionHeader(in, "pw"), -1);
}
