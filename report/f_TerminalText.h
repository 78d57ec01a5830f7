// Texts from files, settings and paths as a terminal may be shown them, and
// the width they take there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace upcheck {

// `text` (UTF-8) with every control character written out, so that a text
// from a configuration file, the user's settings or a folder name cannot
// move the cursor, clear the screen or overwrite a line when it is printed:
// CR, LF and TAB become \r, \n and \t, every other byte below 0x20 and DEL
// become \xNN (two lower-case hex digits; ESC is \x1b), and a backslash
// becomes \\, so that the escaped form reads back unambiguously. The C1
// controls are written out the same way, byte by byte, in both their forms:
// the UTF-8 sequences of U+0080 to U+009F (U+009B, CSI, is "\xc2\x9b"), and
// a byte from 0x80 to 0x9F that is not part of a UTF-8 sequence (a terminal
// in an 8-bit mode takes a lone 0x9B as CSI). Every other UTF-8 sequence,
// every other byte from 0xA0 up and all printable ASCII pass unchanged.
std::string TerminalText(std::string_view text);

// TerminalText for a text in the system's encoding (the ANSI code page on
// Windows, where a byte from 0x80 to 0x9F is part of a character), in that
// encoding: the text is escaped in its UTF-8 form. The same as TerminalText
// on POSIX.
std::string SystemTerminalText(std::string_view systemText);

// The columns a terminal gives `text` (UTF-8), as wcwidth counts them for
// the characters a report holds: two for the East Asian wide and full-width
// characters (CJK ideographs, kana, Hangul syllables, the full-width forms
// and CJK punctuation such as "，" and "："), none for combining marks,
// zero-width characters and control characters, one for every other
// character and for each byte that is not part of a UTF-8 sequence.
std::size_t DisplayWidth(std::string_view text);

// `text` followed by as many blanks as it takes to fill `columns` columns
// of display width; `text` itself when it is as wide or wider.
std::string PadToWidth(std::string text, std::size_t columns);

}  // namespace upcheck
