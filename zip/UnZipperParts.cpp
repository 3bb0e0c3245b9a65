// The pieces of an archive spread over removable disks or part files.

#include <cstdio>

#include "Helpers.h"
#include "Platform.h"
#include "UnZipper.h"

namespace {

// Finds and opens one piece of a split archive at a time and makes it the current stream. OpenPart
// takes a piece number counted from 1; it builds the name through NameForPart for part files, and
// otherwise asks through AskForDisk until the named file exists. OpenFollowingPart steps on from
// FCurrentPart, which counts from 0.
std::string Numbered(const char* pattern, std::int32_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, pattern, n);
    return buf;
}

}  // namespace

TStream* TUnZipper::OpenPart(std::int32_t n) {
    // The old stream is destroyed first, so pointers returned by earlier calls are invalid from
    // here on, even if this call throws.
    FArchiveStream.reset();
    std::string name = FZipName;
    if (PartMode() == TPartMode::pmFiles) {
        // The last-part test comes first: while extracting, a set of one part is spLast, not
        // spFirst.
        TSplitPartType type = FExtracting && n == FPartCount ? TSplitPartType::spLast
                              : n == 1                       ? TSplitPartType::spFirst
                                                             : TSplitPartType::spMiddle;
        name = FPartBaseName;
        NameForPart(name, n, type);
    } else {
        for (;;) {
            AskForDisk(n, name);
            // An empty name skips the label check so that a cancel reaches the throw below instead
            // of asking again.
            if (VerifyDiskLabels() && !name.empty() && !LabelMatches(n)) continue;
            if (name.empty()) throw EUserCanceled("User canceled loading new disk.");
            if (FileExists(name)) break;
        }
    }
    FArchiveStream = std::make_unique<TLFNFileStream>(name, omReadDenyNone, false, FBufferSize);
    ++FPartOpens;
    FCurrentPart = n - 1;
    FArchiveDate = StampOf(*FArchiveStream);
    FZipName = name;
    return FArchiveStream.get();
}

void TUnZipper::OpenFollowingPart(TZipHeaderInfo&, TStream*& stream) {
    // Nothing follows the last piece.
    if (FCurrentPart + 1 >= FPartCount) return;
    // From the 0-based current piece to the 1-based next one: with FCurrentPart 0 this opens piece
    // 2.
    stream = OpenPart(FCurrentPart + 2);
}

void TUnZipper::AskForDisk(std::int32_t n, std::string& name) {
    if (OnGetNextDisk) {
        OnGetNextDisk(*this, n, name);
        return;
    }
    if (PartMode() != TPartMode::pmDisks) return;
    std::string text = "Please insert disk " + std::to_string(n) + " of the multi-disk set.";
    // Clearing the name is how a cancel is reported to OpenPart.
    if (QueryUser(MsgInsertDisk, text, "", Platform::mbOKCancel) == Platform::mrCancel) name.clear();
}

bool TUnZipper::LabelMatches(std::int32_t n) {
    if (PartMode() != TPartMode::pmDisks) return true;
    std::string label = VolumeLabelOf(UpperAscii(HeadChars(FZipName, 3)));
    // Without volume labels (or a disk without one) nothing can be checked.
    if (label.empty()) return true;
    if (label.size() > 11) label.resize(11);
    // The label must end in the three-digit disk number, so disk 2 needs "002".
    return TailChars(label, 3) == Numbered("%3.3d", n);
}

void TUnZipper::NameForPart(std::string& name, std::int32_t n, TSplitPartType splitType) {
    if (OnFileNameForSplitPart) {
        OnFileNameForSplitPart(*this, name, n, splitType);
        return;
    }
    // The stem of the name as set, for names with more than one dot
    // ("app-1.2.zip" is split into "app-1.2.z01", not "app-1.z01").
    bool ownBase = name == FPartBaseName;
    if (FBlockMode == TBlockMode::bmClassic) {
        std::string own = name + Numbered(".%3.3d", n);
        std::string stem = FSplitStem + Numbered(".%3.3d", n);
        name = !ownBase || FileExists(own) || !FileExists(stem) ? own : stem;
        return;
    }
    if (splitType == TSplitPartType::spLast) {
        std::string own = name + ".zip";
        name = !ownBase || FileExists(own) || !FileExists(FSplitLastName) ? own : FSplitLastName;
        return;
    }
    std::string own = name + Numbered(".zip.z%2.2d", n);
    if (FileExists(own)) {
        name = own;
        return;
    }
    // Info-ZIP, 7-Zip and WinRAR name the parts base.z01, base.z02, ...
    std::string common = name + Numbered(".z%2.2d", n);
    std::string stem = FSplitStem + Numbered(".z%2.2d", n);
    if (ownBase && !FileExists(common) && FileExists(stem))
        name = stem;
    else if (FileExists(common) || !FileExists(name + ".zip.z01"))
        // A piece that is not there is named as its set names the others.
        name = ownBase && !FileExists(name + ".z01") && FileExists(FSplitStem + ".z01") ? stem : common;
    else
        name = own;
}
