// Reading one value from an INI-style profile file on disk.
#pragma once

#include <string>

namespace upcheck {

// The value of `key` in `section` of the profile file at `path`, or
// `defaultValue` when the file, the section or the key is missing.
std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue);

}  // namespace upcheck
