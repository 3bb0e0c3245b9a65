#include "Updater.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <random>
#include <thread>
#include <utility>

#include "Descriptor.h"
#include "Helpers.h"
#include "HttpClient.h"
#include "IniFile.h"
#include "InstallFolder.h"
#include "LaunchArgs.h"
#include "Md5.h"
#include "Messages.h"
#include "PackageDigest.h"
#include "PackageUnpack.h"
#include "PeerFetch.h"
#include "Platform.h"
#include "uPublic.h"

namespace {

// Milestones of the progress bar; downloads and unpacking move between them.
constexpr int ProgressStart = 10;
constexpr int ProgressInstall = 50;
constexpr int ProgressLaunch = 80;
constexpr int ProgressDone = 100;

// A package of no stated size stops at this many MiB ([server] maxpackagemb).
constexpr std::int64_t DefaultMaxPackageMb = 2048;
constexpr int DescriptorAttempts = 3;

std::string Megabytes(std::int64_t bytes) { return std::to_string((std::max<std::int64_t>(bytes, 0) + 1048575) >> 20); }

// "磁盘空间不足：folder 需要 n MB，只剩 m MB"
std::string NoSpaceText(const std::string& folder, std::int64_t need, std::int64_t free) {
    return std::string(MsgNoSpaceFor) + folder + MsgSpaceNeeds + Megabytes(need) + MsgSpaceLeft +
           std::to_string(std::max<std::int64_t>(free, 0) >> 20) + MsgSpaceUnit;
}

// A program this system can start: an ELF file, a script with its "#!"
// line, or a Windows program. A text or data file named as the client
// would replace a working installation by one that cannot start.
bool IsProgramFile(const std::string& path) {
    Platform::TOSFile file;
    char head[4] = {};
    if (!file.Open(path, Platform::TFileAccess::faRead, nullptr) || file.Read(head, 4) < 2) return false;
    const std::string_view h(head, 4);
    return h == "\x7F" "ELF" || h.starts_with("#!") || h.starts_with("MZ");
}

std::vector<std::string> SplitAtSpaces(std::string_view s) {
    std::vector<std::string> items;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) items.emplace_back(s.substr(start, i - start));
    }
    return items;
}

}  // namespace

TUpdater::TUpdater(IUpdateView& view, ISettingsDialog& dialog)
    : FExtractor([this](const std::string& zip, const std::string& dest, const std::function<void(int)>& onPercent) {
          return UnpackPackage(zip, dest, onPercent, FSettings.LegacyCodePage);
      }),
      FView(view),
      FDialog(dialog),
      FHttp(std::make_unique<THttpClient>()),
      FPeers(std::make_unique<TPeerFetch>(*FHttp)) {
    FSettings.ProgramPath = Platform::ProgramPath();
    FSettings.SharerProgram = ExtractFilePath(FSettings.ProgramPath) + "AutoUpdateShare";
    // Every request runs while the download text shows; a silent server gets
    // a text that says the window waits for it, not a frozen bar.
    FHttp->OnWaiting = [this](bool waiting) { FView.SetHintText(waiting ? MsgWaiting : MsgDownloading); };
}

TUpdater::~TUpdater() = default;

bool TUpdater::ReadLaunchArgs(const std::vector<std::string>& args) {
    std::vector<std::string> items = args;
    if (items.empty()) {
        std::string text;
        if (!GetLaunchText(ExtractFilePath(FSettings.ProgramPath) + CfgFileName, FDialog, text)) return false;
        items = SplitLaunchText(text);
    }
    // A descriptor URL alone is not enough: the client needs its arguments.
    if (items.size() < 2) {
        FLaunch.UsageError = !args.empty();
        return false;
    }
    FLaunch.ServerUrl = items[0];
    FLaunch.ClientArgs = items[1];
    for (std::size_t i = 2; i < items.size(); ++i) FLaunch.ClientArgs += " " + items[i];
    return true;
}

