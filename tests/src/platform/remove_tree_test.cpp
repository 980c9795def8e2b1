/*
 * Builds small trees under a temporary directory, calls platform::remove_dir_tree on them and then
 * looks at what is left on disk. One test checks that a tree with links in it goes while the
 * targets of the links stay; the other checks that unsuitable paths are refused and their content
 * is untouched.
 */
#include "platform/remove_tree.h"

#include "../child/child_test_util.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace remove_tree_test {

namespace fs = std::filesystem;
using child_test::TempDir;

TEST(RemoveTree, RemovesEverythingButNeverFollowsLinks) {
    TempDir base;
    std::string outside = base.file("outside");
    fs::create_directories(outside + "/deep");
    std::ofstream(outside + "/deep/keep.txt") << "keep";
    std::ofstream(base.file("outside-file")) << "keep";

    std::string logs = base.file("logs");
    fs::create_directories(logs + "/a/b/c");
    std::ofstream(logs + "/frames.jsonl") << "x";
    std::ofstream(logs + "/a/b/c/f") << "x";
    fs::create_directory_symlink(outside, logs + "/link-to-dir");
    fs::create_symlink(base.file("outside-file"), logs + "/a/link-to-file");
    fs::create_directory_symlink("/", logs + "/a/b/root");

    ASSERT_TRUE(platform::remove_dir_tree(logs));
    // symlink_status does not follow a link, so a dangling link left at this path would still
    // count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs)));
    EXPECT_EQ(child_test::read_file(outside + "/deep/keep.txt"), "keep");
    EXPECT_EQ(child_test::read_file(base.file("outside-file")), "keep");
}

TEST(RemoveTree, RefusesRootNonDirectoriesAndLinks) {
    TempDir base;
    std::ofstream(base.file("file")) << "keep";
    fs::create_directory(base.file("dir"));
    std::ofstream(base.file("dir/inside")) << "keep";
    fs::create_directory_symlink(base.file("dir"), base.file("link"));
    // Four spellings of the root: /tmp/.. names it only once the path is resolved, so comparing
    // the text with "/" would miss it.
    for (std::string p : {"/", "//", "/./", "/tmp/.."}) {
        auto s = platform::remove_dir_tree(p);
        EXPECT_FALSE(s) << p;
    }
    EXPECT_FALSE(platform::remove_dir_tree(base.file("file")));
    EXPECT_FALSE(platform::remove_dir_tree(base.file("link")));
    EXPECT_FALSE(platform::remove_dir_tree(base.file("missing")));
    EXPECT_EQ(child_test::read_file(base.file("file")), "keep");
    EXPECT_EQ(child_test::read_file(base.file("dir/inside")), "keep");
    EXPECT_TRUE(fs::is_symlink(base.file("link")));
}

} // namespace remove_tree_test
