// Conversion of text in a named encoding into UTF-8, for documents that
// declare an encoding other than UTF-8 or UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace upcheck {

// Converts `bytes`, encoded as `encodingName` (an XML encoding name such as
// "GB2312", "GBK", "GB18030", "ISO-8859-1", "UTF-16LE"; letter case ignored),
// into UTF-8 in `out`. False, with `out` empty, when the name is not a plain
// encoding name, the encoding is unknown, or the bytes are not valid in it
// (also a sequence cut short at the end).
bool ConvertToUtf8(std::string_view bytes, const std::string& encodingName, std::string& out);

}  // namespace upcheck
