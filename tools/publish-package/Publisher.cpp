/*
 * Turns a folder tree or a ready zip into a served update: it settles the descriptor values,
 * builds the package in a temporary file, tests it, takes its MD5, writes and perhaps signs a
 * temporary descriptor, then renames both into place. The temporary files lie in the served folder
 * itself, and their owner objects delete them on a return before the renames. The current
 * upgrade.ini is read once near the start; it supplies defaults and guards against dropping a
 * signature or overwriting the package it names.
 */
#include "Publisher.h"

#include <filesystem>

#include "Helpers.h"
#include "IniFile.h"
#include "Md5.h"
#include "PackageWriter.h"
#include "Platform.h"
#include "Signature.h"
#include "UnZipper.h"
#include "uPublic.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* DescriptorName = "upgrade.ini";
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
    // Keeps the first entry that failed its CRC or was skipped; later ones do not replace it, so
    // the message names where the trouble began.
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
    // The count catches failures that reached neither handler: 11 entries done of 12 chosen is
    // refused even when no name was recorded.
    if (!bad.empty() || files != chosen) {
        err = "the package fails its check" + (bad.empty() ? "" : " at " + Slashed(bad));
        return false;
    }
    if (files == 0) {
        err = "the package holds no files";
        return false;
    }
    // Both names are compared with "/" separators, so --exe bin\client matches an entry stored as
    // bin/client. Case must agree, and a folder of that name does not count.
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
    if (!haveExe) err = "the package holds no " + exe + " (--exe)";
    return haveExe;
}

// version: the signed version of the descriptor being replaced, which the
// new signature must exceed (workstations refuse older signed descriptors).
std::string DescriptorText(const TVersionInfo& v, const std::string& version) {
    // Built from these values alone: other keys of the descriptor being replaced are not carried
    // over.
    std::string text = "[settings]\nname=" + v.name + "\nzip=" + v.zip + "\nmd5=" + v.md5 + "\nexe=" + v.exe +
                       "\ndir=" + v.dir + "\n";
    if (!version.empty()) text += "version=" + version + "\n";
    return text;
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

}  // namespace

// Refusals that need no package come first, so that a wrong option costs no zipping.
bool TPublisher::Publish(const TPublishOptions& opts, std::string& err) {
    const std::string folder = opts.Folder;
    const std::string descriptor = AddTrailingSeparator(folder) + DescriptorName;
    if (!Platform::CanWriteDirectory(folder)) {
        err = folder + ": not a folder this account can write";
        return false;
    }
    if (opts.Torrent && !FTorrentWriter) {
        err = "--torrent: this build has no torrent writer";
        return false;
    }

    // The current descriptor gives what the command line leaves out.
    const TIniFile current(descriptor);
    TVersionInfo v;
    v.name = !opts.Name.empty() ? opts.Name : current.ReadString("settings", "name");
    if (v.name.empty()) v.name = fs::path(opts.Source).lexically_normal().filename().stem().string();
    v.exe = !opts.Exe.empty() ? opts.Exe : current.ReadString("settings", "exe");
    v.dir = !opts.Dir.empty() ? opts.Dir : current.ReadString("settings", "dir", DefaultPackageDir);
    if (v.exe.empty()) {
        err = "which program does the package start? Give --exe";
        return false;
    }
    // Dropping a signature has to be asked for; otherwise a forgotten --key would quietly put an
    // unsigned descriptor over a signed one.
    if (opts.KeyFile.empty() && !opts.Unsigned && !current.ReadString("settings", "sig").empty()) {
        err = descriptor + " is signed: give --key, or --unsigned to publish without a signature";
        return false;
    }
    // The wiper is declared after the key, so it is destroyed first, while the key still exists,
    // and clears it on every return from here on.
    TSecretKey secret{};
    struct TWipe {
        TSecretKey& Key;
        ~TWipe() { WipeSecret(Key.data(), Key.size()); }
    } wipe{secret};
    if (!opts.KeyFile.empty() && !ReadSecretKeyFile(opts.KeyFile, secret, err)) return false;

    // The package, under a temporary name in the served folder.
    TTempFile package(folder, ".publish-");
    if (package.Path().empty()) {
        err = folder + ": " + Platform::LastErrorText();
        return false;
    }
    if (Platform::DirectoryExists(opts.Source)) {
        const int written = WriteFolderZip(opts.Source, package.Path(), err);
        if (written < 0) return false;
        if (written == 0) {
            err = "the package holds no files";
            return false;
        }
    } else if (Platform::FileExists(opts.Source)) {
        std::error_code ec;
        // Without overwrite_existing, copy_file reports an error when a file already stands at the
        // temporary path.
        fs::copy_file(opts.Source, package.Path(), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            err = opts.Source + ": " + ec.message();
            return false;
        }
    } else {
        err = opts.Source + ": no such folder or file";
        return false;
    }
    int files = 0;
    if (!VerifyPackage(package.Path(), v.exe, files, err)) return false;

    v.md5 = TMd5::MD5File(package.Path());
    // With name Exam and an MD5 starting 0123456789, the default is Exam-01234567.zip. Changed
    // contents thus normally get a new name by themselves.
    v.zip = !opts.Zip.empty() ? opts.Zip : v.name + "-" + v.md5.substr(0, 8) + ".zip";
    // Has to wait until zip is settled, and has to precede target, which is built from it.
    if (!IsValidVersionInfo(v)) {
        err = "name, zip, exe and dir must be paths inside their folders: " + v.name + ", " + v.zip + ", " +
              v.exe + ", " + v.dir;
        return false;
    }
    const std::string target = AddTrailingSeparator(folder) + NativeSeparators(v.zip);
    // Publishing identical bytes again under the same name is allowed: only the descriptor is then
    // replaced, and the temporary package is deleted on return.
    const bool sameBytes = Platform::FileExists(target) && TMd5::MD5File(target) == v.md5;
    // Workstations that already hold the current descriptor download its
    // package by name: new bytes under that name would fail their check.
    if (!sameBytes && Platform::PathExists(target) &&
        current.ReadString("settings", "zip") == v.zip) {
        err = target + " is the package being served; give the new one another name (--zip)";
        return false;
    }

    TTempFile next(folder, ".upgrade-");
    // Only a signed run carries the old version over; an unsigned descriptor gets no version line.
    const std::string version = opts.KeyFile.empty() ? std::string() : current.ReadString("settings", "version");
    if (next.Path().empty() || !WriteWhole(next.Path(), DescriptorText(v, version), err)) {
        err = folder + ": " + (err.empty() ? Platform::LastErrorText() : err);
        return false;
    }
    // Signing and the torrent work on the temporary files, so a failure here leaves the current
    // descriptor in force. The torrent writer is also given v.zip, since the package does not have
    // its served name yet.
    if (!opts.KeyFile.empty() && !SignDescriptorFile(next.Path(), package.Path(), secret, err)) return false;
    if (opts.Torrent && !FTorrentWriter(package.Path(), v.zip, next.Path(), err)) return false;

    if (sameBytes) {
        // Served already: leave that file (and its readers) alone.
    } else {
        // zip may name a subfolder, as in old/Exam.zip, which the rename would not create.
        CreateDirectoryPath(ExtractFilePath(target));
        if (!package.MoveTo(target, err)) return false;
    }
    if (!next.MoveTo(descriptor, err)) return false;
    // Set only after both files are in place, so a failed run leaves the results of the last
    // successful one.
    FPackageName = v.zip;
    FMd5 = v.md5;
    FFiles = files;
    return true;
}
