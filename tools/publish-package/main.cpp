// publish-package: the proctor machine's one command for a new version of
// the exam client.

#include <cstdio>
#include <string>
#include <string_view>

#include "Descriptor.h"
#include "Publisher.h"
#include "Torrent.h"

namespace {

// The defaults promised here are not filled in by main: an option that was not given reaches the
// publisher as an empty string or a false flag. The exit codes at the end are a contract with
// main's return values, so change both together.
constexpr const char* HelpText =
    "Usage: publish-package [OPTION]... SOURCE FOLDER\n"
    "Publish SOURCE, a folder tree or a ZIP file, as the update package in FOLDER,\n"
    "the folder that the proctor machine's web server serves, and point\n"
    "FOLDER/upgrade.ini at it. The package is checked with the same engine the\n"
    "workstations unpack it with; upgrade.ini is replaced last, in one step, so a\n"
    "workstation that updates meanwhile gets the old version or the new one.\n"
    "\n"
    "Options:\n"
    "  --exe FILE      the client program inside the package, started after the\n"
    "                  update (default: the current upgrade.ini's)\n"
    "  --name NAME     the installation folder on the workstations (default: the\n"
    "                  current upgrade.ini's, else the name of SOURCE)\n"
    "  --dir DIR       the package cache folder on the workstations (default: the\n"
    "                  current upgrade.ini's, else packages)\n"
    "  --zip FILE      the package's file name in FOLDER (default: NAME-XXXXXXXX.zip,\n"
    "                  XXXXXXXX the start of its MD5)\n"
    "  --key KEYFILE   sign upgrade.ini with the secret key of sign-package keygen\n"
    "  --unsigned      publish without a signature over a signed upgrade.ini\n"
    "  --torrent       also publish a torrent of the package beside it, so that the\n"
    "                  workstations pass the package to each other (default when\n"
    "                  the current upgrade.ini offers one)\n"
    "  --seeder ADDRESS:PORT\n"
    "                  the proctor machine's seeding service (seed-package), a\n"
    "                  numeric address (default: the current upgrade.ini's)\n"
    "  --url URL       FOLDER's URL as the workstations reach it, written into the\n"
    "                  torrent as its web seed for other BitTorrent programs\n"
    "  --no-torrent    publish without a torrent\n"
    "  --report URL    room-status's report URL, e.g. http://192.168.1.10:8090/report,\n"
    "                  or its --listen ADDRESS:PORT: the workstations report each\n"
    "                  run there (default: the current upgrade.ini's; signed with\n"
    "                  the rest)\n"
    "  --no-report     the workstations stop reporting\n"
    "  --dry-run       build and check everything and show the new upgrade.ini;\n"
    "                  FOLDER stays as it is\n"
    "  --prune KEEP    then remove the packages in FOLDER that no descriptor names,\n"
    "                  beyond the newest KEEP of them (and their torrents)\n"
    "  -h, --help      show this help and exit\n"
    "      --version   show the version and exit\n"
    "\n"
    "Examples:\n"
    "  publish-package --exe ExamClient ExamClient/ /var/www/exam\n"
    "  publish-package --key /root/package-signing.key ExamClient-2.zip /var/www/exam\n"
    "  publish-package --torrent --seeder 192.168.1.10:6881 ExamClient/ /var/www/exam\n"
    "  publish-package --report http://192.168.1.10:8090/report --prune 1 ExamClient/ /var/www/exam\n"
    "\n"
    "Exit status:\n"
    "  0 published; 1 nothing published (the message says why; FOLDER is as it\n"
    "  was); 2 wrong usage.\n";

// Returns the exit status as well as printing, so that main can leave with a single return
// statement. The text goes to stderr, which keeps stdout for the result.
int Usage(const std::string& why) {
    std::fprintf(stderr, "publish-package: %s\nTry 'publish-package --help'.\n", why.c_str());
    return 2;
}

// The torrent beside the package and the descriptor's keys that offer it.
class TTorrentReporter {
public:
    // Runs inside Publish, through the callback that main installs. False leaves the reason in
    // err, and FLine is then still empty, because it is composed only after both the torrent and
    // the descriptor keys were written.
    bool Write(const TTorrentJob& job, std::string& err) {
        // Checked before anything is written. main has tested only a seeder from the command line,
        // while by the help text the job's may also come from the current upgrade.ini. An empty
        // one is allowed and means no seeder.
        if (!job.Seeder.empty() && !ParseEndpoint(job.Seeder)) {
            err = "the seeder " + job.Seeder + " is not a numeric address and port, e.g. 192.168.1.10:6881";
            return false;
        }
        // The order matters: WriteTorrent fills FMade, and AddSwarmKeys then puts its InfoHash
        // into the descriptor. If the torrent fails, the || chain stops there and the descriptor
        // gets no keys for it.
        if (!WriteTorrent(job.PackageFile, job.WebSeedUrl, job.TorrentFile, 0, FMade, err, job.PackageName) ||
            !AddSwarmKeys(job.DescriptorFile, job.TorrentName, FMade.InfoHash, job.Seeder, err))
            return false;
        // Whole KiB by integer division: a PieceSize of 262144 is shown as 256 KiB.
        FLine = "torrent " + job.TorrentName + " (" + std::to_string(FMade.PieceCount) + " pieces of " +
                std::to_string(FMade.PieceSize / 1024) + " KiB), infohash " + FMade.InfoHash +
                (job.Seeder.empty() ? ", no seeder" : ", seeder " + job.Seeder) + "\n";
        return true;
    }
    // Empty until Write has succeeded, so main can print it without asking whether there was a
    // torrent.
    const std::string& Line() const { return FLine; }

private:
    TMadeTorrent FMade;
    std::string FLine;
};

}  // namespace

