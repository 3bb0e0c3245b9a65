// The floor of extraction: the least work any extractor must do on an archive.
// Reads the central directory, then for each entry reads its data in large
// blocks, inflates it with zlib (or copies it when stored) and checks its
// CRC-32 with zlib's crc32. With FLOOR_WRITE it also creates the folders and
// writes each file with one write() per output block; nothing else (no dates,
// no attributes, no name checks). With FLOOR_ISAL it inflates with ISA-L and
// sums with ISA-L's CRC instead: the floor the engine's own ISA-L path is held
// to. Plain POSIX on purpose: it is a yardstick for the engine, not part of it.
//
//   floor_inflate ARCHIVE
//   floor_isal    ARCHIVE
//   floor_write   ARCHIVE -d DIR

#include <zlib.h>
#ifdef FLOOR_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signatures are written as Get32 returns them: the bytes 50 4b 01 02 in the archive read as
// 0x02014b50.
constexpr std::uint32_t CentralSig = 0x02014b50;
constexpr std::uint32_t EndSig = 0x06054b50;
constexpr std::uint32_t Zip64LocatorSig = 0x07064b50;
constexpr std::size_t BlockSize = 256 * 1024;

// Ends the whole run with status 2, which keeps it apart from the 1 that main returns for CRC
// mismatches.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "floor: %s\n", what.c_str());
    std::exit(2);
}

// ZIP numbers are little-endian. Putting them together byte by byte works at any alignment and on
// any host: 50 4b gives 0x4b50.
std::uint16_t Get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) { return std::uint32_t(Get16(p)) | std::uint32_t(Get16(p + 2)) << 16; }
std::uint64_t Get64(const std::uint8_t* p) { return std::uint64_t(Get32(p)) | std::uint64_t(Get32(p + 4)) << 32; }

// pread may deliver less than asked, so the loop goes on until n bytes are there. A return of 0,
// the end of the file, fails like an error does. The descriptor's own position is neither used nor
// moved.
void PreadAll(int fd, void* buf, std::size_t n, std::int64_t off) {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, off);
        if (r <= 0) Fail("read failed");
        p += r;
        n -= std::size_t(r);
        off += r;
    }
}

// Sizes and offset are 64 bits wide so that Zip64 values can replace the 32-bit ones. offset
// points at the entry's local header, not at its data.
struct Entry {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint64_t csize, usize, offset;
};

