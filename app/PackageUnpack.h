#pragma once

// Unpacking the package into a folder, as the update needs it: every entry
// of the archive, folders recreated, and all of it verified. The engine's
// questions (an unknown method, an overwrite) are answered at once and fail
// the unpack, since nobody sits at an exam workstation to answer them.

#include <cstdint>
#include <functional>
#include <string>

#include "Errors.h"

// Left free beyond what a download or an unpack writes: the settings and
// key files, temporary files, the system's own needs.
inline constexpr std::int64_t FreeSpaceMargin = std::int64_t(8) << 20;

// A failed unpack whose text is the message the user sees.
class EInstallFault : public Exception {
public:
    using Exception::Exception;
};

// Unpacks every entry of zipName below destDir and returns the number of
// entries. Refuses at once when the unpacked size and FreeSpaceMargin do not
// fit in destDir's free space. Throws EInstallFault naming the first entry that did not come out
// verified (a CRC error, an unknown method, an encrypted entry, a name taken
// twice, a file where a folder goes), or saying that the disk is full; the
// names of entries without the UTF-8 flag convert from codePage.
int UnpackPackage(const std::string& zipName, const std::string& destDir,
                  const std::function<void(int percent)>& onTotalPercent, const std::string& codePage);
