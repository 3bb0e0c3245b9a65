#pragma once

// The package as a BitTorrent torrent, and the descriptor keys that offer it.
// The proctor side writes a hybrid v1+v2 torrent beside the package, with the
// package's own HTTP URL as web seed, and names it in the descriptor:
//   torrent=<file name of the torrent, beside the descriptor>
//   infohash=<v2 info-hash, 64 hex digits>
//   seeder=<IPv4 or [IPv6] address:port of the proctor's seeding service>
// All three are optional; without a valid torrent and infohash a workstation
// downloads over HTTP only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libtorrent/fwd.hpp>

#include "Descriptor.h"
#include "Signature.h"

struct TEndpoint {
    std::string Address;  // numeric, without brackets
    int Port = 0;
};

// "192.168.1.10:6881" or "[fd00::1]:6881"; numeric addresses only (a
// workstation resolves nothing for the swarm), port 1..65535.
std::optional<TEndpoint> ParseEndpoint(std::string_view text);
std::string FormatEndpoint(const TEndpoint& endpoint);

struct TSwarmOffer {
    std::string Torrent;  // relative to the descriptor's URL base
    TSha256Digest InfoHash;
    std::optional<TEndpoint> Seeder;
};

// The offer of a descriptor, or nothing when it has no torrent or its keys
// are malformed. A malformed seeder alone only drops the seeder.
std::optional<TSwarmOffer> ReadSwarmOffer(const TDescriptor& descriptor);
std::optional<TSwarmOffer> ReadSwarmOffer(std::string_view descriptorText);  // decoded text

// The piece size written for a package of this size: small pieces spread
// through a room sooner, and the piece count stays modest for big packages.
int ChoosePieceSize(std::int64_t packageSize);

struct TMadeTorrent {
    std::string InfoHash;  // v2, hex
    int PieceSize = 0;
    int PieceCount = 0;
};

// Writes torrentFile for packageFile: hybrid v1+v2, one file named
// nameInTorrent (empty: the package's own name), webSeedUrl as web seed
// (empty: none), no tracker. pieceSize 0 chooses.
bool WriteTorrent(const std::string& packageFile, const std::string& webSeedUrl,
                  const std::string& torrentFile, int pieceSize, TMadeTorrent& made,
                  std::string& err, const std::string& nameInTorrent = {});

// Sets torrent, infohash and (when given) seeder in section settings of the
// descriptor, keeping every other line; an empty seeder removes nothing but
// leaves an existing one as it is.
bool AddSwarmKeys(const std::string& descriptorFile, const std::string& torrentName,
                  const std::string& infoHash, const std::string& seeder, std::string& err);

// A torrent read from outside bytes, accepted only when it is a single-file
// v2 (or hybrid) torrent of sane size whose v2 info-hash is expected.
std::shared_ptr<libtorrent::torrent_info> LoadPackageTorrent(std::string_view bytes,
                                                             const TSha256Digest& expected,
                                                             std::string& err);
std::shared_ptr<libtorrent::torrent_info> LoadPackageTorrentFile(const std::string& file,
                                                                 const TSha256Digest& expected,
                                                                 std::string& err);

// The torrents we write are a few hundred KiB at most.
constexpr std::int64_t MaxTorrentSize = 8 << 20;
