#include "PackageUnpack.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "Helpers.h"
#include "Messages.h"
#include "Platform.h"
#include "UnZipper.h"
#include "ZipErrors.h"
#include "uPublic.h"

namespace {

// Entry names keep the archive's backslashes; a user reads them as paths of this system.
std::string ShownName(TUnZipper& zip, int index) { return NativeSeparators(zip.Entry(index).StoredName()); }

// Watches one unpack: which entries came out verified, and the first fault.
class TUnpackWatch {
public:
    TUnpackWatch(TUnZipper& zip, const std::function<void(int)>& onTotalPercent) {
        zip.OnTotalPercentDone = [&onTotalPercent](TUnZipper&, int percent) { onTotalPercent(percent); };
        zip.OnStartUnZip = [this](TUnZipper& z, int index, std::string& fname, bool& skip) {
            FCurrent = ShownName(z, index);
            // A second entry of one name would silently replace the first.
            if (!FPaths.insert(fname).second) {
                Fault(std::string(MsgUnpackFailed) + MsgDuplicateEntry + FCurrent);
                skip = true;
            }
        };
        zip.OnEndUnZip = [this](TUnZipper&, int, const std::string&) {
            ++FVerified;
            Platform::ReachedStep("install.entry");
        };
        // A folder entry counts only when the folder is really there.
        zip.OnFolderCreated = [this](TUnZipper& z, int index, const std::string& folder) {
            if (Platform::DirectoryExists(WithoutTrailingBackslash(folder)))
                ++FVerified;
            else
                Fault(std::string(MsgUnpackFailed) + MsgCannotCreateEntryFolder + ShownName(z, index));
        };
        zip.OnSkippingFile = [this](TUnZipper& z, TSkipReason reason, const std::string& fname, int index,
                                    bool&) {
            if (reason == TSkipReason::srBadPassword)
                Fault(MsgEncrypted);
            else if (reason == TSkipReason::srCreateError)
                Fault(std::string(MsgUnpackFailed) + OSErrorMessage(MsgCannotWriteFile, fname));
            else if (reason == TSkipReason::srNotAFolder)
                Fault(std::string(MsgUnpackFailed) + MsgCannotCreateEntryFolder + ShownName(z, index));
            else
                Fault(std::string(MsgUnpackFailed) + ShownName(z, index));
        };
        zip.OnBadCRC = [this](TUnZipper& z, std::uint32_t, std::uint32_t, int index) {
            Fault(std::string(MsgUnpackFailed) + MsgEntryDamaged + ShownName(z, index));
        };
        // Unknown methods, overwrite and disk questions: answered No at once.
        zip.OnHandleMessage = [this](TUnZipper&, int id, const std::string&, const std::string&,
                                     int buttons, int& answer) {
            Fault(std::string(MsgUnpackFailed) + (id == MsgUnknownMethod ? MsgUnsupportedMethod : MsgCannotUnpack) +
                  FCurrent);
            answer = buttons == Platform::mbOK ? Platform::mrOK
                     : buttons == Platform::mbOKCancel ? Platform::mrCancel : Platform::mrNo;
        };
    }

    void Fault(const std::string& message) {
        if (FFault.empty()) FFault = message;
    }
    const std::string& FirstFault() const { return FFault; }
    const std::string& Current() const { return FCurrent; }
    std::int32_t Verified() const { return FVerified; }

private:
    std::string FFault;
    std::string FCurrent;  // the entry being extracted
    std::set<std::string> FPaths;
    std::int32_t FVerified = 0;
};

}  // namespace

int UnpackPackage(const std::string& zipName, const std::string& destDir,
               const std::function<void(int)>& onTotalPercent, const std::string& codePage) {
    TUnZipper zipExe;
    zipExe.SetDoAll(true);
    zipExe.SetRecreateDirs(true);
    zipExe.SetZipName(zipName);
    zipExe.SetDestDir(destDir);
    zipExe.SetOverwriteMode(TUZOverwriteMode::Always);
    zipExe.SetOEMCodePage(codePage);
    // Links stay on: client packages for Linux carry library version links,
    // and one that would lead out of the installation is refused (a fault).
    zipExe.SetCreateLinks(true);
    // The staging folder is synced before it becomes the installation: what
    // reaches the disk during the unpack is not waited for then.
    zipExe.SetStartWriteback(true);
    // On two cores a third worker runs while another waits on the file
    // system (creating, closing, stamping a file): 5-10 % off the unpack,
    // measured. With more cores there is always one to take over.
    if (Platform::UsableProcessors() == 2) zipExe.SetThreads(3);
    TUnpackWatch watch(zipExe, onTotalPercent);
    try {
        zipExe.LoadDirectory();
        std::int64_t need = 0;
        for (std::int32_t i = 0; i < zipExe.EntryCount(); ++i)
            need = std::min<std::int64_t>(need + std::max<std::int64_t>(zipExe.Entry(i).UncompressedSize(), 0),
                                          INT64_MAX / 2);
        need += FreeSpaceMargin;
        std::int64_t free = Platform::FreeSpace(destDir);
        if (free >= 0 && need > free)
            throw EInstallFault(std::string(MsgUnpackFailed) + MsgNoSpaceFor + destDir + MsgSpaceNeeds +
                                std::to_string(need / 1048576 + 1) + MsgSpaceLeft +
                                std::to_string(free / 1048576) + MsgSpaceUnit);
        int count = zipExe.UnZip();
        if (!watch.FirstFault().empty()) throw EInstallFault(watch.FirstFault());
        // Every entry, files and folders, must be there and verified; a
        // directory rebuilt from the local headers may lack some.
        if (count == 0 || watch.Verified() != zipExe.EntryCount() || zipExe.Rebuilt())
            throw EInstallFault(MsgUnpackFailed);
        return count;
    } catch (const EInstallFault&) {
        throw;
    } catch (const EZLibError&) {
        // Compressed data that its decoder refused: the entry is damaged.
        if (!watch.FirstFault().empty()) throw EInstallFault(watch.FirstFault());
        throw EInstallFault(std::string(MsgUnpackFailed) + MsgEntryDamaged + watch.Current());
    } catch (const std::exception&) {
        if (!watch.FirstFault().empty()) throw EInstallFault(watch.FirstFault());
        // The engine's own text means nothing to the user; a full disk does.
        if (Platform::LastErrorKind() == Platform::TErrorKind::ekNoSpace)
            throw EInstallFault(std::string(MsgUnpackFailed) + MsgNoSpaceFor + destDir);
        throw EInstallFault(MsgUnpackFailed);
    }
}
