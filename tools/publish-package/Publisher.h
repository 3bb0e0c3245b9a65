#pragma once

// Publishing an update package on the proctor machine: the package zip, its
// check with our own engine, the descriptor upgrade.ini, the signature. The
// served folder changes in two renames at the end, the descriptor last, so a
// workstation that fetches meanwhile sees the old set or the new one whole.

#include <functional>
#include <string>

struct TPublishOptions {
    std::string Source;  // a folder tree, or a zip file made elsewhere
    std::string Folder;  // the folder the web server serves
    // Descriptor values; empty: the current upgrade.ini's (name: else the
    // source's own name; dir: else "packages"; zip: NAME-<md5 prefix>.zip).
    std::string Name;
    std::string Exe;
    std::string Dir;
    std::string Zip;
    std::string KeyFile;   // sign with this secret key
    bool Unsigned = false; // publish unsigned over a signed descriptor
    bool Torrent = false;
};

class TPublisher {
public:
    // Adds what a torrent needs to the descriptor about to be published
    // (descriptorFile, not yet in place) for packageFile, which will be served
    // as packageName. Empty: this build cannot write torrents.
    using TTorrentWriter = std::function<bool(const std::string& packageFile, const std::string& packageName,
                                              const std::string& descriptorFile, std::string& err)>;
    TTorrentWriter FTorrentWriter;

    // True once the new package and descriptor are served; on false, err
    // says why and the served folder is as it was.
    bool Publish(const TPublishOptions& opts, std::string& err);

    // What the last successful Publish served.
    std::string FPackageName;
    std::string FMd5;
    int FFiles = 0;
};
