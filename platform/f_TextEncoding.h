// Conversion of text in a named encoding into UTF-8, for documents that
// declare an encoding other than UTF-8 or UTF-16.
//
// Threads: any number of threads may call these functions at once; they keep
// nothing between calls (on POSIX each conversion opens a converter of its
// own). The texts returned, and `out`, are the caller's.
#pragma once

#include <string>
#include <string_view>

namespace upcheck {

// Converts `bytes`, encoded as `encodingName` (an XML encoding name such as
// "GB2312", "GBK", "GB18030", "ISO-8859-1", "UTF-16LE"; letter case ignored),
// into UTF-8 in `out`. False, with `out` empty, when the name is not a plain
// encoding name, the encoding is unknown, or the bytes are not valid in it
// (also a sequence cut short at the end); bytes are never replaced or
// dropped. GB2312 is read as code page 936 (GBK) on every platform, as
// Windows reads it.
bool ConvertToUtf8(std::string_view bytes, const std::string& encodingName, std::string& out);

// An XML encoding name: a letter, then letters, digits, '.', '_' or '-', at
// most 64 characters. Other characters are refused so that a name can never
// carry a converter's option suffixes (iconv's "//IGNORE" or "//TRANSLIT",
// which would silently drop or replace bytes).
bool IsPlainEncodingName(const std::string& name);

// The library's texts are in the system's single-byte encoding: UTF-8 on
// POSIX, the ANSI code page on Windows (configuration texts, user settings,
// paths); its messages are UTF-8 as the source writes them. These two
// convert at the edges where texts are combined with messages or leave the
// library. Both are the identity on POSIX. On Windows, characters the
// target lacks become its default character, and bytes that are invalid in
// the source encoding become replacement characters.
std::string SystemToUtf8(std::string_view text);
std::string Utf8ToSystem(std::string_view text);

}  // namespace upcheck
