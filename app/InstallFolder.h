#pragma once

// The client's installation folder is replaced as a whole. The package is
// unpacked into a staging folder beside it (so on the same file system), and
// only a staging folder that holds every entry, verified, takes the
// installation's name. Until then the old installation is untouched.
//
// Beside <parent>/<leaf> there may be, after a crash:
//   .<leaf>.new-<pid>-<n>    staging, or the old installation once exchanged
//                            with it: never trusted after a crash, removed
//   .<leaf>.old-<pid>-<n>    the old installation during a two-step swap (where
//                            the file system cannot exchange): put back
//                            when the installation is missing, else removed
//   .<leaf>.trash-<pid>-<n>  a moved-aside installation on its way out
//   .<leaf>.kept-<pid>-<n>   trash holding what nobody may delete (an immutable
//                            file): left for an administrator, never retried
// Whatever is to go is first renamed to trash (one quick call), so removing it
// may run beside other work and a crash never mistakes it for an installation.

#include <string>
#include <vector>

// Every installation in parent whose swap was cut short gets its old folder
// back; every other leftover is renamed to trash. Returns the trash.
std::vector<std::string> RecoverInstallations(const std::string& parent);

// Removes the given folders, several files at a time, links as links. It
// touches nothing else, so it may run beside an unpack. A folder that holds
// what nobody may delete (an immutable file) is renamed kept and named in the
// returned message (once: no later run tries it); empty when there is none.
std::string RemoveLeftovers(const std::vector<std::string>& trash);

// The old installation's removal, once the client runs, need neither keep
// the updater up nor compete with the client's start: command (a program
// and its leading arguments, the trash paths follow) removes it in a
// detached process of the lowest priority. What is no folder goes at once,
// here. Returns what was not handed over (all of it when the program could
// not be started), for the caller to remove itself.
std::vector<std::string> HandOverRemoval(const std::vector<std::string>& command,
                                         const std::vector<std::string>& trash);

// That process's work: at the lowest priority, removes each path that is the
// updater's own trash directly in programFolder (a real folder, not a link,
// named .<leaf>.trash-<pid>-<n>) and refuses anything else; links inside go
// as links. What resists stays trash, for the next start to keep and name.
// Returns the number of paths refused.
inline constexpr const char* RemoveOldOption = "--remove-old";
int RemoveHandedOver(const std::string& programFolder, const std::vector<std::string>& paths);

class TInstallFolder {
public:
    explicit TInstallFolder(const std::string& installDir);

    // A new, empty staging folder; empty with msg set on failure.
    std::string CreateStaging(std::string& msg);
    // The old installation (folder, link or file) moves aside and joins the
    // trash; the staging folder takes its name. On failure nothing changed.
    bool SwapIn(const std::string& staging, std::string& msg);
    // A staging folder that failed joins the trash.
    void Discard(const std::string& staging);

    const std::vector<std::string>& Trash() const { return FTrash; }

private:
    std::string Sibling(const char* kind) const;

    std::string FInstallDir;
    std::string FParent;  // ends in the separator
    std::string FLeaf;
    std::vector<std::string> FTrash;
};
