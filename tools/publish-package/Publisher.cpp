#include "Publisher.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "Helpers.h"
#include "IniFile.h"
#include "Descriptor.h"
#include "Md5.h"
#include "PackageWriter.h"
#include "Platform.h"
#include "Signature.h"
#include "UnZipper.h"
#include "uPublic.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* DefaultPackageDir = "packages";

// Removes a temporary file on every way out unless it was put in place.
class TTempFile {
public:
    // The file is made in the folder it will be served from, because a rename replaces a file in
    // one step only within one file system. An empty path means that it could not be made, so
    // callers test Path() first.
    TTempFile(const std::string& folder, const std::string& prefix)
        : FPath(Platform::MakeTempFile(AddTrailingSeparator(folder), prefix)) {}
    ~TTempFile() {
        if (!FPath.empty()) Platform::DeleteFile(FPath);
    }
    // A copy would hold the same path, and the first of the two to be destroyed would delete the
    // file under the other.
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    const std::string& Path() const { return FPath; }
    // Committed to disk, with the permissions of the file it replaces (a new
    // one readable by all: the web server must read it), renamed to target.
    bool MoveTo(const std::string& target, std::string& err) {
        Platform::TOSFile f;
        std::error_code ec;
        if (Platform::FileExists(target))
            Platform::MatchPermissions(FPath, target);
        else
            fs::permissions(FPath, fs::perms(0644), ec);
        // Commit must come before the rename: otherwise a power cut could leave the final name
        // pointing at data that never reached the disk.
        if (!f.Open(FPath, Platform::TFileAccess::faRead, &err) || !f.Commit() ||
            !Platform::RenameFile(FPath, target, &err)) {
            // Commit is given no err to fill, so its failure is explained by the system's last
            // error.
            if (err.empty()) err = Platform::LastErrorText();
            err = target + ": " + err;
            return false;
        }
        // The file now lives under target; the empty path tells the destructor that nothing is
        // left to delete.
        FPath.clear();
        return true;
    }

private:
    std::string FPath;
};

