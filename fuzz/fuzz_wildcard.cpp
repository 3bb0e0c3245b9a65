// Pattern and name from one input, split at the first zero byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t cut = all.find('\0');
    std::string_view pattern = all.substr(0, cut);
    std::string_view name = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    int code = MatchCode(pattern, name);
    if (code < 1 || code > 6) __builtin_trap();
    if (WildcardMatch(pattern, name) != (code == 1)) __builtin_trap();
    return 0;
}