void TUpdater::InitFolders() {
    FSettings.AppDir = ExtractFilePath(FSettings.ProgramPath);
    FSettings.CfgFile = FSettings.AppDir + CfgFileName;
    FSettings.InstallBase = FSettings.AppDir;
    FSettings.TempDir = GetTempDir();
    FSettings.KeyFile = FSettings.AppDir + KeyFileName;
}

bool TUpdater::WriteRunError(bool value) {
    try {
        TIniFile ini(FSettings.CfgFile);
        if (ini.ReadString("server", "runError") == (value ? "1" : "0")) return true;
        ini.WriteBool("server", "runError", value);
        return true;
    } catch (const std::exception&) {
        // A full disk or a read-only file: the flag stays as it was.
        return false;
    }
}

void TUpdater::RunTimer() {
    bool launched = false;
    try {
        using enum TUpdatePhase;
        SetMilestone(ProgressStart);
        FView.SetHintText(MsgDownloading);
        FView.SetPhase(phDownload);
        // What a run killed during its install left behind: the old or the
        // new installation back in place, the rest gone, its space free again.
        std::string kept = RemoveLeftovers(RecoverInstallations(FSettings.InstallBase));
        if (PreparePackage()) {
            FView.SetHintText(MsgInstalling);
            SetMilestone(ProgressInstall);
            FView.SetPhase(phInstall);
            if (InstallPackage()) {
                FView.SetHintText(MsgLaunching);
                SetMilestone(ProgressLaunch);
                FView.SetPhase(phLaunch);
                if (LaunchClient()) {
                    SetMilestone(ProgressDone);
                    FView.SetPhase(phDone);
                    launched = true;
                }
            }
        }
        // The workstation is usable once the client runs; the old
        // installation goes meanwhile, while the window shows the last step.
        const std::string keptNow = RemoveOldInstallation();
        kept += (kept.empty() || keptNow.empty() ? "" : "\n") + keptNow;
        // Said once: a kept folder is never tried again.
        if (!kept.empty()) Platform::MessageBox(kept, TextProgramTitle, Platform::mbOK, Platform::TMsgKind::mkWarning);
    } catch (...) {
        try {
            RemoveOldInstallation();
        } catch (...) {
        }
        if (!FState.ErrorMsg.empty()) FView.ShowFailure(FState.ErrorMsg);
        throw;
    }
    // A message left over from a step that let the sequence go on (the package
    // folder could not be remembered) does not turn a started client into a failure.
    if (launched)
        FView.EndProgram();
    else if (!FState.ErrorMsg.empty())
        FView.ShowFailure(FState.ErrorMsg);
}

bool TUpdater::PreparePackage() {
    if (!FetchServerDescriptor()) {
        FView.SetHintText(FState.ErrorMsg);
        return false;
    }
    ChoosePackageDir();
    FState.SignatureMismatch = false;
    FState.FromHttp = FState.FromPeers = 0;
    TDownloaded downloaded;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (PackageIsCurrent(std::exchange(downloaded, {}))) return true;
        if (attempt == 0 && !RoomForDownload()) return false;
        if (attempt == 0 && DownloadFromSwarm() && PackageIsCurrent()) return true;
        DownloadPackage(downloaded);
    }
    // A cause on this machine (no folder, a full disk) is for the proctor to act on.
    FState.ErrorMsg = FState.SignatureMismatch ? MsgSignatureFailed : MsgDownloadFailed + FLocalFault;
    return false;
}

bool TUpdater::FetchServerDescriptor() {
    const std::string tmp = NewTempFileName(FSettings.TempDir);
    struct TRemove {
        const std::string& Name;
        ~TRemove() {
            std::string ignored;
            DeleteFileIfExists(Name, ignored);
        }
    } remove{tmp};

    // A busy proctor machine (a room starting at once) may answer one request
    // too late; an answer that is too large stays too large.
    FHttp->SetMaxBodySize(MaxDescriptorSize);
    bool fetched = false, answered = false;
    for (int attempt = 0; attempt < DescriptorAttempts && !fetched; ++attempt) {
        if (attempt > 0) PauseBeforeRetry(attempt);
        fetched = DownloadFile(FLaunch.ServerUrl, tmp);
        if (!fetched && !FHttp->NothingAnswered()) answered = true;
        if (!fetched && FHttp->LastFault() == THttpFault::hfTooLarge) break;
    }
    FHttp->SetMaxBodySize(-1);
    // The server answered, with something that is no descriptor.
    if (!fetched && FHttp->LastFault() == THttpFault::hfTooLarge) {
        FState.ErrorMsg = std::string(MsgBadDescriptor) + MsgDescriptorTooBig;
        return false;
    }
    if (!fetched) {
        // Only an address where nothing answers is for the settings dialog.
        if (!answered) WriteRunError(true);
        FState.ErrorMsg = MsgFetchFailed;
        return false;
    }
    return ReadServerDescriptor(tmp);
}

