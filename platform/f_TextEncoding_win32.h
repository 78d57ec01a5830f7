// Text conversion helpers of the Windows platform layer (used by the encoding
// converter and the MSXML reader; not part of the platform interface).
#pragma once

#include <string>
#include <string_view>

namespace upcheck::win32 {

// Decodes `bytes` in the named encoding (an XML encoding name, letter case
// ignored) into UTF-16. "UTF-16LE", "UTF-16BE" and "UTF-16" (by byte-order
// mark, else big-endian) are decoded here; other names are mapped onto a
// Windows code page (GB2312 and GBK: 936, GB18030: 54936, UTF-8: 65001, ...).
// False when the name is not a plain encoding name, is unknown, names a code
// page this system does not have, or the bytes are not valid in it (a
// sequence cut short at the end included).
bool DecodeToWide(std::string_view bytes, const std::string& encodingName, std::wstring& out);

// UTF-16 to the ANSI code page (the library's texts on Windows); characters
// the code page lacks become its default character.
std::string WideToAnsi(std::wstring_view text);

// UTF-16 to UTF-8.
std::string WideToUtf8(std::wstring_view text);

// `text` in the given code page (CP_ACP, CP_UTF8, ...) to UTF-16; invalid
// bytes become U+FFFD.
std::wstring ToWide(std::string_view text, unsigned int codePage);

// True when `name` equals `other` without regard to ASCII letter case.
bool EqualsIgnoringAsciiCase(std::string_view name, std::string_view other);

}  // namespace upcheck::win32