std::string Slashed(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Tests every entry with our engine, as a workstation will unpack it, and
// finds the client program among the files.
bool VerifyPackage(const std::string& zipFile, const std::string& exe, int& files, std::string& err) {
    TUnZipper zip;
    zip.SetZipName(zipFile);
    zip.SetDoProcessMessages(false);
    zip.SetTestOnly(true);
    zip.SetDoAll(true);
    std::string bad;
    zip.OnBadCRC = [&](TUnZipper& z, std::uint32_t, std::uint32_t, int index) {
        if (bad.empty()) bad = z.Entry(index).StoredName();
    };
    zip.OnSkippingFile = [&](TUnZipper&, TSkipReason, const std::string& name, int, bool&) {
        if (bad.empty()) bad = name;
    };
    int chosen = 0;
    zip.OnStartUnZipInfo = [&](TUnZipper&, int n, std::int64_t, bool&) { chosen = n; };
    try {
        files = zip.UnZip();
    } catch (const std::exception& e) {
        err = "the package cannot be read: " + std::string(e.what());
        return false;
    }
    if (!bad.empty() || files != chosen) {
        err = "the package fails its check" + (bad.empty() ? "" : " at " + Slashed(bad));
        return false;
    }
    if (files == 0) {
        err = "the package holds no files";
        return false;
    }
    bool haveExe = false;
    for (std::int32_t i = 0; i < zip.EntryCount(); ++i) {
        const std::string name = zip.Entry(i).StoredName();
        // Workstations skip such entries: the installation would lack them.
        if (!IsContainedRelativePath(name)) {
            err = "the package holds an entry outside its folder: " + Slashed(name);
            return false;
        }
        haveExe = haveExe || (!zip.Entry(i).IsFolder() && Slashed(name) == Slashed(exe));
    }
    if (haveExe) return true;
    err = "the package holds no " + exe + " (--exe)";
    // A ZIP made of the folder rather than of its contents.
    for (std::int32_t i = 0; i < zip.EntryCount(); ++i) {
        const std::string name = Slashed(zip.Entry(i).StoredName());
        const std::size_t slash = name.find('/');
        if (!zip.Entry(i).IsFolder() && slash != std::string::npos && name.substr(slash + 1) == Slashed(exe)) {
            const std::string top = name.substr(0, slash);
            err += "; it holds " + name + ": everything lies in its folder " + top +
                   "/, but workstations install the package's contents as they are. Make the ZIP inside that "
                   "folder (cd " + top + " && zip -r ../" + top + ".zip .), or publish the folder itself";
            break;
        }
    }
    return false;
}

std::string AddUrlSlash(std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

bool WriteWhole(const std::string& path, const std::string& text, std::string& err) {
    Platform::TOSFile f;
    if (!f.Open(path, Platform::TFileAccess::faWrite, &err)) return false;
    // A short write counts as a failure, so a truncated descriptor never goes on to be signed or
    // renamed.
    if (f.Write(text.data(), std::int64_t(text.size())) != std::int64_t(text.size())) {
        err = Platform::LastErrorText();
        return false;
    }
    return true;
}

// The source's own name however it is written: "ExamClient/", ".",
// "../ExamClient-2.zip".
std::string SourceName(const std::string& source) {
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(source), ec).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    return Platform::DirectoryExists(source) ? path.filename().string() : path.stem().string();
}

// The values the command line leaves out come from the current descriptor.
bool ChooseValues(const TPublishOptions& opts, const TDescriptor& current, TVersionInfo& v, std::string& err) {
    v.name = !opts.Name.empty() ? opts.Name : current.Info.name;
    if (v.name.empty()) v.name = SourceName(opts.Source);
    v.exe = !opts.Exe.empty() ? opts.Exe : current.Info.exe;
    v.dir = !opts.Dir.empty() ? opts.Dir : !current.Info.dir.empty() ? current.Info.dir : DefaultPackageDir;
    if (v.exe.empty()) {
        err = "which program does the package start? Give --exe";
        return false;
    }
    // Either would replace AutoUpdate's own files, or the folder the current
    // descriptor keeps its cache or installation in, on every workstation.
    for (const auto& [option, value] : {std::pair{"--name", &v.name}, std::pair{"--dir", &v.dir}})
        if (IsSafeName(*value) && IsProgramFolderName(*value)) {
            err = std::string(option) + " " + *value +
                  ": the workstations keep this name for AutoUpdate's own files (names starting with AutoUpdate "
                  "or a dot, 8.3 aliases such as ABCDEF~1)";
            return false;
        }
    if ((!SameTextAscii(v.name, current.Info.name) && SameTextAscii(v.name, current.Info.dir)) ||
        (!SameTextAscii(v.dir, current.Info.dir) && SameTextAscii(v.dir, current.Info.name))) {
        err = "name " + v.name + " and dir " + v.dir + " swap the current descriptor's folders (name " +
              current.Info.name + ", dir " + current.Info.dir + "): choose new ones";
        return false;
    }
    return true;
}

// The package from the source, a folder tree or a zip made elsewhere.
bool MakePackage(const std::string& source, const std::string& package, std::string& err) {
    if (Platform::DirectoryExists(source)) {
        const int written = WriteFolderZip(source, package, err);
        if (written == 0) err = "the package holds no files";
        return written > 0;
    }
    if (!Platform::FileExists(source)) {
        err = source + ": no such folder or file";
        return false;
    }
    std::error_code ec;
    fs::copy_file(source, package, fs::copy_options::overwrite_existing, ec);
    if (ec) err = source + ": " + ec.message();
    return !ec;
}

// The package's MD5 and name; sameBytes: the folder serves these bytes already.
bool NameThePackage(const TPublishOptions& opts, const TDescriptor& current, const std::string& package,
                    TVersionInfo& v, bool& sameBytes, std::string& err) {
    v.md5 = TMd5::MD5File(package);
    v.zip = !opts.Zip.empty() ? opts.Zip : v.name + "-" + v.md5.substr(0, 8) + ".zip";
    if (!IsValidVersionInfo(v)) {
        err = "name, zip, exe and dir must be paths inside their folders: " + v.name + ", " + v.zip + ", " +
              v.exe + ", " + v.dir;
        return false;
    }
    const std::string target = AddTrailingSeparator(opts.Folder) + NativeSeparators(v.zip);
    sameBytes = Platform::FileExists(target) && TMd5::MD5File(target) == v.md5;
    // Workstations that already hold the current descriptor download its
    // package by name: new bytes under that name would fail their check.
    if (!sameBytes && Platform::PathExists(target) && current.Info.zip == v.zip) {
        err = target + " is the package being served; give the new one another name (--zip)";
        return false;
    }
    return true;
}

// The torrent beside the package; the writer adds its keys to the new descriptor.
bool WriteTorrentFor(const TPublisher::TTorrentWriter& writer, const TPublishOptions& opts,
                     const TDescriptor& current, const std::string& package, const std::string& nextDescriptor,
                     const std::string& zip, const std::string& work, std::optional<TTempFile>& torrentFile,
                     std::string& err) {
    torrentFile.emplace(work, ".torrent-");
    if (torrentFile->Path().empty()) {
        err = work + ": " + Platform::LastErrorText();
        return false;
    }
    std::string webSeed;
    if (!opts.TorrentUrl.empty()) webSeed = AddUrlSlash(opts.TorrentUrl) + UrlPathOf(zip);
    const std::string seeder = !opts.Seeder.empty() ? opts.Seeder : current.Seeder;
    return writer({package, zip, torrentFile->Path(), zip + ".torrent", nextDescriptor, webSeed, seeder}, err);
}

// The renames that serve the new set, the descriptor last.
bool Serve(const std::string& folder, const std::string& zip, bool sameBytes, TTempFile& package,
           std::optional<TTempFile>& torrentFile, TTempFile& nextFile, const std::string& descriptor,
           std::string& err) {
    const std::string target = AddTrailingSeparator(folder) + NativeSeparators(zip);
    // A package served already keeps its file (and its readers).
    if (!sameBytes) {
        CreateDirectoryPath(ExtractFilePath(target));
        if (!package.MoveTo(target, err)) return false;
    }
    if (torrentFile && !torrentFile->MoveTo(target + ".torrent", err)) return false;
    return nextFile.MoveTo(descriptor, err);
}

// A dry run's work folder, removed with what is left in it on every way out.
struct TWorkFolder {
    std::string Path;
    ~TWorkFolder() {
        std::error_code ec;
        if (!Path.empty()) fs::remove_all(Path, ec);
    }
};

// The served packages that no descriptor in folder names, newest first;
// upgrade.ini names newZip (a dry run has not written it).
std::vector<std::string> UnnamedPackages(const std::string& folder, const std::string& newZip) {
    std::vector<std::string> named;
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name == DescriptorFileName) {
            named.push_back(newZip);
        } else if (e.path().extension() == ".ini" && e.is_regular_file(ec)) {
            if (auto d = ReadDescriptorFile(e.path().string())) named.push_back(d->Info.zip);
        } else if (e.path().extension() == ".zip" && !e.is_symlink(ec) && e.is_regular_file(ec)) {
            found.emplace_back(fs::last_write_time(e.path(), ec), name);
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> unnamed;
    for (const auto& [time, name] : found)
        if (std::find(named.begin(), named.end(), name) == named.end()) unnamed.push_back(name);
    return unnamed;
}

// Wipes the secret key on every way out.
struct TSecret {
    TSecretKey Key{};
    ~TSecret() { WipeSecret(Key.data(), Key.size()); }
};

}  // namespace

