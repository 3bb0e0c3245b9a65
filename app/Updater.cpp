#include "Updater.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Helpers.h"
#include "HttpClient.h"
#include "IniFile.h"
#include "LaunchArgs.h"
#include "Md5.h"
#include "Platform.h"
#include "UnZipper.h"

namespace {

constexpr const char* MsgFetchFailed = "获取服务器版本失败!";
constexpr const char* MsgBadDescriptor = "服务器Ini文本错误！";
constexpr const char* MsgDownloadFailed = "下载安装包失败!";
constexpr const char* MsgSignatureFailed = "安装包签名校验失败！";
constexpr const char* MsgUnpackFailed = "安装数据解包失败！";
constexpr const char* MsgClientMissing = "错误：没有找到";
constexpr const char* MsgClientNotStarted = "错误：无法启动";

// Milestones of the progress bar; downloads and unpacking move between them.
constexpr int ProgressStart = 10;
constexpr int ProgressInstall = 50;
constexpr int ProgressLaunch = 80;
constexpr int ProgressDone = 100;

// The package name is a file name; in the URL every byte outside the safe
// set of a path goes percent-encoded, so spaces, "#", "?" and non-ASCII names
// reach the server as the file they name.
std::string UrlPathOf(std::string_view name) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\') c = '/';
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=:@/").find(char(c)) != std::string_view::npos;
        if (safe) {
            out += char(c);
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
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

int ExtractAll(const std::string& zipName, const std::string& destDir,
               const std::function<void(int)>& onTotalPercent) {
    TUnZipper zipExe;
    zipExe.SetDoAll(true);
    zipExe.SetRecreateDirs(true);
    zipExe.SetZipName(zipName);
    zipExe.SetDestDir(destDir);
    zipExe.SetOverwriteMode(TUZOverwriteMode::Always);
    // Links stay on: client packages for Linux carry library version links,
    // and one that would lead out of the installation is refused.
    zipExe.SetCreateLinks(true);
    zipExe.OnTotalPercentDone = [&](TUnZipper&, int percent) { onTotalPercent(percent); };
    // An entry left out (corrupt, refused, or missing from a directory that
    // had to be rebuilt) is a broken installation, however many others were
    // unpacked.
    bool entryFailed = false;
    zipExe.OnSkippingFile = [&](TUnZipper&, TSkipReason, const std::string&, int, bool&) { entryFailed = true; };
    zipExe.OnBadCRC = [&](TUnZipper&, std::uint32_t, std::uint32_t, int) { entryFailed = true; };
    zipExe.OnEntryFailed = [&](TUnZipper&, int, const std::string&, const std::string&) { entryFailed = true; };
    const int extracted = zipExe.UnZip();
    return entryFailed || zipExe.Rebuilt() ? 0 : extracted;
}

}  // namespace

TUpdater::TUpdater(IUpdateView& view, ISettingsDialog& dialog)
    : FProgramPath(Platform::ProgramPath()),
      FExtractor(ExtractAll),
      FView(view),
      FDialog(dialog),
      FHttp(std::make_unique<THttpClient>()) {}

TUpdater::~TUpdater() = default;

bool TUpdater::ReadLaunchArgs(const std::vector<std::string>& args) {
    std::vector<std::string> items = args;
    if (items.empty()) {
        std::string text;
        if (!GetLaunchText(ExtractFilePath(FProgramPath) + CfgFileName, FDialog, text)) return false;
        items = SplitLaunchText(text);
    }
    // A descriptor URL alone is not enough: the client needs its arguments.
    if (items.size() < 2) return false;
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
}

void TUpdater::WriteRunError(bool value) { TIniFile(FCfgFile).WriteBool("server", "runError", value); }

void TUpdater::RunTimer() {
    bool launched = false;
    try {
        using enum TUpdatePhase;
        SetMilestone(ProgressStart);
        FView.SetHintText("正在下载最新版本...");
        FView.SetPhase(phDownload);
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
    } catch (...) {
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
    FSignatureMismatch = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (PackageIsCurrent()) return true;
        DownloadPackage();
    }
    FErrorMsg = FSignatureMismatch ? MsgSignatureFailed : MsgDownloadFailed;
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

    if (!DownloadFile(FServerUrl, tmp)) {
        WriteRunError(true);
        FErrorMsg = MsgFetchFailed;
        return false;
    }
    try {
        TIniFile ini(tmp);
        FVersionInfo.name = ini.ReadString("settings", "name");
        FVersionInfo.zip = ini.ReadString("settings", "zip");
        FVersionInfo.md5 = LowerAscii(ini.ReadString("settings", "md5"));
        FVersionInfo.exe = ini.ReadString("settings", "exe");
        FVersionInfo.dir = ini.ReadString("settings", "dir");
        if (IsValidVersionInfo(FVersionInfo) && DescriptorIsAuthentic(ini)) return true;
    } catch (const std::exception&) {
        // An unreadable descriptor is as bad as a malformed one.
    }
    FErrorMsg = MsgBadDescriptor;
    return false;
}

// No key configured: every valid descriptor, as always. A key, even a
// malformed one, admits only a descriptor that it signed.
bool TUpdater::DescriptorIsAuthentic(const TIniFile& descriptor) {
    FSignedSha256.reset();
    std::string keyText = TIniFile(FCfgFile).ReadString("security", "publickey");
    if (keyText.empty()) return true;
    if (auto key = ParsePublicKey(keyText))
        FSignedSha256 = VerifyDescriptor(FVersionInfo, descriptor.ReadString("settings", "sha256"),
                                         descriptor.ReadString("settings", "sig"), *key);
    return FSignedSha256.has_value();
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
    std::string msg;
    if (!EnsureFolder(FPackageDir, msg)) {
        FErrorMsg = msg;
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
    bool ok = DownloadFile(url, FPackageFile);
    FHttp->OnProgress = nullptr;
    FHttp->OnData = nullptr;
    if (ok)
        FDownloaded = {FPackageFile, size, TMd5::DigestToHex(TMd5::MD5Final(md5)),
                       sha256 ? std::optional(sha256->Final()) : std::nullopt};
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
    FInstallDir = AddTrailingSeparator(FInstallBase) + NativeSeparators(FVersionInfo.name);
    std::string msg;
    if (!EmptyFolder(FInstallDir, msg)) {
        FErrorMsg = msg;
        return false;
    }
    try {
        if (FExtractor(FPackageFile, FInstallDir, [this](int percent) { ReportUnzip(percent); }) != 0)
            return true;
    } catch (...) {
        // The engine's own text means nothing to the user here.
    }
    FErrorMsg = MsgUnpackFailed;
    return false;
}

bool TUpdater::LaunchClient() {
    const std::string path = AddTrailingSeparator(FInstallDir) + NativeSeparators(FVersionInfo.exe);
    if (!Platform::FileExists(path)) {
        FErrorMsg = MsgClientMissing + FVersionInfo.exe;
        return false;
    }
    // Packages made on Windows carry no execute bits.
    Platform::MakeExecutable(path);
    // The client runs for the whole exam: it must not inherit our connections.
    FHttp->Disconnect();
    if (!Platform::StartProgram(path, SplitAtSpaces(FClientArgs))) {
        FErrorMsg = MsgClientNotStarted + FVersionInfo.exe;
        return false;
    }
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
