/*
 * Makes the package's torrent, reads it back under checks, and carries its keys into and out of
 * the descriptor. On the publishing side WriteTorrent comes first, because the info-hash it
 * returns in TMadeTorrent is what AddSwarmKeys stores. On the receiving side ReadSwarmOffer turns
 * those keys into a digest, and LoadPackageTorrent accepts only a torrent that matches it. The
 * functions keep no state between calls; failure shows in the return value, with a reason in err
 * where there is one.
 */
#include "Torrent.h"

#include <libtorrent/address.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include <exception>
#include <iterator>
#include <vector>

#include "Helpers.h"
#include "Platform.h"
#include "uPublic.h"

namespace lt = libtorrent;

namespace {

constexpr int MinPieceSize = 64 * 1024;
constexpr int MaxPieceSize = 8 << 20;
// A goal, not a limit: once ChoosePieceSize reaches MaxPieceSize, packages above 32 GiB get more
// pieces than this.
constexpr std::int64_t TargetPieceCount = 4096;

// Digits only, so signs and blanks are refused, while leading zeros pass ("00080" gives 80). Five
// characters keep v at 99999 or less, so it can't overflow before the range check. port is written
// only on success.
bool ParsePort(std::string_view s, int& port) {
    if (s.empty() || s.size() > 5) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = v;
    return true;
}

bool IsNumericAddress(const std::string& address) {
    // The error_code overload reports bad text without throwing, and make_address never looks up a
    // host name.
    lt::error_code ec;
    lt::make_address(address, ec);
    return !ec;
}

TSha256Digest DigestOf(const lt::sha256_hash& hash) {
    TSha256Digest digest;
    std::copy(hash.begin(), hash.end(), digest.begin());
    return digest;
}

bool WriteWholeFile(const std::string& fileName, const std::vector<char>& bytes, std::string& err) {
    // Beside the target, so that the rename replaces it in one step.
    std::string tmp = Platform::MakeTempFile(ExtractFilePath(fileName), ".torrent-");
    if (tmp.empty()) {
        err = fileName + ": " + Platform::LastErrorText();
        return false;
    }
    Platform::TOSFile out;
    // The chain stops at the first failure, so the rename below is reached only after a full write
    // and a successful Commit. Until then the file under the final name is untouched.
    bool ok = out.Open(tmp, Platform::TFileAccess::faWrite, &err) &&
              out.Write(bytes.data(), std::int64_t(bytes.size())) == std::int64_t(bytes.size()) &&
              out.Commit();
    out.Close();
    if (ok) ok = Platform::MatchPermissions(tmp, fileName) && Platform::RenameFile(tmp, fileName, &err);
    if (!ok) {
        // Write, Commit and MatchPermissions are not given err, so after one of them fails the
        // text has to come from the platform.
        if (err.empty()) err = Platform::LastErrorText();
        err = fileName + ": " + err;
        Platform::DeleteFile(tmp);
    }
    return ok;
}

}  // namespace

std::optional<TEndpoint> ParseEndpoint(std::string_view text) {
    TEndpoint ep;
    std::string_view portText;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        // For "[fd00::1]:6881" close is 8: the address is the 7 characters from index 1, and the
        // port text starts at index 10.
        ep.Address = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
        if (ep.Address.find(':') == std::string::npos) return std::nullopt;
    } else {
        std::size_t colon = text.find(':');
        // A second colon means an IPv6 address without brackets, where the end of the address and
        // the start of the port can't be told apart.
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        ep.Address = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
    }
    if (ep.Address.empty() || !IsNumericAddress(ep.Address) || !ParsePort(portText, ep.Port))
        return std::nullopt;
    return ep;
}

std::string FormatEndpoint(const TEndpoint& endpoint) {
    bool v6 = endpoint.Address.find(':') != std::string::npos;
    return (v6 ? "[" + endpoint.Address + "]" : endpoint.Address) + ":" + std::to_string(endpoint.Port);
}

std::optional<TSwarmOffer> ReadSwarmOffer(const TDescriptor& descriptor) {
    TSwarmOffer offer;
    offer.Torrent = descriptor.Torrent;
    auto hash = ParseSha256(descriptor.InfoHash);
    // The torrent name comes from the descriptor, so it must pass the relative path check before
    // anyone builds a URL or file name from it.
    if (offer.Torrent.empty() || !IsContainedRelativePath(offer.Torrent) || !hash) return std::nullopt;
    offer.InfoHash = *hash;
    offer.Seeder = ParseEndpoint(descriptor.Seeder);
    return offer;
}

std::optional<TSwarmOffer> ReadSwarmOffer(std::string_view descriptorText) {
    return ReadSwarmOffer(ReadDescriptorValues(descriptorText));
}

int ChoosePieceSize(std::int64_t packageSize) {
    // Doubles from 64 KiB until the count fits. For 1 GiB the counts are 16384, 8192, then 4096,
    // which is no longer above the target, so the result is 256 KiB. Starting at a power of two
    // and doubling keeps the result valid for WriteTorrent.
    std::int64_t piece = MinPieceSize;
    while (piece < MaxPieceSize && packageSize / piece > TargetPieceCount) piece *= 2;
    return int(piece);
}

