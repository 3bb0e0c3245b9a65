#pragma once

// A build without libtorrent (UNZ_WITH_TORRENT=OFF): the one type our headers
// name, declared and never defined, so that no libtorrent header is needed.

namespace libtorrent {
class torrent_info;
}