// Finds the end record in the file's tail, takes the directory's place and entry count from it or
// from its Zip64 counterpart, then loads the directory in one read and walks its headers in order.
std::vector<Entry> ReadDirectory(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) Fail("stat failed");
    const std::int64_t size = st.st_size;
    // The end record has 22 fixed bytes and a comment of up to 65535, together 65557; the other 20
    // are for the Zip64 locator in front of it. A shorter file is read whole.
    const std::int64_t tail = std::min<std::int64_t>(size, 65557 + 20);
    std::vector<std::uint8_t> t(static_cast<std::size_t>(tail));
    PreadAll(fd, t.data(), t.size(), size - tail);
    std::int64_t eocd = -1;
    // The search runs backwards from the last place where 22 bytes still fit, so the signature
    // nearest the end wins. In a file of under 22 bytes the loop never runs and eocd stays -1.
    for (std::int64_t i = tail - 22; i >= 0; --i)
        if (Get32(&t[std::size_t(i)]) == EndSig) { eocd = i; break; }
    if (eocd < 0) Fail("no end record");
    const std::uint8_t* e = &t[std::size_t(eocd)];
    std::uint64_t count = Get16(e + 10), cdSize = Get32(e + 12), cdOff = Get32(e + 16);
    // The locator sits directly before the end record and holds, at its offset 8, the position of
    // the Zip64 end record. The 64-bit count, size and offset there replace all three short ones.
    if (eocd >= 20 && Get32(e - 20) == Zip64LocatorSig) {
        std::uint8_t z[56];
        PreadAll(fd, z, sizeof z, std::int64_t(Get64(e - 20 + 8)));
        count = Get64(z + 32);
        cdSize = Get64(z + 40);
        cdOff = Get64(z + 48);
    }
    if (cdOff + cdSize > std::uint64_t(size)) Fail("directory past the end");
    std::vector<std::uint8_t> cd(cdSize);
    PreadAll(fd, cd.data(), cd.size(), std::int64_t(cdOff));
    std::vector<Entry> out;
    out.reserve(count);
    std::size_t p = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The 46 fixed bytes must be inside the buffer before the three lengths can be read from
        // them; the check below then covers the variable part.
        if (p + 46 > cd.size() || Get32(&cd[p]) != CentralSig) Fail("bad central header");
        const std::uint8_t* h = &cd[p];
        std::size_t nlen = Get16(h + 28), xlen = Get16(h + 30), clen = Get16(h + 32);
        if (p + 46 + nlen + xlen + clen > cd.size()) Fail("central header past the end");
        Entry en{std::string(reinterpret_cast<const char*>(h + 46), nlen), Get16(h + 10), Get32(h + 16),
                 Get32(h + 20), Get32(h + 24), Get32(h + 42)};
        // Zip64 extra: only the fields whose 32-bit slot is saturated are present.
        for (std::size_t x = 46 + nlen; x + 4 <= 46 + nlen + xlen;) {
            std::size_t id = Get16(h + x), len = Get16(h + x + 2), q = x + 4;
            if (id == 1) {
                // Values are packed in this order with no gaps for absent ones, so q advances only
                // past a value that was taken. If just csize and offset are saturated, csize is at
                // x + 4 and offset at x + 12.
                if (en.usize == 0xffffffff && q + 8 <= x + 4 + len) { en.usize = Get64(h + q); q += 8; }
                if (en.csize == 0xffffffff && q + 8 <= x + 4 + len) { en.csize = Get64(h + q); q += 8; }
                if (en.offset == 0xffffffff && q + 8 <= x + 4 + len) en.offset = Get64(h + q);
            }
            x += 4 + len;
        }
        out.push_back(std::move(en));
        p += 46 + nlen + xlen + clen;
    }
    return out;
}

// Opens the output files below one folder. Entries of the same folder mostly follow one another,
// so remembering the last parent saves repeating its mkdir calls.
class Output {
public:
    explicit Output(const std::string& dir) : FDir(dir) {}

    // Creates the parents of name, remembering the last folder made.
    int Create(const std::string& name) {
        std::string path = FDir + "/" + name;
        auto slash = path.rfind('/');
        std::string parent = path.substr(0, slash);
        if (parent != FLastDir) {
            // The walk starts behind "DIR/", so DIR itself must already exist; main creates it.
            // With FDir "out" and name "a/b/c.txt" it makes "out/a" at i = 5 and "out/a/b" at i =
            // 7. For a name without a slash it makes nothing.
            for (std::size_t i = FDir.size() + 1; i <= parent.size(); ++i)
                if (i == parent.size() || parent[i] == '/') {
                    std::string sub = parent.substr(0, i);
                    if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + sub);
                }
            FLastDir = parent;
        }
        // An existing file is emptied and written anew. The caller owns the descriptor and closes
        // it.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) Fail("create " + path);
        return fd;
    }

private:
    std::string FDir, FLastDir;
};

#ifdef FLOOR_WRITE
void WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) Fail("write failed");
        p += w;
        n -= std::size_t(w);
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef FLOOR_WRITE
    if (argc != 4 || std::strcmp(argv[2], "-d") != 0) Fail("usage: floor_write ARCHIVE -d DIR");
    ::mkdir(argv[3], 0755);
    Output output(argv[3]);
#else
    if (argc != 2) Fail("usage: floor_inflate ARCHIVE");
