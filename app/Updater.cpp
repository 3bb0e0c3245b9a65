#include "Updater.h"

#include "HttpClient.h"

TUpdater::TUpdater(IUpdateView& view, ISettingsDialog& dialog)
    : FView(view), FDialog(dialog), FHttp(std::make_unique<THttpClient>()) {}

TUpdater::~TUpdater() = default;

bool TUpdater::ReadLaunchArgs(const std::vector<std::string>&) { return false; }
void TUpdater::InitFolders() {}
void TUpdater::WriteRunError(bool) {}
void TUpdater::RunTimer() { FView.EndProgram(); }
bool TUpdater::PreparePackage() { return false; }
bool TUpdater::FetchServerDescriptor() { return false; }
bool TUpdater::ChoosePackageDir() { return true; }
std::string TUpdater::ReadConfiguredPackageDir(const std::string&) const { return {}; }
bool TUpdater::WritePackageDir(const std::string&, const std::string&) { return false; }
bool TUpdater::PackageIsCurrent() { return false; }
bool TUpdater::DownloadPackage() { return false; }
bool TUpdater::DownloadFile(const std::string&, const std::string&) { return false; }
bool TUpdater::InstallPackage() { return false; }
bool TUpdater::LaunchClient() { return false; }
void TUpdater::ReportDownload(std::int64_t, std::int64_t) {}
void TUpdater::ReportUnzip(int) {}