bool WriteTorrent(const std::string& packageFile, const std::string& webSeedUrl,
                  const std::string& torrentFile, int pieceSize, TMadeTorrent& made,
                  std::string& err, const std::string& nameInTorrent) {
    std::int64_t size = Platform::FileSize(packageFile);
    if (size <= 0 || !Platform::FileExists(packageFile)) {
        err = packageFile + ": not a package file";
        return false;
    }
    // v2 needs a power of two of at least 16 KiB.
    if (pieceSize == 0) pieceSize = ChoosePieceSize(size);
    // A power of two shares no bit with the number below it: 65536 & 65535 is 0, but 98304 & 98303
    // is 65536. A size passed by the caller is not held to MaxPieceSize.
    if (pieceSize < 16 * 1024 || (pieceSize & (pieceSize - 1)) != 0) {
        err = "the piece size must be a power of two of at least 16 KiB";
        return false;
    }
    try {
        lt::file_storage fs;
        lt::add_files(fs, packageFile);
        lt::create_torrent ct(fs, pieceSize);
        if (!webSeedUrl.empty()) ct.add_url_seed(webSeedUrl);
        ct.set_creator("make-torrent");
        lt::error_code ec;
        // Reads the package from its folder under the name stored in fs, so the renaming below
        // must come after it.
        lt::set_piece_hashes(ct, ExtractFilePath(packageFile), ec);
        if (ec) {
            err = packageFile + ": " + ec.message();
            return false;
        }
        // The publisher hashes the package under a temporary name; the
        // torrent names the file it will be served as. ct reads fs's names
        // only when it generates.
        if (!nameInTorrent.empty()) {
            fs.rename_file(lt::file_index_t{0}, nameInTorrent);
            fs.set_name(nameInTorrent);
        }
        std::vector<char> bytes;
        lt::bencode(std::back_inserter(bytes), ct.generate());
        // Parsed back from the encoded bytes, so that made describes exactly what is written. It
        // is filled before the write, so it counts only when the function returns true.
        lt::torrent_info ti(bytes, lt::from_span);
        made.InfoHash = ToHex(DigestOf(ti.info_hashes().v2));
        made.PieceSize = ti.piece_length();
        made.PieceCount = ti.num_pieces();
        return WriteWholeFile(torrentFile, bytes, err);
    } catch (const std::exception& e) {
        err = packageFile + ": " + e.what();
        return false;
    }
}

bool AddSwarmKeys(const std::string& descriptorFile, const std::string& torrentName,
                  const std::string& infoHash, const std::string& seeder, std::string& err) {
    TDescriptor keys;
    keys.Torrent = torrentName;
    keys.InfoHash = infoHash;
    keys.Seeder = seeder;
    return UpdateDescriptorFile(descriptorFile, keys, err);
}

std::shared_ptr<lt::torrent_info> LoadPackageTorrent(std::string_view bytes,
                                                     const TSha256Digest& expected,
                                                     std::string& err) {
    // Checked before any parsing; the bound also makes the cast to int below lossless.
    if (bytes.empty() || std::int64_t(bytes.size()) > MaxTorrentSize) {
        err = "torrent of unexpected size";
        return nullptr;
    }
    lt::load_torrent_limits limits;
    limits.max_buffer_size = int(MaxTorrentSize);
    // 1048576 pieces, far above what ChoosePieceSize leads to: at 8 MiB each they would cover 8
    // TiB.
    limits.max_pieces = 1 << 20;
    limits.max_decode_depth = 32;
    limits.max_decode_tokens = 100000;
    std::shared_ptr<lt::torrent_info> ti;
    // The constructor throws on malformed input. ti then stays null and falls into the check
    // below, so every parse failure gives the same message.
    try {
        ti = std::make_shared<lt::torrent_info>(
            lt::span<const char>(bytes.data(), std::ptrdiff_t(bytes.size())), limits, lt::from_span);
    } catch (const std::exception&) {
    }
    if (!ti || !ti->is_valid()) {
        err = "not a torrent";
        return nullptr;
    }
    // The v2 info-hash is over the whole info dictionary, v1 piece hashes and
    // file list included: matching it vouches for everything a peer can send.
    if (!ti->info_hashes().has_v2() || DigestOf(ti->info_hashes().v2) != expected) {
        err = "the torrent's info-hash is not the descriptor's";
        return nullptr;
    }
    if (ti->num_files() != 1 || ti->total_size() <= 0) {
        err = "the torrent does not hold exactly one package file";
        return nullptr;
    }
    return ti;
}

std::shared_ptr<lt::torrent_info> LoadPackageTorrentFile(const std::string& file,
                                                         const TSha256Digest& expected,
                                                         std::string& err) {
    Platform::TOSFile in;
    if (!in.Open(file, Platform::TFileAccess::faRead, &err)) return nullptr;
    std::int64_t size = in.Size();
    // Tested before the buffer is allocated, so an oversized file is never read into memory.
    if (size <= 0 || size > MaxTorrentSize) {
        err = "torrent of unexpected size";
        return nullptr;
    }
    std::string bytes(std::size_t(size), '\0');
    // A short read counts as failure, so a partly filled buffer never reaches the parser.
    if (in.Read(bytes.data(), size) != size) {
        err = Platform::LastErrorText();
        return nullptr;
    }
    return LoadPackageTorrent(bytes, expected, err);
}
