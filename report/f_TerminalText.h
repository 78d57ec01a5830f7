// Texts from files, settings and paths as a terminal may be shown them.
#pragma once

#include <string>
#include <string_view>

namespace upcheck {

// `text` with every control character written out, so that a text from a
// configuration file, the user's settings or a folder name cannot move the
// cursor, clear the screen or overwrite a line when it is printed: CR, LF
// and TAB become \r, \n and \t, every other byte below 0x20 and DEL become
// \xNN (two lower-case hex digits; ESC is \x1b), and a backslash becomes \\,
// so that the escaped form reads back unambiguously. Bytes from 0x80 up
// (UTF-8 sequences, double-byte characters) and all other printable ASCII
// pass unchanged.
std::string TerminalText(std::string_view text);

}  // namespace upcheck