bool TUpdater::ReadServerDescriptor(const std::string& fileName) {
    auto refuse = [this](const std::string& fault) {
        FState.ErrorMsg = MsgBadDescriptor + fault;
        return false;
    };
    std::string raw, text;
    if (!ReadFileText(fileName, raw)) return refuse(OSErrorMessage(MsgCannotRead, fileName));
    TDescriptor descriptor;
    if (std::string fault = ParseDescriptor(raw, FSettings.LegacyCodePage, descriptor, &text);
        !fault.empty())
        return refuse(fault);
    FState.VersionInfo = descriptor.Info;
    FState.PackageSize = ParsePackageSize(descriptor.Size).value_or(-1);
    if (std::string fault = OtherPackageFault(); !fault.empty()) return refuse(fault);
    FTrust.emplace(FSettings.CfgFile, FSettings.KeyFile);
    TTrustPolicy::TVerdict verdict = FTrust->Check(descriptor);
    FState.Signed = verdict.Signed;
    if (!verdict.Refusal.empty()) {
        FState.ErrorMsg = verdict.Refusal;
        return false;
    }
    FPeers->TakeOffer(text, FSettings.CfgFile, FLaunch.ServerUrl);
    FView.SetDescriptor(descriptor);
    return true;
}

void TUpdater::PauseBeforeRetry(int attempt) {
    static std::minstd_rand random(
        unsigned(Platform::CurrentProcessId()) ^
        unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
    const int base = std::max(FSettings.RetryDelayMs, 0) * attempt;
    const int ms = base / 2 + (base > 0 ? int(random() % unsigned(base + 1)) : 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        Platform::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string TUpdater::OtherPackageFault() const {
    const std::string text = ReadSettingsText(FSettings.CfgFile);
    const TVersionInfo& v = FState.VersionInfo;
    for (const auto& [name, folder] : IniText::Entries(text, "config")) {
        if (SameTextAscii(name, v.name)) continue;
        if (SameTextAscii(WithoutTrailingBackslash(folder), FSettings.AppDir + v.name))
            return std::string(DescriptorKey::Name) + MsgTakenByOther + folder;
        if (SameTextAscii(name, v.dir))
            return std::string(DescriptorKey::Dir) + MsgTakenByOther + FSettings.AppDir + name;
    }
    return {};
}

bool TUpdater::ChoosePackageDir() {
    std::string configured = ReadConfiguredPackageDir(FSettings.CfgFile);
    FState.PackageDir =
        !configured.empty() ? configured : FSettings.AppDir + NativeSeparators(FState.VersionInfo.dir);
    // What killed runs left (temporary files, partial downloads of older
    // packages, a part longer than this one can be) goes before anything
    // needs space; a part of this one is resumed.
    THttpClient::RemoveLeftovers(AddTrailingSeparator(FState.PackageDir) + NativeSeparators(FState.VersionInfo.zip),
                                 PackageBound());
    if (configured.empty()) WritePackageDir(FSettings.CfgFile, FState.PackageDir);
    return true;
}

std::int64_t TUpdater::PackageBound() const {
    if (FState.PackageSize >= 0) return FState.PackageSize;
    std::int64_t mb = 0;
    try {
        if (!IniText::ParseInteger(TIniFile(FSettings.CfgFile).ReadString("server", "maxpackagemb"), mb) || mb <= 0)
            mb = DefaultMaxPackageMb;
    } catch (const std::exception&) {
        mb = DefaultMaxPackageMb;
    }
    return mb << 20;
}

bool TUpdater::RoomForDownload() {
    std::string msg;
    // A folder that cannot be made: the download says why.
    if (!EnsureFolder(FState.PackageDir, msg)) return true;
    std::int64_t free = Platform::FreeSpace(FState.PackageDir);
    if (free < 0) return true;
    // A part of unknown length that leaves no room is given up for the room.
    if (FState.PackageSize < 0 && free < FreeSpaceMargin && THttpClient::PartialSize(FState.PackageFile) > 0) {
        THttpClient::RemoveLeftovers(FState.PackageFile, 0);
        free = Platform::FreeSpace(FState.PackageDir);
    }
    std::int64_t need = FreeSpaceMargin;
    if (FState.PackageSize >= 0)
        need += FState.PackageSize - std::max<std::int64_t>(THttpClient::PartialSize(FState.PackageFile), 0);
    if (free >= need) return true;
    FState.ErrorMsg = MsgDownloadFailed + NoSpaceText(FState.PackageDir, need, free);
    return false;
}

std::string TUpdater::ReadConfiguredPackageDir(const std::string& cfgFile) const {
    try {
        std::string value = TIniFile(cfgFile).ReadString("config", FState.VersionInfo.name);
        if (value.empty() || !Platform::DirectoryExists(value)) return {};
        // Honoured only as the package folder at the root of a drive or share.
        std::string expected = std::string(PathDrivePart(value)) + Platform::PathDelim +
                               NativeSeparators(FState.VersionInfo.dir);
        return LowerAscii(value) == LowerAscii(expected) ? value : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

bool TUpdater::WritePackageDir(const std::string& cfgFile, const std::string& folder) {
    try {
        TIniFile ini(cfgFile);
        if (ini.ReadString("config", FState.VersionInfo.name) == folder) return true;
        ini.WriteString("config", FState.VersionInfo.name, folder);
        return true;
    } catch (const std::exception& e) {
        FState.ErrorMsg = e.what();
        return false;
    }
}

bool TUpdater::PackageIsCurrent() { return PackageIsCurrent(TDownloaded{}); }

bool TUpdater::PackageIsCurrent(const TDownloaded& downloaded) {
    FState.PackageFile = AddTrailingSeparator(FState.PackageDir) + NativeSeparators(FState.VersionInfo.zip);
    // Another length is another package: no need to read it.
    if (FState.PackageSize >= 0 && Platform::FileSize(FState.PackageFile) != FState.PackageSize) return false;
    const bool fresh = downloaded.File == FState.PackageFile && Platform::FileExists(FState.PackageFile) &&
                       downloaded.Size == Platform::FileSize(FState.PackageFile);
    if (!FState.Signed) {
        std::string digest;
        if (Platform::FileExists(FState.PackageFile))
            digest = fresh ? downloaded.Md5 : TMd5::MD5File(FState.PackageFile);
        return digest == FState.VersionInfo.md5;
    }
    TPackageDigests digests;
    if (!Platform::FileExists(FState.PackageFile)) return false;
    if (fresh && downloaded.Sha256)
        digests = {downloaded.Md5, *downloaded.Sha256};
    else if (!DigestPackageFile(FState.PackageFile, digests))
        return false;
    return DigestIsCurrent(digests);
}

bool TUpdater::DigestIsCurrent(const TPackageDigests& digests) {
    if (digests.Md5 != FState.VersionInfo.md5) return false;
    // Same MD5, other bytes: a forged package, never to be unpacked.
    if (digests.Sha256 == FState.Signed->Sha256) return true;
    FState.SignatureMismatch = true;
    return false;
}

bool TUpdater::DownloadPackage(TDownloaded& downloaded) {
    FLocalFault.clear();
    downloaded = {};
    std::string msg;
    if (!EnsureFolder(FState.PackageDir, msg)) {
        FState.ErrorMsg = FLocalFault = msg;
        return false;
    }
    std::string url = GetUrlBase(FLaunch.ServerUrl) + UrlPathOf(FState.VersionInfo.zip);
    TPackageDigest digest(FState.Signed.has_value());
    std::int64_t size = 0;
    FHttp->OnProgress = [this](std::int64_t received, std::int64_t total) {
        ReportDownload(received, total);
    };
    FHttp->OnData = [&](const char* data, std::size_t n) {
        digest.Update(data, n);
        size += std::int64_t(n);
    };
    // The package's stated size bounds the download; without one the cap and
    // the free space do, so that no server can fill the disk.
    const bool known = FState.PackageSize >= 0;
    const std::int64_t bound = PackageBound();
    std::int64_t maxBody = -1;
    bool spaceBound = false;
    if (!known) {
        maxBody = bound;
        const std::int64_t free = Platform::FreeSpace(FState.PackageDir);
        if (free >= 0 && free - FreeSpaceMargin < maxBody) {
            maxBody = std::max<std::int64_t>(free - FreeSpaceMargin, 0);
            spaceBound = true;
        }
    }
    FHttp->SetMaxBodySize(maxBody);
    bool ok = false;
    std::string cause;
    try {
        ok = FHttp->GetResumable(url, FState.PackageFile, known ? FState.PackageSize : -1, &cause);
    } catch (const std::exception& e) {
        // An error of this machine (no memory, a callback's fault): the
        // proctor cannot fix it, so the message says what it was.
        FLocalFault = e.what();
    }
    FHttp->SetMaxBodySize(-1);
    FHttp->OnProgress = nullptr;
    FHttp->OnData = nullptr;
    FState.FromHttp += size;
    if (!ok && FLocalFault.empty() && FHttp->LastFault() == THttpFault::hfTooLarge)
        FLocalFault = known        ? MsgOverSize + std::to_string(FState.PackageSize) + MsgBytesUnit
                      : spaceBound ? MsgNoSpaceFor + FState.PackageDir
                                   : MsgOverCap + std::to_string(bound >> 20) + MsgOverCapSetting;
    // A failed write names its cause in the user's words; any other local
    // failure (the file cannot be made or renamed) in the system's.
    if (!ok && FLocalFault.empty() && FHttp->LastFault() == THttpFault::hfLocal) {
        if (!FHttp->LocalCause().empty()) cause = FHttp->LocalCause();
        else if (!cause.empty()) cause = MsgSystemError + cause;
        FLocalFault = MsgCannotSavePackage + ShownPath(FState.PackageFile);
        if (!cause.empty()) FLocalFault += MsgCauseSeparator + cause;
    }
    // A resumed download saw only its own bytes: the check reads the whole file.
    if (ok && FHttp->ResumedFrom() == 0) {
        digest.Finish();
        downloaded = {FState.PackageFile, size, digest.Md5(), digest.Sha256()};
    }
    return ok;
}

bool TUpdater::DownloadFromSwarm() {
    std::string msg;
    if (!FPeers->Offered() || !EnsureFolder(FState.PackageDir, msg)) return false;
    const std::int64_t before = std::max<std::int64_t>(Platform::FileSize(FState.PackageFile), 0);
    const bool ok =
        FPeers->Download(GetUrlBase(FLaunch.ServerUrl) + UrlPathOf(FState.VersionInfo.zip), FState.PackageFile,
                         [this](std::int64_t done, std::int64_t total) { ReportDownload(done, total); });
    if (ok) FState.FromPeers = std::max<std::int64_t>(Platform::FileSize(FState.PackageFile) - before, 0);
    return ok;
}

bool TUpdater::DownloadFile(const std::string& url, const std::string& fileName) {
    if (fileName.empty()) return false;
    try {
        return FHttp->Get(url, fileName);
    } catch (const std::exception&) {
        return false;
    }
}

bool TUpdater::InstallPackage() {
    FState.InstallDir = AddTrailingSeparator(FSettings.InstallBase) + NativeSeparators(FState.VersionInfo.name);
    TInstallFolder folder(FState.InstallDir);
    std::string msg;
    const std::string staging = folder.CreateStaging(msg);
    if (staging.empty()) {
        FState.ErrorMsg = msg;
        return false;
    }
    // The sync before the swap writes the downloaded package too; it may go
    // to the disk while the unpack runs.
    if (Platform::TOSFile package; package.Open(FState.PackageFile, Platform::TFileAccess::faRead, nullptr))
        package.StartWriteback();
    bool ok = Unpack(staging);
    // A package without its client would replace a working installation by
    // one that cannot start.
    const std::string client = AddTrailingSeparator(staging) + NativeSeparators(FState.VersionInfo.exe);
    if (ok && !Platform::FileExists(client)) {
        FState.ErrorMsg = MsgClientMissing + ShownPath(NativeSeparators(FState.VersionInfo.exe));
        ok = false;
    } else if (ok && !IsProgramFile(client)) {
        FState.ErrorMsg = MsgNotAProgram + ShownPath(NativeSeparators(FState.VersionInfo.exe));
        ok = false;
    }
    if (ok) Platform::ReachedStep("install.unpacked");
    if (ok && !folder.SwapIn(staging, msg)) {
        FState.ErrorMsg = msg;
        ok = false;
    }
    if (!ok) {
        folder.Discard(staging);
        RemoveLeftovers(folder.Trash());
        return false;
    }
    FOldInstallation = folder.Trash();
    if (FState.Signed && FTrust) FTrust->Remember(*FState.Signed);
    return true;
}

std::string TUpdater::RemoveOldInstallation() {
    const std::vector<std::string> trash =
        HandOverRemoval(FSettings.RemoverCommand, std::exchange(FOldInstallation, {}));
    if (trash.empty()) return {};
    // On a thread of its own, so that the window repaints meanwhile.
    std::future<std::string> removal = std::async(std::launch::async, [&trash] { return RemoveLeftovers(trash); });
    while (removal.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) Platform::PumpMessages();
    return removal.get();
}

bool TUpdater::Unpack(const std::string& staging) {
    try {
        if (FExtractor(FState.PackageFile, staging, [this](int percent) { ReportUnzip(percent); }) != 0) return true;
        FState.ErrorMsg = MsgUnpackFailed;
    } catch (const EInstallFault& e) {
        FState.ErrorMsg = e.what();
    } catch (...) {
        // The engine's own text means nothing to the user here.
        FState.ErrorMsg = MsgUnpackFailed;
    }
    return false;
}

bool TUpdater::LaunchClient() {
    const std::string path = AddTrailingSeparator(FState.InstallDir) + NativeSeparators(FState.VersionInfo.exe);
    if (!Platform::FileExists(path)) {
        FState.ErrorMsg = MsgClientMissing + ShownPath(NativeSeparators(FState.VersionInfo.exe));
        return false;
    }
    // Packages made on Windows carry no execute bits.
    Platform::MakeExecutable(path);
    // The client runs for the whole exam: it must not inherit our connections.
    FHttp->Disconnect();
    FPeers->Close();
    if (!Platform::StartProgram(path, SplitAtSpaces(FLaunch.ClientArgs))) {
        FState.ErrorMsg = MsgClientNotStarted + NativeSeparators(FState.VersionInfo.exe);
        return false;
    }
    FPeers->ShareAfterLaunch(FState.PackageFile, FSettings.SharerProgram);
    return true;
}

void TUpdater::SetMilestone(int value) {
    FShownProgress = value;
    FView.SetProgress(value);
}

void TUpdater::ShowBetween(int low, int high, int value) {
    // A new download attempt starts again from nothing; the bar stays where
    // the last one got to until this one passes it.
    if (value <= std::max(low, FShownProgress) || value >= high) return;
    FShownProgress = value;
    FView.SetProgress(value);
}

void TUpdater::ReportDownload(std::int64_t received, std::int64_t total) {
    if (total <= 0) return;
    ShowBetween(ProgressStart, ProgressInstall,
                ProgressStart + int((ProgressInstall - ProgressStart) * std::min(received, total) / total));
}

void TUpdater::ReportUnzip(int percent) {
    ShowBetween(ProgressInstall, ProgressLaunch,
                ProgressInstall + (ProgressLaunch - ProgressInstall) * std::clamp(percent, 0, 100) / 100);
}
