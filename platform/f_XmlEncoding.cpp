#include "platform/f_XmlEncoding.h"

#include <string>

#include "platform/f_XmlReader.h"

namespace upcheck {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw EXmlError(what); }

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// The start of the document as ASCII: when it opens with "<?xml", the
// characters up to and including the first "?>", as far as they are ASCII. `unit` is 1 for single-byte text and
// 2 for UTF-16 (`bigEndian` telling the byte order).
std::string AsciiStart(std::string_view bytes, std::size_t unit, bool bigEndian) {
    std::string start;
    for (std::size_t i = 0; i + unit <= bytes.size(); i += unit) {
        unsigned code = static_cast<unsigned char>(bytes[i]);
        if (unit == 2) {
            const unsigned hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
            const unsigned lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
            code = (hi << 8) | lo;
        }
        if (code == 0 || code > 0x7F) break;
        start.push_back(static_cast<char>(code));
        if (start.size() == 5 && start != "<?xml") break;  // no declaration: nothing more to read
        if (start.size() >= 2 && start[start.size() - 2] == '?' && start.back() == '>') break;
    }
    return start;
}

// The parts of an XML declaration that matter here.
struct TDeclaration {
    std::string Encoding;  // empty: none declared
    std::size_t EncodingBegin = 0, EncodingEnd = 0;
};

// Reads the XML declaration at the start of `text` (ASCII), checking it
// against the grammar of XML 1.0:
//   '<?xml' S 'version' Eq ('"1.0"' | "'1.0'")
//   (S 'encoding' Eq quoted EncName)? (S 'standalone' Eq quoted ('yes'|'no'))? S? '?>'
// A text that starts with "<?xml" and whitespace is a declaration; anything
// else there (a processing instruction such as <?xml-stylesheet?>, or no
// declaration at all) is left to the parser.
TDeclaration ReadDeclaration(std::string_view text) {
    TDeclaration decl;
    if (!StartsWith(text, "<?xml") || text.size() < 6 || !IsSpace(text[5])) return decl;
    std::size_t i = 5;
    const auto skipSpace = [&] {
        const std::size_t from = i;
        while (i < text.size() && IsSpace(text[i])) ++i;
        return i > from;
    };
    const auto malformed = [] { Fail("malformed XML declaration"); };
    // Eq and a quoted value; returns the value.
    const auto value = [&]() -> std::string_view {
        skipSpace();
        if (i >= text.size() || text[i] != '=') malformed();
        ++i;
        skipSpace();
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) malformed();
        const char quote = text[i++];
        const std::size_t close = text.find(quote, i);
        if (close == std::string_view::npos) malformed();
        const std::string_view v = text.substr(i, close - i);
        i = close + 1;
        return v;
    };
    const auto keyword = [&](std::string_view word) {
        if (!StartsWith(text.substr(i), word)) return false;
        i += word.size();
        return true;
    };

    // version, required
    skipSpace();
    if (!keyword("version")) malformed();
    // XML 1.0 writes '1.' [0-9]+; only 1.0 is read here, since neither reader
    // implements the rules of a later version.
    if (value() != "1.0") Fail("XML version other than 1.0");

    const std::size_t beforeEncoding = i;
    bool spaced = skipSpace();
    if (spaced && keyword("encoding")) {
        decl.EncodingBegin = beforeEncoding;
        const std::string_view name = value();
        if (name.empty() || !IsLetter(name[0])) malformed();
        for (char c : name) {
            if (!(IsLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '-')) malformed();
        }
        decl.Encoding = std::string(name);
        decl.EncodingEnd = i;
        spaced = skipSpace();
    }
    if (spaced && keyword("standalone")) {
        const std::string_view standalone = value();
        if (standalone != "yes" && standalone != "no") malformed();
        skipSpace();
    }
    if (!StartsWith(text.substr(i), "?>")) malformed();
    return decl;
}

bool IsUtf16Label(std::string_view label) {
    return EqualsNoCase(label, "UTF-16") || EqualsNoCase(label, "UTF-16LE") || EqualsNoCase(label, "UTF-16BE");
}