bool TPublisher::Publish(const TPublishOptions& opts, std::string& err) {
    const std::string& folder = opts.Folder;
    const std::string descriptor = AddTrailingSeparator(folder) + DescriptorFileName;
    if (!Platform::CanWriteDirectory(folder)) {
        err = folder + ": not a folder this account can write";
        return false;
    }
    if (opts.Torrent && !FTorrentWriter) {
        err = "--torrent: this build has no torrent writer";
        return false;
    }
    const TDescriptor current = ReadDescriptorFile(descriptor).value_or(TDescriptor{});
    TDescriptor next;
    if (!ChooseValues(opts, current, next.Info, err)) return false;
    if (opts.KeyFile.empty() && !opts.Unsigned && !current.Sig.empty()) {
        err = descriptor + " is signed: give --key, or --unsigned to publish without a signature";
        return false;
    }
    next.Report = opts.NoReport ? std::string() : !opts.Report.empty() ? opts.Report : current.Report;
    if (!next.Report.empty() && !ReportUrlFault(next.Report).empty()) {
        err = "the report URL " + next.Report + " is not an http:// URL of at most " +
              std::to_string(MaxReportUrlSize) + " bytes (--report, or --no-report)";
        return false;
    }
    TSecret secret;
    if (!opts.KeyFile.empty() && !ReadSecretKeyFile(opts.KeyFile, secret.Key, err)) return false;

    // The package, under a temporary name in the served folder (a dry run:
    // in a folder of its own, removed at the end).
    TWorkFolder dryRun;
    if (opts.DryRun) dryRun.Path = Platform::MakeTempDirectory(Platform::TempDir(), "publish-dry-run-");
    const std::string work = opts.DryRun ? dryRun.Path : folder;
    TTempFile package(work, ".publish-");
    if (package.Path().empty()) {
        err = (work.empty() ? Platform::TempDir() : work) + ": " + Platform::LastErrorText();
        return false;
    }
    int files = 0;
    if (!MakePackage(opts.Source, package.Path(), err) || !VerifyPackage(package.Path(), next.Info.exe, files, err))
        return false;
    bool sameBytes = false;
    if (!NameThePackage(opts, current, package.Path(), next.Info, sameBytes, err)) return false;
    // Workstations stop a download at this size and check free space for it.
    next.Size = std::to_string(Platform::FileSize(package.Path()));

    // The signed version of the descriptor being replaced, which the new
    // signature must exceed (workstations refuse older signed descriptors).
    if (!opts.KeyFile.empty()) next.Version = current.Version;
    TTempFile nextFile(work, ".upgrade-");
    if (nextFile.Path().empty() || !WriteWhole(nextFile.Path(), DescriptorText(next), err)) {
        err = work + ": " + (err.empty() ? Platform::LastErrorText() : err);
        return false;
    }
    // A room that had a swarm keeps it: a publish without the option would
    // otherwise send every workstation back to the proctor's link.
    std::optional<TTempFile> torrentFile;
    if (!opts.NoTorrent && FTorrentWriter && (opts.Torrent || !current.Torrent.empty()) &&
        !WriteTorrentFor(FTorrentWriter, opts, current, package.Path(), nextFile.Path(), next.Info.zip, work,
                         torrentFile, err))
        return false;
    // Signed last: the signature covers the torrent's keys.
    if (!opts.KeyFile.empty() && !SignDescriptorFile(nextFile.Path(), package.Path(), secret.Key, err)) return false;
    ReadFileText(nextFile.Path(), FDescriptorText);
    if (!opts.DryRun && !Serve(folder, next.Info.zip, sameBytes, package, torrentFile, nextFile, descriptor, err))
        return false;
    FPruned.clear();
    if (opts.Prune >= 0) {
        std::vector<std::string> unnamed = UnnamedPackages(folder, next.Info.zip);
        // A dry run has not served the new package: it is not among them.
        for (std::size_t i = std::size_t(opts.Prune); i < unnamed.size(); ++i) {
            const std::string path = AddTrailingSeparator(folder) + unnamed[i];
            if (!opts.DryRun) {
                std::string ignored;
                if (!Platform::DeleteFile(path, &ignored)) continue;
                if (Platform::FileExists(path + ".torrent")) Platform::DeleteFile(path + ".torrent", &ignored);
            }
            FPruned.push_back(unnamed[i]);
        }
    }
    FPackageName = next.Info.zip;
    FMd5 = next.Info.md5;
    FFiles = files;
    return true;
}

