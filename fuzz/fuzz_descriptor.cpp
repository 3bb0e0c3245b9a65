// Arbitrary bytes as a downloaded descriptor: decoding (BOMs, UTF-16, the
// legacy code page), reading and checking, the swarm's keys included. A
// descriptor that passes names nothing outside its folders, and an offered
// torrent lies beside it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Descriptor.h"
#include "Signature.h"
#include "Torrent.h"
#include "uPublic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MaxDescriptorSize) return 0;
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string text;
    TDescriptor d;
    const bool valid = ParseDescriptor(raw, DefaultLegacyCodePage, d, &text).empty();
    if (text.empty()) return 0;
    if (auto offer = ReadSwarmOffer(d)) {
        if (!IsContainedRelativePath(offer->Torrent)) __builtin_trap();
        if (offer->Seeder && (offer->Seeder->Port < 1 || offer->Seeder->Port > 65535)) __builtin_trap();
    }
    // One line per signed key: a value with a line end could forge another.
    for (const auto& extra : d.SignedExtras())
        if (extra.second.empty() || extra.second.find('\n') != std::string::npos) __builtin_trap();
    if (!valid) return 0;
    // Valid values written anew read back as they were (publish-package).
    TDescriptor fresh;
    fresh.Info = d.Info;
    const TVersionInfo again = ReadDescriptorValues(DescriptorText(fresh)).Info;
    if (again.name != d.Info.name || again.zip != d.Info.zip || again.md5 != d.Info.md5 ||
        again.exe != d.Info.exe || again.dir != d.Info.dir)
        __builtin_trap();
    for (const std::string* name : {&d.Info.name, &d.Info.zip, &d.Info.dir})
        if (!IsSafeName(*name) || name->find_first_of("/\\") != std::string::npos) __builtin_trap();
    if (!IsContainedRelativePath(d.Info.exe) || d.Info.md5.size() != 32) __builtin_trap();
    ParseVersion(d.Version);
    return 0;
}
