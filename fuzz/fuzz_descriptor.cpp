// Arbitrary bytes as a downloaded descriptor: decoding (BOMs, UTF-16, the
// legacy code page), reading and checking. A descriptor that passes names
// nothing outside its folders.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Descriptor.h"
#include "uPublic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MaxDescriptorSize) return 0;
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string text;
    if (!DecodeDescriptorText(raw, "CP936", text)) return 0;
    TDescriptor d;
    if (!ReadDescriptor(text, d).empty()) return 0;
    for (const std::string* name : {&d.Info.name, &d.Info.zip, &d.Info.dir})
        if (!IsSafeName(*name) || name->find_first_of("/\\") != std::string::npos) __builtin_trap();
    if (!IsContainedRelativePath(d.Info.exe) || d.Info.md5.size() != 32) __builtin_trap();
    ParseVersion(d.Version);
    return 0;
}
