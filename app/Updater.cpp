#include "Updater.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include "Descriptor.h"
#include "Helpers.h"
#include "HttpClient.h"
#include "IniFile.h"
#include "InstallFolder.h"
#include "LaunchArgs.h"
#include "Md5.h"
#include "PackageUnpack.h"
#include "PeerFetch.h"
#include "Platform.h"

namespace {

constexpr const char* MsgFetchFailed = "获取服务器版本失败!";
constexpr const char* MsgBadDescriptor = "服务器Ini文本错误！";
constexpr const char* MsgDownloadFailed = "下载安装包失败!";
constexpr const char* MsgSignatureFailed = "安装包签名校验失败！";
constexpr const char* MsgClientMissing = "错误：没有找到";
constexpr const char* MsgClientNotStarted = "错误：无法启动";
constexpr const char* MsgDownloading = "正在下载最新版本...";
constexpr const char* MsgWaiting = "正在等待监考机响应…";
constexpr const char* MsgTooBig = "文件大于 64 KiB，不是升级描述文件";
constexpr const char* KeyFileName = "AutoUpdateKey.ini";

// Milestones of the progress bar; downloads and unpacking move between them.
constexpr int ProgressStart = 10;
constexpr int ProgressInstall = 50;
constexpr int ProgressLaunch = 80;
constexpr int ProgressDone = 100;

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
    : FProgramPath(Platform::ProgramPath()),
      FExtractor([this](const std::string& zip, const std::string& dest, const std::function<void(int)>& onPercent) {
          return UnpackPackage(zip, dest, onPercent, FLegacyCodePage);
      }),
      FView(view),
      FDialog(dialog),
      FHttp(std::make_unique<THttpClient>()),
      FPeers(std::make_unique<TPeerFetch>(*FHttp)) {
    FSharerProgram = ExtractFilePath(FProgramPath) + "AutoUpdateShare";
    // Every request runs while the download text shows; a silent server gets
    // a text that says the window waits for it, not a frozen bar.
    FHttp->OnWaiting = [this](bool waiting) { FView.SetHintText(waiting ? MsgWaiting : MsgDownloading); };
}

TUpdater::~TUpdater() = default;

bool TUpdater::ReadLaunchArgs(const std::vector<std::string>& args) {
    std::vector<std::string> items = args;
    if (items.empty()) {
        std::string text;
        if (!GetLaunchText(ExtractFilePath(FProgramPath) + CfgFileName, FDialog, text)) return false;
        items = SplitLaunchText(text);
    }
    // A descriptor URL alone is not enough: the client needs its arguments.
    if (items.size() < 2) {
        FUsageError = !args.empty();
        return false;
    }
    FServerUrl = items[0];
    FClientArgs = items[1];
    for (std::size_t i = 2; i < items.size(); ++i) FClientArgs += " " + items[i];
    return true;
}

void TUpdater::InitFolders() {
    FAppDir = ExtractFilePath(FProgramPath);
    FCfgFile = FAppDir + CfgFileName;
    FInstallBase = FAppDir;
    FTempDir = GetTempDir();
    FKeyFile = FAppDir + KeyFileName;
}

void TUpdater::WriteRunError(bool value) { TIniFile(FCfgFile).WriteBool("server", "runError", value); }

void TUpdater::RunTimer() {
    bool launched = false;
    try {
        using enum TUpdatePhase;
        SetMilestone(ProgressStart);
        FView.SetHintText(MsgDownloading);
        FView.SetPhase(phDownload);
        // What a run killed during its install left behind: the old or the
        // new installation back in place, the rest gone, its space free again.
        std::string kept = RemoveLeftovers(RecoverInstallations(FInstallBase));
        if (PreparePackage()) {
            FView.SetHintText("正在更新安装...");
            SetMilestone(ProgressInstall);
            FView.SetPhase(phInstall);
            if (InstallPackage()) {
                FView.SetHintText("正在启动考试机...");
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
        if (!kept.empty()) Platform::MessageBox(kept, "考试机更新程序", Platform::mbOK, Platform::TMsgKind::mkWarning);
    } catch (...) {
        try {
            RemoveOldInstallation();
        } catch (...) {
        }
        if (!FErrorMsg.empty()) FView.ShowFailure(FErrorMsg);
        throw;
    }
    // A message left over from a step that let the sequence go on (the package
    // folder could not be remembered) does not turn a started client into a failure.
    if (launched)
        FView.EndProgram();
    else if (!FErrorMsg.empty())
        FView.ShowFailure(FErrorMsg);
}

bool TUpdater::PreparePackage() {
    if (!FetchServerDescriptor()) {
        FView.SetHintText(FErrorMsg);
        return false;
    }
    ChoosePackageDir();
    // What killed runs left: temporary files, partial downloads of older
    // packages; a part of this one is resumed.
    THttpClient::RemoveLeftovers(AddTrailingSeparator(FPackageDir) + NativeSeparators(FVersionInfo.zip));
    FSignatureMismatch = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (PackageIsCurrent()) return true;
        if (attempt == 0 && DownloadFromSwarm() && PackageIsCurrent()) return true;
        DownloadPackage();
    }
    // A cause on this machine (no folder, a full disk) is for the proctor to act on.
    FErrorMsg = FSignatureMismatch ? MsgSignatureFailed : MsgDownloadFailed + FLocalFault;
    return false;
}

bool TUpdater::FetchServerDescriptor() {
    const std::string tmp = NewTempFileName(FTempDir);
    struct TRemove {
        const std::string& Name;
        ~TRemove() {
            std::string ignored;
            DeleteFileIfExists(Name, ignored);
        }
    } remove{tmp};

    FHttp->SetMaxBodySize(MaxDescriptorSize);
    const bool fetched = DownloadFile(FServerUrl, tmp);
    FHttp->SetMaxBodySize(-1);
    // The server answered, with something that is no descriptor.
    if (!fetched && FHttp->LastFault() == THttpFault::hfTooLarge) {
        FErrorMsg = std::string(MsgBadDescriptor) + MsgTooBig;
        return false;
    }
    if (!fetched) {
        WriteRunError(true);
        FErrorMsg = MsgFetchFailed;
        return false;
    }
    return ReadServerDescriptor(tmp);
}

bool TUpdater::ReadServerDescriptor(const std::string& fileName) {
    auto refuse = [this](const std::string& fault) {
        FErrorMsg = MsgBadDescriptor + fault;
        return false;
    };
    std::string raw, text;
    if (Platform::FileSize(fileName) > std::int64_t(MaxDescriptorSize))
        return refuse(MsgTooBig);
    if (!ReadFileText(fileName, raw)) return refuse(OSErrorMessage("无法读取", fileName));
    if (!DecodeDescriptorText(raw, FLegacyCodePage, text)) return refuse("无法识别的文字编码");
    TDescriptor descriptor;
    if (std::string fault = ReadDescriptor(text, descriptor); !fault.empty()) return refuse(fault);
    FVersionInfo = descriptor.Info;
    TSignedExtras swarmKeys = ReadSignedExtras(text);
    if (!DescriptorIsAuthentic(descriptor, swarmKeys)) return false;
    FPeers->TakeOffer(text, FCfgFile, FServerUrl);
    return true;
}

// No key anywhere: every valid descriptor, as always. A key, even a malformed
// one, admits only a descriptor that it signed, at no lower a version than
// the highest accepted here. The key lives in the settings file and in the
// key file beside it; either one keeps signing on.
bool TUpdater::DescriptorIsAuthentic(const TDescriptor& descriptor, const TSignedExtras& swarmKeys) {
    FSignedSha256.reset();
    std::string keyText = TIniFile(FCfgFile).ReadString("security", "publickey");
    const std::string pinned = TIniFile(FKeyFile).ReadString("security", "publickey");
    if (keyText.empty()) keyText = pinned;
    if (keyText.empty()) return true;
    auto key = ParsePublicKey(keyText);
    if (!key) {
        FErrorMsg = "本机设置的公钥无效：publickey 应为64位十六进制数字";
        return false;
    }
    // Each home gets the key the other one has; a copy that cannot be
    // written is no reason to stop, the other still holds it.
    try {
        if (pinned != keyText) TIniFile(FKeyFile).WriteString("security", "publickey", keyText);
        if (TIniFile(FCfgFile).ReadString("security", "publickey") != keyText)
            TIniFile(FCfgFile).WriteString("security", "publickey", keyText);
    } catch (const Exception&) {
    }
    if (descriptor.Sig.empty()) {
        FErrorMsg = std::string(MsgBadDescriptor) + "缺少签名 sig";
        return false;
    }
    if (!ParseVersion(descriptor.Version)) {
        FErrorMsg = std::string(MsgBadDescriptor) + "缺少签名版本 version，请用新版 sign-package 重新签名";
        return false;
    }
    auto values = VerifyDescriptor(FVersionInfo, descriptor.Sha256, descriptor.Version, descriptor.Sig, *key,
                                   swarmKeys);
    if (!values) {
        FErrorMsg = std::string(MsgBadDescriptor) + "签名无效";
        return false;
    }
    const std::uint64_t highest = HighestSignedVersion();
    if (values->Version < highest) {
        FErrorMsg = "服务器上的安装包版本（" + std::to_string(values->Version) + "）比本机已安装的版本（" +
                    std::to_string(highest) + "）旧，已拒绝降级！";
        return false;
    }
    FSignedSha256 = values->Sha256;
    FSignedVersion = values->Version;
    return true;
}

std::uint64_t TUpdater::HighestSignedVersion() const {
    std::uint64_t highest = 0;
    for (const std::string* file : {&FCfgFile, &FKeyFile})
        if (auto v = ParseVersion(TIniFile(*file).ReadString("security", "version")))
            highest = std::max(highest, *v);
    return highest;
}

void TUpdater::RememberSignedVersion() {
    if (!FSignedSha256 || FSignedVersion <= HighestSignedVersion()) return;
    for (const std::string* file : {&FKeyFile, &FCfgFile}) {
        try {
            TIniFile(*file).WriteString("security", "version", std::to_string(FSignedVersion));
        } catch (const Exception&) {
            // The other home still holds it.
        }
    }
}

bool TUpdater::ChoosePackageDir() {
    std::string configured = ReadConfiguredPackageDir(FCfgFile);
    if (!configured.empty()) {
        FPackageDir = configured;
    } else {
        FPackageDir = FAppDir + NativeSeparators(FVersionInfo.dir);
        WritePackageDir(FCfgFile, FPackageDir);
    }
    return true;
}

std::string TUpdater::ReadConfiguredPackageDir(const std::string& cfgFile) const {
    try {
        std::string value = TIniFile(cfgFile).ReadString("config", FVersionInfo.name);
        if (value.empty() || !Platform::DirectoryExists(value)) return {};
        // Honoured only as the package folder at the root of a drive or share.
        std::string expected = std::string(PathDrivePart(value)) + Platform::PathDelim +
                               NativeSeparators(FVersionInfo.dir);
        return LowerAscii(value) == LowerAscii(expected) ? value : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

bool TUpdater::WritePackageDir(const std::string& cfgFile, const std::string& folder) {
    try {
        TIniFile(cfgFile).WriteString("config", FVersionInfo.name, folder);
        return true;
    } catch (const std::exception& e) {
        FErrorMsg = e.what();
        return false;
    }
}

bool TUpdater::PackageIsCurrent() {
    FPackageFile = AddTrailingSeparator(FPackageDir) + NativeSeparators(FVersionInfo.zip);
    if (!FSignedSha256) {
        std::string digest;
        TDownloaded downloaded = std::exchange(FDownloaded, {});
        if (Platform::FileExists(FPackageFile))
            digest = downloaded.File == FPackageFile && downloaded.Size == Platform::FileSize(FPackageFile)
                         ? downloaded.Md5
                         : TMd5::MD5File(FPackageFile);
        return digest == FVersionInfo.md5;
    }
    TDownloaded downloaded = std::exchange(FDownloaded, {});
    TPackageDigests digests;
    if (!Platform::FileExists(FPackageFile)) return false;
    if (downloaded.File == FPackageFile && downloaded.Size == Platform::FileSize(FPackageFile) &&
        downloaded.Sha256)
        digests = {downloaded.Md5, *downloaded.Sha256};
    else if (!DigestPackageFile(FPackageFile, digests))
        return false;
    if (digests.Md5 != FVersionInfo.md5) return false;
    // Same MD5, other bytes: a forged package, never to be unpacked.
    if (digests.Sha256 == *FSignedSha256) return true;
    FSignatureMismatch = true;
    return false;
}

bool TUpdater::DownloadPackage() {
    FLocalFault.clear();
    std::string msg;
    if (!EnsureFolder(FPackageDir, msg)) {
        FErrorMsg = FLocalFault = msg;
        return false;
    }
    std::string url = GetUrlBase(FServerUrl) + UrlPathOf(FVersionInfo.zip);
    TMd5Context md5;
    TMd5::MD5Init(md5);
    std::optional<TSha256> sha256;
    if (FSignedSha256) sha256.emplace();
    std::int64_t size = 0;
    FHttp->OnProgress = [this](std::int64_t received, std::int64_t total) {
        ReportDownload(received, total);
    };
    FHttp->OnData = [&](const char* data, std::size_t n) {
        TMd5::MD5Update(md5, data, n);
        if (sha256) sha256->Update(data, n);
        size += std::int64_t(n);
    };
    FDownloaded = {};
    bool ok = false;
    try {
        ok = FHttp->GetResumable(url, FPackageFile);
    } catch (const std::exception&) {
    }
    FHttp->OnProgress = nullptr;
    FHttp->OnData = nullptr;
    if (!ok && FHttp->LastFault() == THttpFault::hfLocal)
        FLocalFault = "无法保存安装包 " + FPackageFile +
                      (FHttp->LocalCause().empty() ? std::string() : "：" + FHttp->LocalCause());
    // A resumed download saw only its own bytes: the check reads the whole file.
    if (ok && FHttp->ResumedFrom() == 0)
        FDownloaded = {FPackageFile, size, TMd5::DigestToHex(TMd5::MD5Final(md5)),
                       sha256 ? std::optional(sha256->Final()) : std::nullopt};
    return ok;
}

bool TUpdater::DownloadFromSwarm() {
    std::string msg;
    if (!FPeers->Offered() || !EnsureFolder(FPackageDir, msg)) return false;
    return FPeers->Download(GetUrlBase(FServerUrl) + UrlPathOf(FVersionInfo.zip), FPackageFile,
                            [this](std::int64_t done, std::int64_t total) { ReportDownload(done, total); });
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
    FInstallDir = AddTrailingSeparator(FInstallBase) + NativeSeparators(FVersionInfo.name);
    TInstallFolder folder(FInstallDir);
    std::string msg;
    const std::string staging = folder.CreateStaging(msg);
    if (staging.empty()) {
        FErrorMsg = msg;
        return false;
    }
    // The sync before the swap writes the downloaded package too; it may go
    // to the disk while the unpack runs.
    if (Platform::TOSFile package; package.Open(FPackageFile, Platform::TFileAccess::faRead, nullptr))
        package.StartWriteback();
    bool ok = Unpack(staging);
    // A package without its client would replace a working installation by
    // one that cannot start.
    if (ok && !Platform::FileExists(AddTrailingSeparator(staging) + NativeSeparators(FVersionInfo.exe))) {
        FErrorMsg = MsgClientMissing + NativeSeparators(FVersionInfo.exe);
        ok = false;
    }
    if (ok) Platform::ReachedStep("install.unpacked");
    if (ok && !folder.SwapIn(staging, msg)) {
        FErrorMsg = msg;
        ok = false;
    }
    if (!ok) {
        folder.Discard(staging);
        RemoveLeftovers(folder.Trash());
        return false;
    }
    FOldInstallation = folder.Trash();
    RememberSignedVersion();
    return true;
}

std::string TUpdater::RemoveOldInstallation() {
    const std::vector<std::string> trash = std::exchange(FOldInstallation, {});
    if (trash.empty()) return {};
    // On a thread of its own, so that the window repaints meanwhile.
    std::future<std::string> removal = std::async(std::launch::async, [&trash] { return RemoveLeftovers(trash); });
    while (removal.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) Platform::PumpMessages();
    return removal.get();
}

bool TUpdater::Unpack(const std::string& staging) {
    try {
        if (FExtractor(FPackageFile, staging, [this](int percent) { ReportUnzip(percent); }) != 0) return true;
        FErrorMsg = MsgUnpackFailed;
    } catch (const EInstallFault& e) {
        FErrorMsg = e.what();
    } catch (...) {
        // The engine's own text means nothing to the user here.
        FErrorMsg = MsgUnpackFailed;
    }
    return false;
}

bool TUpdater::LaunchClient() {
    const std::string path = AddTrailingSeparator(FInstallDir) + NativeSeparators(FVersionInfo.exe);
    if (!Platform::FileExists(path)) {
        FErrorMsg = MsgClientMissing + NativeSeparators(FVersionInfo.exe);
        return false;
    }
    // Packages made on Windows carry no execute bits.
    Platform::MakeExecutable(path);
    // The client runs for the whole exam: it must not inherit our connections.
    FHttp->Disconnect();
    FPeers->Close();
    if (!Platform::StartProgram(path, SplitAtSpaces(FClientArgs))) {
        FErrorMsg = MsgClientNotStarted + NativeSeparators(FVersionInfo.exe);
        return false;
    }
    FPeers->ShareAfterLaunch(FPackageFile, FSharerProgram);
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
