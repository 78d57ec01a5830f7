// The text of the command's --help beside CLI11's option list: one entry
// per option or variable, its words wrapped under each other, and the
// closing sections (exit statuses, environment, the manual page).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace upcheck {

// The column at which the words of an entry begin, and the width no line of
// --help goes past.
inline constexpr std::size_t kHelpColumn = 26;
inline constexpr std::size_t kHelpWidth = 79;

// "  NAME   words..." : `name` indented by two, `words` from `column` on,
// wrapped at blanks so that no line is wider than kHelpWidth (a word longer
// than a line stands alone on its line); when `name` reaches the column,
// the words begin on the next line. Every line after the first is indented
// to `column`, so that only the first begins with the name. Ends with a
// line end.
std::string HelpEntry(const std::string& name, const std::string& words, std::size_t column = kHelpColumn);

// The sections after the options: the exit statuses, the environment
// variables that the command reads (`environment`, name and words each, as
// CommandEnvironmentHelp gives them on this system) and the pointer to the
// manual page.
std::string HelpFooter(const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace upcheck
