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

#include "Descriptor.h"
#include "PackageUnpack.h"
#include "Signature.h"
#include "TrustPolicy.h"
#include "UpdateView.h"

class THttpClient;
class TPeerFetch;

class TUpdater {
public:
    TUpdater(IUpdateView& view, ISettingsDialog& dialog);
    ~TUpdater();
    TUpdater(const TUpdater&) = delete;
    TUpdater& operator=(const TUpdater&) = delete;

    // Where the updater works and how it reads: set up before the run
    // (InitFolders fills the folders from the program's path).
    struct TSettings {
        // The program's own file; AppDir and the settings file derive from it.
        // Defaults to the running program; tests point it into a temporary folder.
        std::string ProgramPath;
        // The sharer started after the client (beside the program by default).
        std::string SharerProgram;
        // The detached program (and its leading arguments) that removes the
        // old installation once the client runs; empty: this process does.
        std::vector<std::string> RemoverCommand;
        std::string AppDir;       // the program's folder, ending in the separator
        std::string CfgFile;      // AppDir + "AutoUpdateCfg.ini"
        std::string KeyFile;      // AppDir + "AutoUpdateKey.ini": the key's second home
        std::string InstallBase;  // equals AppDir
        std::string TempDir;      // ends in the separator
        // The legacy code page of the descriptor and of the package's entry names.
        std::string LegacyCodePage = DefaultLegacyCodePage;
        // The pause before the second fetch of the descriptor (the third
        // waits twice as long), spread by half either way so that a room
        // does not ask again in step.
        int RetryDelayMs = 1000;
    } FSettings;

    // What the command line (or the settings dialog) asks for.
    struct TLaunch {
        std::string ServerUrl;
        std::string ClientArgs;   // joined by single spaces
        bool UsageError = false;  // a descriptor URL without arguments for the client
    } FLaunch;

    // What the steps found; all empty until they fill it.
    struct TState {
        TVersionInfo VersionInfo;
        std::int64_t PackageSize = -1;  // as the descriptor states it; -1: not stated
        std::string PackageDir;
        std::string PackageFile;
        std::string InstallDir;
        std::string ErrorMsg;  // the failed step's message; empty while none failed
        // Signed mode: what the descriptor's valid signature vouches for.
        // Empty without a key.
        std::optional<TSignedValues> Signed;
        bool SignatureMismatch = false;  // a package had the MD5 but not the SHA-256
        // Bytes of this run's package that came over HTTP and from peers; the
        // rest of it was in the cache.
        std::int64_t FromHttp = 0;
        std::int64_t FromPeers = 0;
    } FState;

    // ---- start-up ----------------------------------------------------------
    // args: the command line without the program itself (argv[1..]). May show
    // the settings dialog. False: end the program quietly.
    bool ReadLaunchArgs(const std::vector<std::string>& args);
    // The folders and files of FSettings.
    void InitFolders();
    // Writes the flag only when it changes. A settings file that cannot be
    // written is no reason to stop an update: false, and the run goes on.
    bool WriteRunError(bool value);

    // The whole sequence, then ShowFailure(FState.ErrorMsg) when a step failed with a
    // message or EndProgram() once the client was started. Errors that no step
    // catches (a settings file that cannot be written) leave through here after
    // the failure display of any message already set.
    void RunTimer();

    // ---- the steps -----------------------------------------------------------
    bool PreparePackage();
    bool FetchServerDescriptor();
    bool ChoosePackageDir();
    std::string ReadConfiguredPackageDir(const std::string& cfgFile) const;
    // Empty, or the fault (for MsgBadDescriptor) when name or dir is a folder
    // that the settings file remembers for another package: installing would
    // replace that package's cache, caching would fill its installation.
    std::string OtherPackageFault() const;
    bool WritePackageDir(const std::string& cfgFile, const std::string& folder);
    // The digest of a download as it came in, so that the check that follows
    // need not read the file again.
    struct TDownloaded {
        std::string File;
        std::int64_t Size = -1;
        std::string Md5;
        std::optional<TSha256Digest> Sha256;  // only in signed mode
    };
    bool PackageIsCurrent();
    // downloaded: what the download just before made, if any.
    bool PackageIsCurrent(const TDownloaded& downloaded);
    // One HTTP attempt; a cause on this machine is kept for the message
    // after the last one. On success downloaded holds the digest when the
    // whole package came in this time.
    bool DownloadPackage(TDownloaded& downloaded);
    bool DownloadFile(const std::string& url, const std::string& fileName);
    // The swarm's attempt before the HTTP downloads, when the descriptor offers it.
    bool DownloadFromSwarm();
    // Unpacks the package into a staging folder and swaps it in. On success
    // the old installation is left moved aside, named as trash, for
    // RemoveOldInstallation; a failed attempt leaves nothing behind.
    bool InstallPackage();
    bool LaunchClient();
    // Removes what the last successful install moved aside: hands its folders
    // to FSettings.RemoverCommand where set, else removes them here while the
    // window repaints. A removal cut short leaves trash that the next run's
    // recovery removes. Returns the message on what nobody may delete here
    // (see RemoveLeftovers), empty when all went or was handed over.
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
    void PauseBeforeRetry(int attempt);
    // Free space for what the download still needs; the message otherwise.
    bool RoomForDownload();
    // The most the package may be: its stated size, else the cap of the
    // settings; overCap: the bound is the cap.
    std::int64_t PackageBound() const;
    bool DigestIsCurrent(const TPackageDigests& digests);
    bool Unpack(const std::string& staging);
    void SetMilestone(int value);
    // Shows value if it lies strictly between two milestones and beyond the
    // value shown: the bar never moves back within a run.
    void ShowBetween(int low, int high, int value);
    void ReportDownload(std::int64_t received, std::int64_t total);
    void ReportUnzip(int percent);

    std::string FLocalFault;  // why the last download could not even be stored
    std::optional<TTrustPolicy> FTrust;  // for the descriptor of this run
    std::vector<std::string> FOldInstallation;  // moved aside by InstallPackage, still there
    IUpdateView& FView;
    ISettingsDialog& FDialog;
    std::unique_ptr<THttpClient> FHttp;
    std::unique_ptr<TPeerFetch> FPeers;
    int FShownProgress = 0;
};
