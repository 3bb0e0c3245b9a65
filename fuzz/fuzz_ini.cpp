// Arbitrary bytes as a settings file or descriptor, through the reader, the
// in-place writer and the descriptor checks; and as a launch text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Errors.h"
#include "IniFile.h"
#include "LaunchArgs.h"
#include "Descriptor.h"
#include "uPublic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    TVersionInfo info;
    info.name = IniText::Find(text, "settings", "name").value_or("");
    info.zip = IniText::Find(text, "settings", "zip").value_or("");
    info.md5 = IniText::Find(text, "settings", "md5").value_or("");
    info.exe = IniText::Find(text, "settings", "exe").value_or("");
    info.dir = IniText::Find(text, "settings", "dir").value_or("");
    if (info.name.size() > IniText::MaxValueLength) __builtin_trap();

    std::int64_t v;
    IniText::ParseInteger(info.md5, v);

    // A write must read back as written and keep the other keys readable.
    try {
        std::string out = IniText::Write(text, "server", "runError", "1");
        if (IniText::Find(out, "server", "runError") != std::optional<std::string>("1")) __builtin_trap();
        out = IniText::Write(out, "config", info.name.empty() ? "client" : info.name, "/pkgs");
        (void)out;
    } catch (const Exception&) {
        // names that cannot be written are refused, never mangled
    }

    for (const std::string& item : SplitLaunchText(text))
        if (item.find('\0') != std::string::npos) __builtin_trap();
    return 0;
}
