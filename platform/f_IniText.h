// Lookup in the text of an INI-style profile file, by the rules of the
// Windows profile functions: section and key names match without regard to
// ASCII case, the first matching section and key count, the value is the rest
// of the line after the first '=' with surrounding blanks trimmed, and there
// are no inline comments (';' and '#' inside a value are part of it). Lines
// whose first non-blank character is ';' or '#' are comments.
//
// Threads: pure text processing; any number of threads may call it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace upcheck {

std::optional<std::string> FindIniValue(std::string_view content, std::string_view section, std::string_view key);

}  // namespace upcheck
