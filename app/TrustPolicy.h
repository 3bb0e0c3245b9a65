#pragma once

// What signed mode asks of a descriptor on this workstation. No key anywhere:
// every valid descriptor, as always. A key, even a malformed one, admits only
// a descriptor that it signed, at no lower a version than the highest
// installed here. The key lives in the settings file and in the key file
// beside it, and so does that version: either file keeps signing on, so a
// lost or emptied settings file never turns it off. The key file's key wins
// over a different one in the settings file; a key file that exists but
// holds no readable key refuses everything until an administrator repairs it.

#include <cstdint>
#include <optional>
#include <string>

#include "Descriptor.h"
#include "Signature.h"

inline constexpr const char* KeyFileName = "AutoUpdateKey.ini";

class TTrustPolicy {
public:
    // cfgFile: AutoUpdateCfg.ini; keyFile: AutoUpdateKey.ini beside it.
    TTrustPolicy(std::string cfgFile, std::string keyFile);

    struct TVerdict {
        std::string Refusal;                  // the user's message; empty: accepted
        std::optional<TSignedValues> Signed;  // accepted in signed mode: what the signature vouches for
    };
    // Reads both homes once; each one gets the key the other has.
    TVerdict Check(const TDescriptor& descriptor);
    // After the signed package was installed: its version becomes the lowest
    // this workstation accepts from now on, in both homes.
    void Remember(const TSignedValues& installed);

private:
    std::string FCfgFile;
    std::string FKeyFile;
    std::uint64_t FHighest = 0;  // as Check found it
};
