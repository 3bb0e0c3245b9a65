/*
 * Turns a folder tree into a zip in two passes. The first walks the tree into a sorted list and
 * refuses what cannot be packaged, so such a tree fails before the zip file is opened. The second
 * adds each listed item to a libzip archive with its time and mode. libzip reads the file contents
 * only when the archive is closed, so the source files must stay in place until then.
 */
#include "PackageWriter.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Discarding drops the pending changes without writing them, so an early return leaves no
// half-built archive.
struct TArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};

struct TItem {
    std::string Name;  // relative, "/" separated; folders end in "/"
    fs::path Path;
    bool Folder;
};

bool Collect(const fs::path& root, std::vector<TItem>& items, std::string& err) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::directory_entry& e = *it;
        // Lexically: fs::relative resolves links, so a link would be named
        // after its target (a second entry of that name, or one outside).
        std::string name = e.path().lexically_relative(root).generic_string();
        // The two type tests below look through links, so this flag is what keeps a linked folder
        // out of the folder branch and sends it to the error.
        const bool link = e.is_symlink(ec);
        if (e.is_directory(ec) && !link) {
            items.push_back({name + "/", e.path(), true});
        } else if (e.is_regular_file(ec)) {
            // A link to a file: the file's content under the link's name.
            items.push_back({name, e.path(), false});
        } else if (link) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            err = e.path().string() + " -> " + target +
                  (fs::exists(e.status(ec)) ? ": a link to a folder cannot be packaged (copy the folder there instead)"
                                            : ": the link points to nothing");
            return false;
        } else {
            err = "not a file or folder: " + e.path().string();
            return false;
        }
    }
    if (ec) {
        err = root.string() + ": " + ec.message();
        return false;
    }
    // A folder's name is a prefix of the names below it, so "a/" comes before "a/b".
    std::sort(items.begin(), items.end(), [](const TItem& a, const TItem& b) { return a.Name < b.Name; });
    return true;
}

// Falls back to the current time when the file's own cannot be read.
std::time_t ModificationTime(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::time(nullptr);
    return std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(t));
}

}  // namespace

int WriteFolderZip(const std::string& folder, const std::string& zipFile, std::string& err) {
    std::vector<TItem> items;
    if (!Collect(folder, items, err)) return -1;
    int errorCode = 0;
    std::unique_ptr<zip_t, TArchiveCloser> za(zip_open(zipFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode));
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, errorCode);
        err = zipFile + ": " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return -1;
    }
    auto fail = [&](const std::string& what) {
        err = what + ": " + zip_strerror(za.get());
        return -1;
    };
    int files = 0;
    for (const TItem& item : items) {
        zip_int64_t index;
        if (item.Folder) {
            index = zip_dir_add(za.get(), item.Name.c_str(), ZIP_FL_ENC_GUESS);
        } else {
            zip_source_t* source = zip_source_file(za.get(), item.Path.c_str(), 0, -1);
            if (!source) return fail(item.Path.string());
            index = zip_file_add(za.get(), item.Name.c_str(), source, ZIP_FL_ENC_GUESS);
            // libzip takes over the source only when the add succeeds; after a failure it is still
            // ours to free.
            if (index < 0) zip_source_free(source);
            ++files;
        }
        if (index < 0) return fail(item.Path.string());
        std::error_code ec;
        const auto mode = static_cast<zip_uint32_t>(fs::status(item.Path, ec).permissions() & fs::perms::mask);
        // Unix mode goes in the upper 16 bits: a file with 0644 gives 0100644 << 16, or
        // 0x81A40000.
        const zip_uint32_t type = item.Folder ? 0040000 : 0100000;
        if (zip_file_set_mtime(za.get(), zip_uint64_t(index), ModificationTime(item.Path), 0) < 0 ||
            zip_file_set_external_attributes(za.get(), zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             (type | mode) << 16) < 0)
            return fail(item.Path.string());
    }
    if (zip_close(za.get()) < 0) return fail(zipFile);
    // A successful close has already freed the handle, so the closer must not run on it. After a
    // failed close it is still valid, for the error text and the discard.
    za.release();
    return files;
}
