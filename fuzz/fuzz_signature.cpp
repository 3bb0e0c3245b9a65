// The configured key, the descriptor's sha256, sig and version and its five
// values, one per line, plus a secret key file text: everything the signature
// check and the signing tool parse from outside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Descriptor.h"
#include "Signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> f;
    for (std::size_t pos = 0; f.size() < 9;) {
        std::size_t end = all.find('\n', pos);
        f.push_back(all.substr(pos, end == std::string_view::npos ? all.size() - pos : end - pos));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    f.resize(9);

    auto key = ParsePublicKey(f[0]);
    if (key && ToHex(*key).size() != 64) __builtin_trap();
    TVersionInfo info{std::string(f[3]), std::string(f[4]), std::string(f[5]), std::string(f[6]),
                      std::string(f[7])};
    auto values = VerifyDescriptor(info, f[1], f[8], f[2], key.value_or(TPublicKey{}));
    if (values && (!ParseSha256(f[1]) || !ParseVersion(f[8]))) __builtin_trap();

    // Any even-length run of hex digits must round-trip to its lower-case form.
    std::vector<std::uint8_t> bytes(all.size() / 2);
    if (ParseHex(all, bytes)) {
        std::string lowered(all);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
        if (ToHex(bytes) != lowered) __builtin_trap();
    }
    if (auto secret = ParseSecretKeyText(all); secret && !PublicKeyOf(*secret)) __builtin_trap();
    return 0;
}
