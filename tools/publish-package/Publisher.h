#pragma once

// Publishing an update package on the proctor machine: the package zip, its
// check with our own engine, its torrent, the descriptor upgrade.ini, the
// signature. The served folder changes in renames at the end, the descriptor
// last, so a workstation that fetches meanwhile sees the old set or the new
// one whole.

#include <functional>
#include <string>
#include <vector>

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
    // A torrent beside the package, also when the current descriptor offers
    // one, unless NoTorrent.
    bool Torrent = false;
    bool NoTorrent = false;
    std::string TorrentUrl;  // FOLDER's URL for the torrent's web seed; empty: none
    std::string Seeder;      // the seeding service's address:port; empty: the current one's
    std::string Report;      // room-status's report URL; empty: the current one's
    bool NoReport = false;   // drop the current one's
    // Build and check everything in a temporary folder; FOLDER stays as it is.
    bool DryRun = false;
    // After serving: remove the packages (and their torrents) that no
    // descriptor in FOLDER names, beyond the newest Prune of them; -1: none.
    int Prune = -1;
};

// What the torrent writer is given, before anything is served.
struct TTorrentJob {
    std::string PackageFile;     // the package under its temporary name
    std::string PackageName;     // the name it is served as (zip)
    std::string TorrentFile;     // to write, under a temporary name
    std::string TorrentName;     // the name the torrent is served as
    std::string DescriptorFile;  // the new descriptor, to add the swarm's keys to
    std::string WebSeedUrl;      // empty: none
    std::string Seeder;          // empty: none
};

class TPublisher {
public:
    // Writes the job's torrent and adds its keys to the descriptor; the
    // signature, when there is one, is made afterwards and covers them.
    // Empty: this build cannot write torrents.
    using TTorrentWriter = std::function<bool(const TTorrentJob& job, std::string& err)>;
    TTorrentWriter FTorrentWriter;

    // True once the new package and descriptor are served; on false, err
    // says why and the served folder is as it was.
    bool Publish(const TPublishOptions& opts, std::string& err);

    // What the last successful Publish served (or would serve).
    std::string FDescriptorText;
    std::vector<std::string> FPruned;  // removed by Prune (or would be)
    std::string FPackageName;
    std::string FMd5;
    int FFiles = 0;
};
