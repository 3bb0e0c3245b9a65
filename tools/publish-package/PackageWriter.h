#pragma once

// Writes update packages with libzip: our own engine only reads.

#include <string>

// Zips every file and folder below folder into zipFile (replaced), names
// relative to folder with "/" separators, in sorted order, deflated, with
// their modification times and Unix permissions. Links to files are
// followed; links to folders and special files are refused. Returns the
// number of files; -1 with the reason in err.
int WriteFolderZip(const std::string& folder, const std::string& zipFile, std::string& err);
