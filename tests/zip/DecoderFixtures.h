#pragma once

// Building blocks for the decoder tests: sample data, a raw Deflate packer,
// an independent PKWARE cipher, a bit writer and an MD5 through md5sum.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "fixtures/TempDir.h"

inline std::string Compressible(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "0123456789", "\t"};
    while (s.size() < n) {
        if (rng() % 8 == 0) s += static_cast<char>(rng());
        else s += words[rng() % 6];
    }
    s.resize(n);
    return s;
}

inline std::string RawDeflate(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The traditional cipher written from the published description, with a
// bitwise CRC step: an independent check of the engine's table-driven one.
struct TRefCipher {
    std::uint32_t K0 = 0x12345678u, K1 = 0x23456789u, K2 = 0x34567890u;

    explicit TRefCipher(const std::string& password) {
        for (char c : password) Update(static_cast<std::uint8_t>(c));
    }
    static std::uint32_t CrcStep(std::uint32_t crc, std::uint8_t b) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        return crc;
    }
    void Update(std::uint8_t p) {
        K0 = CrcStep(K0, p);
        K1 = (K1 + (K0 & 0xFF)) * 134775813u + 1;
        K2 = CrcStep(K2, static_cast<std::uint8_t>(K1 >> 24));
    }
    std::uint8_t Stream() const {
        const std::uint16_t t = static_cast<std::uint16_t>(K2 | 2);
        return static_cast<std::uint8_t>((std::uint32_t(t) * (t ^ 1u)) >> 8);
    }
    std::string Encrypt(const std::string& plain) {
        std::string out = plain;
        for (auto& c : out) {
            const auto p = static_cast<std::uint8_t>(c);
            c = static_cast<char>(p ^ Stream());
            Update(p);
        }
        return out;
    }
};

// An encryption header whose last byte is check, followed by data, encrypted.
inline std::string EncryptEntry(const std::string& password, std::uint8_t check,
                                const std::string& data) {
    TRefCipher cipher(password);
    return cipher.Encrypt(std::string("0123456789a") + static_cast<char>(check) + data);
}

// Bits least significant first, as every legacy method packs them.
class TBitWriter {
public:
    void Put(std::uint32_t value, int bits) {
        FAcc |= std::uint64_t(value & ((1ull << bits) - 1)) << FCount;
        FCount += bits;
        while (FCount >= 8) {
            FOut += static_cast<char>(FAcc & 0xFF);
            FAcc >>= 8;
            FCount -= 8;
        }
    }
    void Byte(std::uint8_t b) { Put(b, 8); }
    std::string Done() {
        if (FCount) Put(0, 8 - FCount);
        return FOut;
    }

private:
    std::string FOut;
    std::uint64_t FAcc = 0;
    int FCount = 0;
};

#ifdef _WIN32
// No md5sum under Wine: CNG's MD5 (AesPrimitivesCng.cpp) is the independent one.
std::string Md5Of(const std::string& data);
#else
inline std::string Md5Of(const std::string& data) {
    TempDir tmp;
    const std::string file = tmp.Write("data", data);
    const std::string cmd = "md5sum '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[33] = {};
    const std::size_t n = fread(buf, 1, 32, p);
    pclose(p);
    return std::string(buf, n);
}
#endif

// Runs a shell command, true when it exits 0.
inline bool RunShell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
