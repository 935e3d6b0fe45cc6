#pragma once
// Replacing a small file so that a crash or a power cut at any moment leaves either the old contents or
// the new ones, never a mix or an empty file: the new contents go to a temporary file beside it, reach
// the disk, and take the file's name in one rename. atomic_file_linux.cpp, atomic_file_windows.cpp.

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace korvane {

// The folder must exist. On failure the file is as it was and no temporary file is left behind.
Status writeFileAtomically(const std::string& path, std::string_view contents);

}  // namespace korvane
