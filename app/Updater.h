#pragma once

// The update sequence without any window: launch arguments, the descriptor,
// the package cache, installation and launch. It reaches the screen only
// through IUpdateView and the settings dialog only through ISettingsDialog.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PackageUnpack.h"
#include "Signature.h"
#include "UpdateView.h"
#include "uPublic.h"

class THttpClient;
class TPeerFetch;
struct TDescriptor;

class TUpdater {
public:
    TUpdater(IUpdateView& view, ISettingsDialog& dialog);
    ~TUpdater();
    TUpdater(const TUpdater&) = delete;
    TUpdater& operator=(const TUpdater&) = delete;

    // ---- working state (all empty until the steps fill them) -------------
    TVersionInfo FVersionInfo;
    std::string FCfgFile;      // FAppDir + "AutoUpdateCfg.ini"
    std::string FAppDir;       // the program's folder, ending in the separator
    std::string FInstallDir;
    std::string FInstallBase;  // equals FAppDir
    std::string FPackageFile;
    std::string FTempDir;      // ends in the separator
    std::string FPackageDir;
    std::string FServerUrl;
    std::string FClientArgs;   // joined by single spaces
    std::string FErrorMsg;     // the failed step's message; empty while none failed
    // With a public key in section security of the settings file: the SHA-256
    // that the descriptor's valid signature vouches for. Empty without a key.
    std::optional<TSha256Digest> FSignedSha256;
    std::uint64_t FSignedVersion = 0;
    bool FSignatureMismatch = false;  // a package had the MD5 but not the SHA-256
    // Beside the settings file, a second home of the public key and of the
    // highest signed version accepted here, so that losing the settings file
    // never turns signing off: FAppDir + "AutoUpdateKey.ini".
    std::string FKeyFile;
    // The legacy code page of the descriptor and of the package's entry names.
    std::string FLegacyCodePage = "CP936";
    // The command line held a descriptor URL without arguments for the client.
    bool FUsageError = false;

    // The program's own file; FAppDir and the settings file derive from it.
    // Defaults to the running program; tests point it into a temporary folder.
    std::string FProgramPath;
    // The sharer started after the client (beside the program by default).
    std::string FSharerProgram;

    // ---- start-up ----------------------------------------------------------
    // args: the command line without the program itself (argv[1..]). May show
    // the settings dialog. False: end the program quietly.
    bool ReadLaunchArgs(const std::vector<std::string>& args);
    // FAppDir, FCfgFile, FInstallBase, FTempDir.
    void InitFolders();
    // Throws Exception when the settings file cannot be written.
    void WriteRunError(bool value);

    // The whole sequence, then ShowFailure(FErrorMsg) when a step failed with a
    // message or EndProgram() once the client was started. Errors that no step
    // catches (a settings file that cannot be written) leave through here after
    // the failure display of any message already set.
    void RunTimer();

    // ---- the steps -----------------------------------------------------------
    bool PreparePackage();
    bool FetchServerDescriptor();
    bool ChoosePackageDir();
    std::string ReadConfiguredPackageDir(const std::string& cfgFile) const;
    bool WritePackageDir(const std::string& cfgFile, const std::string& folder);
    bool PackageIsCurrent();
    bool DownloadPackage();
    bool DownloadFile(const std::string& url, const std::string& fileName);
    // The swarm's attempt before the HTTP downloads, when the descriptor offers it.
    bool DownloadFromSwarm();
    // Unpacks the package into a staging folder and swaps it in. On success
    // the old installation is left moved aside, named as trash, for
    // RemoveOldInstallation; a failed attempt leaves nothing behind.
    bool InstallPackage();
    bool LaunchClient();
    // Removes what the last successful install moved aside; the window
    // repaints meanwhile. A run killed before it is done leaves trash that
    // the next run's recovery removes. Returns the message on what nobody
    // may delete (see RemoveLeftovers), empty when all went.
    std::string RemoveOldInstallation();

    // Unpacks every entry of zipName below destDir (the staging folder) and
    // returns the number of entries; throws on failure, EInstallFault with the
    // user's message. UnpackPackage by default; tests may watch what reaches it.
    using TExtractor = std::function<int(const std::string& zipName, const std::string& destDir,
                                         const std::function<void(int)>& onTotalPercent)>;
    TExtractor FExtractor;

    // The one HTTP client of the run (cookies live as long as it does).
    THttpClient& Http() { return *FHttp; }
    TPeerFetch& Peers() { return *FPeers; }

private:
    bool ReadServerDescriptor(const std::string& fileName);
    bool DescriptorIsAuthentic(const TDescriptor& descriptor, const TSignedExtras& swarmKeys);
    std::uint64_t HighestSignedVersion() const;
    void RememberSignedVersion();
    bool Unpack(const std::string& staging);
    void SetMilestone(int value);
    // Shows value if it lies strictly between two milestones and beyond the
    // value shown: the bar never moves back within a run.
    void ShowBetween(int low, int high, int value);
    void ReportDownload(std::int64_t received, std::int64_t total);
    void ReportUnzip(int percent);

    // The digest of the package as it was downloaded, so that the check that
    // follows a download need not read the file again.
    struct TDownloaded {
        std::string File;
        std::int64_t Size = -1;
        std::string Md5;
        std::optional<TSha256Digest> Sha256;  // only while a key is configured
    } FDownloaded;

    std::string FLocalFault;  // why the last download could not even be stored
    std::vector<std::string> FOldInstallation;  // moved aside by InstallPackage, still there
    IUpdateView& FView;
    ISettingsDialog& FDialog;
    std::unique_ptr<THttpClient> FHttp;
    std::unique_ptr<TPeerFetch> FPeers;
    int FShownProgress = 0;
};
