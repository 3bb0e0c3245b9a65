// What a workstation reads from outside for the swarm: the descriptor's
// seeder address (the first line), and the torrent fetched from the server
// (the rest), checked against the info-hash that the torrent itself has, so
// that valid torrents get past the hash and into the file checks.
#include <libtorrent/torrent_info.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Torrent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    std::string_view torrent = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);

    if (auto ep = ParseEndpoint(line)) {
        if (ep->Port < 1 || ep->Port > 65535) __builtin_trap();
        if (ParseEndpoint(FormatEndpoint(*ep))->Address != ep->Address) __builtin_trap();
    }

    TSha256Digest expected{};
    std::string err;
    if (LoadPackageTorrent(torrent, expected, err)) __builtin_trap();  // all zero: never a real hash
    try {
        libtorrent::error_code ec;
        libtorrent::torrent_info ti(torrent, ec, libtorrent::from_span);
        if (!ec && ti.info_hashes().has_v2()) {
            std::copy(ti.info_hashes().v2.begin(), ti.info_hashes().v2.end(), expected.begin());
            if (auto t = LoadPackageTorrent(torrent, expected, err); t && t->num_files() != 1) __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