// Works in three stages: read the arguments, check how they combine, then publish and print the
// result. Every wrong usage returns 2 before the publisher exists, so status 1 is left for a
// failed Publish.
int main(int argc, char** argv) {
    TPublishOptions opts;
    std::string prune;
    // SOURCE and FOLDER are filled in the order they appear, and options may stand between them.
    // The test positional < 2 in the loop keeps the index inside this array.
    std::string* values[2] = {&opts.Source, &opts.Folder};
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Maps an option that takes a value to the string that receives it; nullptr sends the
        // argument on to the flags below. Given twice, the last value wins. The match is exact, so
        // --exe=FILE is not recognised and ends as an unknown option.
        std::string* value = a == "--exe"    ? &opts.Exe
                             : a == "--name" ? &opts.Name
                             : a == "--dir"  ? &opts.Dir
                             : a == "--zip"  ? &opts.Zip
                             : a == "--key"  ? &opts.KeyFile
                             : a == "--seeder" ? &opts.Seeder
                             : a == "--url"  ? &opts.TorrentUrl
                             : a == "--report" ? &opts.Report
                             : a == "--prune" ? &prune
                                             : nullptr;
        if (value) {
            // The next argument is taken as it is, even when it starts with a dash: "--exe
            // --torrent" sets the program to "--torrent" and does not switch the torrent on.
            if (i + 1 >= argc) return Usage("option " + std::string(a) + " needs a value");
            *value = argv[++i];
        } else if (a == "--unsigned") {
            opts.Unsigned = true;
        } else if (a == "--torrent") {
            opts.Torrent = true;
        } else if (a == "--no-torrent") {
            opts.NoTorrent = true;
        } else if (a == "--no-report") {
            opts.NoReport = true;
        } else if (a == "--dry-run") {
            opts.DryRun = true;
        } else if (a == "--help" || a == "-h") {
            // Acts as soon as it is reached: a mistake earlier on the line is reported instead,
            // and a later one is not looked at.
            std::fputs(HelpText, stdout);
            return 0;
        } else if (a == "--version") {
            std::puts("publish-package (AutoUpdate) " UNZ_VERSION);
            return 0;
        } else if (a.starts_with("-") && a != "-") {
            // A lone "-" is let through to the positional arguments.
            return Usage("unknown option " + std::string(a));
        } else if (positional < 2) {
            *values[positional++] = a;
        } else {
            return Usage("unexpected argument " + std::string(a));
        }
    }
    // Needed before the publisher runs, since the loop accepts fewer than two positional arguments
    // silently.
    if (positional < 2) return Usage("give the SOURCE and the served FOLDER");
    if (!opts.KeyFile.empty() && opts.Unsigned) return Usage("--key and --unsigned exclude each other");
    // --seeder and --url make sense only with a torrent, so either one switches it on without
    // --torrent. When none of the three is given and --no-torrent is not either, both flags stay
    // false and the choice is the publisher's.
    const bool torrentOptions = opts.Torrent || !opts.Seeder.empty() || !opts.TorrentUrl.empty();
    if (opts.NoTorrent && torrentOptions) return Usage("--no-torrent excludes --torrent, --seeder and --url");
    opts.Torrent = torrentOptions;
    if (!opts.Seeder.empty() && !ParseEndpoint(opts.Seeder))
        return Usage("--seeder takes a numeric address and a port, e.g. 192.168.1.10:6881");
    if (!opts.Report.empty() && opts.NoReport) return Usage("--report and --no-report exclude each other");
    // room-status's --listen value names the same service.
    if (ParseEndpoint(opts.Report)) opts.Report = "http://" + opts.Report + "/report";
    if (!opts.Report.empty() && !ReportUrlFault(opts.Report).empty())
        return Usage("--report takes an http:// URL of at most " + std::to_string(MaxReportUrlSize) +
                     " bytes, e.g. http://192.168.1.10:8090/report, or room-status's --listen ADDRESS:PORT");
    if (!prune.empty()) {
        // At most four digits and nothing else, so std::stoi below can neither throw nor overflow:
        // the range is 0 to 9999, and a sign is refused.
        if (prune.size() > 4 || prune.find_first_not_of("0123456789") != std::string::npos)
            return Usage("--prune takes the number of unnamed packages to keep, e.g. 1");
        opts.Prune = std::stoi(prune);
    }
    if (!opts.TorrentUrl.empty() && !opts.TorrentUrl.starts_with("http://") &&
        !opts.TorrentUrl.starts_with("https://"))
        return Usage("--url takes an http:// or https:// URL");

    TPublisher publisher;
    TTorrentReporter torrent;
    // The callback holds a reference to the local reporter, which must therefore live until
    // Publish has returned; main also reads its line afterwards.
    publisher.FTorrentWriter = [&torrent](const TTorrentJob& job, std::string& err) {
        return torrent.Write(job, err);
    };
    std::string err;
    if (!publisher.Publish(opts, err)) {
        std::fprintf(stderr, "publish-package: %s\n", err.c_str());
        return 1;
    }
    // The publisher's fields are read only after a successful Publish. With a key the middle reads
    // "), signed, in", without one ") in".
    std::printf("%s %s (%d files, md5 %s)%s in %s/upgrade.ini\n", opts.DryRun ? "would publish" : "published",
                publisher.FPackageName.c_str(), publisher.FFiles, publisher.FMd5.c_str(),
                opts.KeyFile.empty() ? "" : ", signed,", opts.Folder.c_str());
    std::fputs(torrent.Line().c_str(), stdout);
    for (const std::string& name : publisher.FPruned)
        std::printf("%s %s\n", opts.DryRun ? "would remove" : "removed", name.c_str());
    // The descriptor goes in as an argument and not as the format, so a percent sign in it is
    // printed as it is.
    if (opts.DryRun) std::printf("upgrade.ini would read:\n%s", publisher.FDescriptorText.c_str());
    return 0;
}
