/*
 * Checks the two rules that keep extraction inside the destination folder: LinkStaysInside judges
 * a link's target against the link's own path, and PrepareFolder makes folders on disk but refuses
 * to go through a link.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Destination.h"
#include "TempDir.h"

namespace fs = std::filesystem;

TEST(Destination, LinkTargetsThatStayInside) {
    struct Case {
        const char* link;
        const char* target;
        bool inside;
    };
    // A target counts from the folder the link lies in. d/e/l is two levels down, so ../../f just
    // reaches the root and a third .. leaves it, while a link at the root has no level to spare. A
    // "." in the link's path adds no depth.
    const Case cases[] = {
        {"l", "f", true},
        {"l", "./sub/f", true},
        {"d/l", "../f", true},
        {"d/e/l", "../../f", true},
        {"d/e/l", "../../../f", false},
        {"l", "..", false},
        {"l", "/etc/passwd", false},
        {"l", "\\\\server\\share", false},
        {"l", "c:/x", false},
        {"l", "", false},
        // a name may be a link (to "." even): climbing after it leads off.
        {"d/l", "x/../f", false},
        {"d/l", "x/../../..", false},
        {"d/./l", "../f", true},
        {"d/../l", "../f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
        EXPECT_EQ(LinkStaysInside(c.link, c.target), c.inside);
    }
}

TEST(Destination, FoldersAreMadeNeverThroughALink) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine makes no symbolic links or junctions to plant in the destination";
#endif
    TempDir dir;
    TempDir outside;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(outside.Path(), dir / "link");
    // The target does not exist. A check that follows links would find nothing here, and making
    // the folder could then create it outside.
    fs::create_directory_symlink(outside.Path() + "/gone", dir / "dangling");
    dir.Write("file", "x");
    struct Case {
        const char* folder;
        TFolderState state;
    };
    const Case cases[] = {
        {"real/a/b/", TFolderState::fsReady},
        {"new/", TFolderState::fsReady},
        {"link/", TFolderState::fsThroughLink},
        {"link/a/b/", TFolderState::fsThroughLink},
        {"dangling/a/", TFolderState::fsThroughLink},
        {"file/a/", TFolderState::fsNotAFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(PrepareFolder(dir.Path(), dir / c.folder), c.state);
    }
    // Both missing levels were made, not just the first.
    EXPECT_TRUE(fs::is_directory(dir / "real/a/b"));
    EXPECT_TRUE(fs::is_empty(outside.Path())) << "nothing made through a link";
}