#endif
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(std::string("open ") + argv[1]);
    std::vector<Entry> entries = ReadDirectory(fd);
    std::vector<std::uint8_t> in(BlockSize), out(BlockSize);
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) Fail("inflateInit2");
    int bad = 0;
    for (const Entry& en : entries) {
        bool isDir = !en.name.empty() && en.name.back() == '/';
        if (isDir) {
#ifdef FLOOR_WRITE
            ::mkdir((std::string(argv[3]) + "/" + en.name).c_str(), 0755);
#endif
            continue;
        }
        std::uint8_t lh[30];
        PreadAll(fd, lh, sizeof lh, std::int64_t(en.offset));
        std::int64_t pos = std::int64_t(en.offset) + 30 + Get16(lh + 26) + Get16(lh + 28);
        std::uint64_t left = en.csize;
#ifdef FLOOR_WRITE
        int ofd = output.Create(en.name);
#endif
        auto emit = [&](const std::uint8_t* p, std::size_t n, std::uint32_t& crc) {
#ifdef FLOOR_ISAL
            crc = crc32_gzip_refl(crc, p, n);
#else
            crc = std::uint32_t(crc32(crc, p, static_cast<uInt>(n)));
#endif
#ifdef FLOOR_WRITE
            WriteAll(ofd, p, n);
#endif
        };
        std::uint32_t crc = 0;
        if (en.method == 0) {
            while (left > 0) {
                std::size_t n = std::size_t(std::min<std::uint64_t>(left, BlockSize));
                PreadAll(fd, in.data(), n, pos);
                pos += std::int64_t(n);
                left -= n;
                emit(in.data(), n, crc);
            }
        } else if (en.method == 8) {
#ifdef FLOOR_ISAL
            inflate_state is;
            isal_inflate_init(&is);
            is.crc_flag = ISAL_DEFLATE;
            for (;;) {
                if (is.avail_in == 0 && left > 0) {
                    std::size_t n = std::size_t(std::min<std::uint64_t>(left, BlockSize));
                    PreadAll(fd, in.data(), n, pos);
                    pos += std::int64_t(n);
                    left -= n;
                    is.next_in = in.data();
                    is.avail_in = static_cast<std::uint32_t>(n);
                }
                is.next_out = out.data();
                is.avail_out = static_cast<std::uint32_t>(out.size());
                if (isal_inflate(&is) != ISAL_DECOMP_OK) Fail("inflate error in " + en.name);
                const std::size_t made = out.size() - is.avail_out;
                emit(out.data(), made, crc);
                if (is.block_state == ISAL_BLOCK_FINISH) break;
                if (made == 0 && left == 0 && is.avail_in == 0) Fail("truncated deflate data in " + en.name);
            }
#else
            inflateReset(&zs);
            int rc = Z_OK;
            while (rc != Z_STREAM_END) {
                if (zs.avail_in == 0) {
                    if (left == 0) Fail("truncated deflate data in " + en.name);
                    std::size_t n = std::size_t(std::min<std::uint64_t>(left, BlockSize));
                    PreadAll(fd, in.data(), n, pos);
                    pos += std::int64_t(n);
                    left -= n;
                    zs.next_in = in.data();
                    zs.avail_in = static_cast<uInt>(n);
                }
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                rc = inflate(&zs, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END) Fail("inflate error in " + en.name);
                emit(out.data(), out.size() - zs.avail_out, crc);
            }
            zs.avail_in = 0;
#endif
        } else {
            Fail("method " + std::to_string(en.method) + " in " + en.name);
        }
#ifdef FLOOR_WRITE
        ::close(ofd);
#endif
        if (crc != en.crc) {
            std::fprintf(stderr, "floor: bad CRC %s\n", en.name.c_str());
            ++bad;
        }
    }
    inflateEnd(&zs);
    ::close(fd);
    return bad ? 1 : 0;
}
