#pragma once
// Removal of a directory tree that never leaves it: every entry is reached
// through a descriptor of its parent and examined without following
// symbolic links, so a link inside the tree (or planted in place of a
// subdirectory while the removal runs) is removed as a link and what it
// points to is left alone.

#include "base/error.h"

#include <string>

namespace platform {

// Removes the directory `path` and everything in it. Refuses, removing
// nothing, the root directory (however spelled) and a path that is not a
// directory itself (a symbolic link to one included). The removal goes on
// past entries it cannot remove and returns the first error.
[[nodiscard]] error::Status remove_dir_tree(const std::string &path);

} // namespace platform
