// File access of the platform.
#pragma once

#include <cstddef>
#include <string>

namespace upcheck {

// True when a file (not a folder) exists at `path`.
bool FileExists(const std::string& path);

// Reads the whole file into `out`. False when it cannot be opened or read, or
// is larger than `maxBytes`; in that last case `*tooLarge` (when given) is set
// to true, and a file that is larger from the start is not read at all.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, bool* tooLarge = nullptr);

}  // namespace upcheck