// A declared label that single-byte (or UTF-8) text may carry.
TXmlEncoding ByteEncodingOf(std::string_view label) {
    struct TLabel {
        const char* Name;
        TXmlEncoding Encoding;
    };
    static constexpr TLabel kLabels[] = {
        {"UTF-8", TXmlEncoding::Utf8},           {"GB2312", TXmlEncoding::Gbk},     {"GBK", TXmlEncoding::Gbk},
        {"CP936", TXmlEncoding::Gbk},            {"GB18030", TXmlEncoding::Gb18030},
        {"US-ASCII", TXmlEncoding::Ascii},       {"ISO-8859-1", TXmlEncoding::Latin1},
    };
    for (const TLabel& entry : kLabels) {
        if (EqualsNoCase(label, entry.Name)) return entry.Encoding;
    }
    if (IsUtf16Label(label)) Fail("UTF-16 declared on single-byte text");
    Fail("encoding " + std::string(label) + " is not accepted");
}

void Place(TXmlSourceEncoding& source, const TDeclaration& decl) {
    source.EncodingAttributeBegin = decl.EncodingBegin;
    source.EncodingAttributeEnd = decl.EncodingEnd;
}

}  // namespace

TXmlSourceEncoding DetectXmlEncoding(std::string_view bytes) {
    TXmlSourceEncoding source;
    // Four-byte forms first: their marks and first characters begin like
    // those of UTF-16.
    if (StartsWith(bytes, std::string_view("\0\0\xFE\xFF", 4)) ||
        StartsWith(bytes, std::string_view("\xFF\xFE\0\0", 4)) ||
        StartsWith(bytes, std::string_view("\0\0\0<", 4)) || StartsWith(bytes, std::string_view("<\0\0\0", 4)) ||
        StartsWith(bytes, std::string_view("\0\0<\0", 4)) || StartsWith(bytes, std::string_view("\0<\0\0", 4))) {
        Fail("four-byte encodings (UTF-32, UCS-4) are not accepted");
    }
    if (StartsWith(bytes, "\x4C\x6F\xA7\x94")) Fail("EBCDIC is not accepted");

    bool utf16 = false, bigEndian = false, marked = false;
    if (StartsWith(bytes, "\xEF\xBB\xBF")) {
        source.MarkBytes = 3;
        const TDeclaration decl = ReadDeclaration(AsciiStart(bytes.substr(3), 1, false));
        if (!decl.Encoding.empty() && !EqualsNoCase(decl.Encoding, "UTF-8")) {
            Fail("encoding declaration contradicts the UTF-8 byte-order mark");
        }
        Place(source, decl);
        return source;
    }
    if (StartsWith(bytes, "\xFF\xFE")) {
        utf16 = marked = true;
    } else if (StartsWith(bytes, "\xFE\xFF")) {
        utf16 = marked = bigEndian = true;
    } else if (StartsWith(bytes, std::string_view("<\0?\0", 4))) {
        utf16 = true;
    } else if (StartsWith(bytes, std::string_view("\0<\0?", 4))) {
        utf16 = bigEndian = true;
    }

    if (utf16) {
        source.Encoding = bigEndian ? TXmlEncoding::Utf16BE : TXmlEncoding::Utf16LE;
        source.MarkBytes = marked ? 2 : 0;
        const TDeclaration decl = ReadDeclaration(AsciiStart(bytes.substr(source.MarkBytes), 2, bigEndian));
        if (decl.Encoding.empty()) {
            // Without a mark, only the declaration may say UTF-16.
            if (!marked) Fail("UTF-16 without a byte-order mark or a declaration naming it");
        } else if (!EqualsNoCase(decl.Encoding, "UTF-16") &&
                   !EqualsNoCase(decl.Encoding, bigEndian ? "UTF-16BE" : "UTF-16LE")) {
            Fail("encoding declaration contradicts UTF-16 text");
        }
        Place(source, decl);
        return source;
    }

    const TDeclaration decl = ReadDeclaration(AsciiStart(bytes, 1, false));
    source.Encoding = decl.Encoding.empty() ? TXmlEncoding::Utf8 : ByteEncodingOf(decl.Encoding);
    Place(source, decl);
    return source;
}

const char* ConverterName(TXmlEncoding encoding) {
    switch (encoding) {
        case TXmlEncoding::Utf8: return "UTF-8";
        case TXmlEncoding::Utf16LE: return "UTF-16LE";
        case TXmlEncoding::Utf16BE: return "UTF-16BE";
        case TXmlEncoding::Gbk: return "CP936";
        case TXmlEncoding::Gb18030: return "GB18030";
        case TXmlEncoding::Latin1: return "ISO-8859-1";
        case TXmlEncoding::Ascii: return "US-ASCII";
    }
    return "UTF-8";
}

bool IsAscii(std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    }
    return true;
}

}  // namespace upcheck
