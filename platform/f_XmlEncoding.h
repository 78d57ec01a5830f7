// How the bytes of an XML document are to be decoded, decided alike on every
// platform before the platform's parser sees the text: by the byte-order mark,
// by the first characters (XML 1.0, Appendix F) and by the encoding the XML
// declaration names. Both readers (f_XmlReader_posix.cpp,
// f_XmlReader_win32.cpp) decode the whole document first and hand their
// parser text in one known encoding, so that a label means the same on both.
//
// The labels a document may declare, letter case ignored:
//   UTF-8, UTF-16 (and UTF-16LE, UTF-16BE when they match the bytes),
//   GB2312, GBK, CP936 (all read as code page 936, which is what Windows tools
//   write under the GB2312 label), GB18030, US-ASCII, ISO-8859-1.
// Every other label, UTF-32 among them, fails the load.
//
// Threads: pure functions of their arguments; any number of threads may call
// them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace upcheck {

enum class TXmlEncoding : std::uint8_t {
    Utf8,
    Utf16LE,
    Utf16BE,
    Gbk,      // code page 936
    Gb18030,
    Latin1,   // ISO-8859-1
    Ascii,    // US-ASCII: a byte above 0x7F fails
};

struct TXmlSourceEncoding {
    TXmlEncoding Encoding = TXmlEncoding::Utf8;
    // Length of the byte-order mark that starts the bytes (0, 2 or 3); it is
    // not part of the text.
    std::size_t MarkBytes = 0;
    // Where the encoding attribute of the XML declaration stands, counted in
    // characters from the first character after the mark (the declaration
    // is ASCII, so this is also the index into the decoded text): [Begin,
    // End) covers the whitespace before it and the attribute. Begin == End
    // when the declaration has none.
    std::size_t EncodingAttributeBegin = 0;
    std::size_t EncodingAttributeEnd = 0;
};

// Decides the encoding of a document. Raises EXmlError (f_XmlReader.h) for a
// four-byte encoding (UTF-32, UCS-4) or EBCDIC, a malformed XML declaration,
// a declared label outside the list above, a byte-order mark that the
// declaration contradicts, UTF-16 without a byte-order mark whose declaration
// does not name UTF-16, and a UTF-16 label on single-byte text.
TXmlSourceEncoding DetectXmlEncoding(std::string_view bytes);

// The name under which the platform's converter (ConvertToUtf8, and
// win32::DecodeToWide) knows the encoding.
const char* ConverterName(TXmlEncoding encoding);

// True when `bytes` holds no byte above 0x7F (US-ASCII is checked here, the
// same on both platforms, rather than by a converter that might map such
// bytes onto something).
bool IsAscii(std::string_view bytes);

}  // namespace upcheck
