// Arbitrary bytes as an archive arriving through a pipe, handed out in
// pieces whose sizes the first byte picks, extracted with a fixed password:
// nothing may appear outside the folder, no link made in it may lead out,
// and the stream is never read further back than it keeps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "FuzzTree.h"
#include "Platform.h"
#include "StreamReader.h"
#include "UnZipper.h"

namespace fs = std::filesystem;

namespace {

const std::string& Root() {
    static const std::string root = Platform::MakeTempDirectory(Platform::TempDir(), "fuzzstream");
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string dest = Root() + "/out";
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directories(dest, ec);
    // A pipe hands out what the writer wrote so far: 1 to 256 bytes, or 64 KiB.
    const std::size_t piece = data[0] == 0 ? 65536 : data[0];
    ++data;
    --size;
    std::size_t at = 0;
    TForwardStream in([&](void* buffer, std::int64_t count) -> std::int64_t {
        const std::size_t n = std::min({std::size_t(count), piece, size - at});
        std::memcpy(buffer, data + at, n);
        at += n;
        return std::int64_t(n);
    });
    TUnZipper zip;
    ArmUnZipper(zip, dest);
    try {
        zip.UnZipStream(in);
    } catch (const Exception&) {
        // Refusing bad input is the expected outcome.
    }
    if (CountBelow(Root()) != CountBelow(dest) + 1 || !LinksStayInside(dest)) std::abort();
    return 0;
}
