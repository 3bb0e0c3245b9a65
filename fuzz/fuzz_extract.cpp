// Arbitrary bytes as an archive, recovered if need be and extracted with a
// fixed password into a fresh folder: nothing may appear outside it, and no
// symbolic link made in it may lead outside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzTree.h"
#include "Platform.h"
#include "UnZipper.h"

namespace fs = std::filesystem;

namespace {

const std::string& Root() {
    static const std::string root = Platform::MakeTempDirectory(Platform::TempDir(), "fuzzextract");
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string dest = Root() + "/out";
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directories(dest, ec);
    for (const char* stale : {"/input.zip", "/input.zip.001", "/input.zip.002"}) fs::remove(Root() + stale, ec);
    auto write = [](const std::string& path, const std::uint8_t* bytes, std::size_t n) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes), std::streamsize(n));
    };
    // An odd first byte (never a ZIP signature's) cuts the input in two
    // pieces of a byte-split set, read from the second.
    std::string archive = Root() + "/input.zip";
    std::size_t files = 1;
    if (size > 2 && (data[0] & 1)) {
        std::size_t cut = 1 + std::size_t(data[1]) * (size - 1) / 256;
        write(archive + ".001", data, cut);
        write(archive + ".002", data + cut, size - cut);
        archive += ".002";
        files = 2;
    } else {
        write(archive, data, size);
    }
    TUnZipper zip;
    ArmUnZipper(zip, dest);
    try {
        zip.SetZipName(archive);
        zip.UnZip();
    } catch (const Exception&) {
        // Refusing bad input is the expected outcome.
    }
    // Only the archive and the destination may exist beside each other.
    std::size_t total = CountBelow(Root());
    std::size_t inside = CountBelow(dest);
    if (total != inside + files + 1) std::abort();
    if (!LinksStayInside(dest)) std::abort();
    return 0;
}
