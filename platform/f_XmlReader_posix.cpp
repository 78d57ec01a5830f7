// The XML document reader on pugixml.
//
// The file's bytes are read here and brought to UTF-8 before pugixml sees them:
// a UTF-8 byte-order mark is dropped, UTF-16 (by its byte-order mark, or by the
// "<?" pattern when it has none) is converted, and a declaration naming any
// other encoding (GB2312, GBK, GB18030, ...) has the document converted with
// ConvertToUtf8. pugixml then parses UTF-8 and does not look at the
// declaration's encoding. Invalid bytes in the declared encoding fail the load.
//
// A document that holds a document type declaration fails to load. pugixml
// never fetches external subsets or entities and never expands entities that a
// DTD declares; refusing the DTD outright keeps the result the same as the
// Windows reader's (which prohibits DTDs) and means a hostile internal subset
// (nested or external entities) costs one linear scan.
#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/f_FileSystem.h"
#include "platform/f_TextEncoding.h"
#include "platform/f_XmlReader.h"
#include "support/f_AsciiText.h"

namespace upcheck {

namespace {

// Comments, processing instructions and character data stay nodes; text that
// is only whitespace is dropped (parse_ws_pcdata is off); the XML declaration
// is not kept; a DOCTYPE is kept as a node so that it can be refused.
constexpr unsigned kParseFlags =
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding named by the XML declaration at the start of `text` (read as
// ASCII), or the empty text when there is no declaration or it names none.
std::string DeclaredEncoding(std::string_view text) {
    if (!StartsWith(text, "<?xml") || text.size() < 6 || !IsXmlSpace(text[5])) return {};
    const std::size_t end = text.find("?>");
    if (end == std::string_view::npos) return {};
    const std::string_view decl = text.substr(0, end);
    std::size_t pos = 0;
    while ((pos = decl.find("encoding", pos)) != std::string_view::npos) {
        const bool spaceBefore = pos > 0 && IsXmlSpace(decl[pos - 1]);
        std::size_t i = pos + 8;
        pos = i;
        if (!spaceBefore) continue;
        while (i < decl.size() && IsXmlSpace(decl[i])) ++i;
        if (i >= decl.size() || decl[i] != '=') continue;
        ++i;
        while (i < decl.size() && IsXmlSpace(decl[i])) ++i;
        if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) continue;
        const char quote = decl[i++];
        const std::size_t close = decl.find(quote, i);
        if (close == std::string_view::npos) return {};
        return std::string(decl.substr(i, close - i));
    }
    return {};
}

bool IsUtf16Name(const std::string& name) {
    return AsciiEqualsNoCase(name, "UTF-16") || AsciiEqualsNoCase(name, "UTF-16LE") ||
           AsciiEqualsNoCase(name, "UTF-16BE");
}

bool IsUtf8Name(const std::string& name) {
    return AsciiEqualsNoCase(name, "UTF-8") || AsciiEqualsNoCase(name, "UTF8");
}

[[noreturn]] void Fail(const std::string& what) { throw EXmlError(what); }

// The document's bytes as UTF-8, by byte-order mark, then declaration.
std::string ToUtf8(const std::string& raw) {
    const std::string_view bytes(raw);
    std::string utf8;
    const char* utf16 = nullptr;
    std::string_view body = bytes;
    if (StartsWith(bytes, "\xEF\xBB\xBF")) {
        body = bytes.substr(3);
        const std::string declared = DeclaredEncoding(body);
        if (!declared.empty() && !IsUtf8Name(declared)) Fail("encoding declaration contradicts the UTF-8 mark");
        if (!ConvertToUtf8(body, "UTF-8", utf8)) Fail("invalid UTF-8");
        return utf8;
    }
    if (StartsWith(bytes, "\xFF\xFE")) {
        utf16 = "UTF-16LE";
        body = bytes.substr(2);
    } else if (StartsWith(bytes, "\xFE\xFF")) {
        utf16 = "UTF-16BE";
        body = bytes.substr(2);
    } else if (StartsWith(bytes, std::string_view("<\0?\0", 4))) {
        utf16 = "UTF-16LE";
    } else if (StartsWith(bytes, std::string_view("\0<\0?", 4))) {
        utf16 = "UTF-16BE";
    }
    if (utf16 != nullptr) {
        if (!ConvertToUtf8(body, utf16, utf8)) Fail(std::string("invalid ") + utf16);
        const std::string declared = DeclaredEncoding(utf8);
        if (!declared.empty() && !AsciiEqualsNoCase(declared, "UTF-16") &&
            !AsciiEqualsNoCase(declared, utf16)) {
            Fail("encoding declaration contradicts UTF-16");
        }
        return utf8;
    }
    std::string declared = DeclaredEncoding(bytes);
    if (declared.empty()) declared = "UTF-8";
    if (IsUtf16Name(declared)) Fail("UTF-16 declared without UTF-16 content");
    if (!ConvertToUtf8(bytes, declared, utf8)) Fail("cannot convert from encoding " + declared);
    return utf8;
}

class TPugiNode final : public TXmlNode {
public:
    explicit TPugiNode(pugi::xml_node node) : FNode(node) {}

    std::int32_t ChildCount() const override { return static_cast<std::int32_t>(Children().size()); }

    std::unique_ptr<TXmlNode> ChildAt(std::int32_t index) const override {
        const auto& children = Children();
        if (index < 0 || static_cast<std::size_t>(index) >= children.size()) {
            throw std::out_of_range("XML child index " + std::to_string(index) + " outside " +
                                    std::to_string(children.size()) + " children");
        }
        return std::make_unique<TPugiNode>(children[static_cast<std::size_t>(index)]);
    }

    std::unique_ptr<TXmlNode> FindChild(std::string_view name) const override {
        for (pugi::xml_node child = FNode.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element && child.type() != pugi::node_pi) continue;
            const std::string_view full = child.name();
            const std::size_t colon = full.find(':');
            const std::string_view local = colon == std::string_view::npos ? full : full.substr(colon + 1);
            if (full == name || local == name) return std::make_unique<TPugiNode>(child);
        }
        return nullptr;
    }

    std::string Text() const override {
        if (FNode.type() != pugi::node_element) throw EXmlError("text asked of a node that is not an element");
        const pugi::xml_node first = FNode.first_child();
        if (!first) return {};
        if (first.next_sibling() || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) {
            throw EXmlError(std::string("element <") + FNode.name() + "> does not hold a single text");
        }
        return first.value();
    }

private:
    // pugixml links siblings in a list; an index over them is made on first
    // use so that walking N children by index costs N, not N squared.
    const std::vector<pugi::xml_node>& Children() const {
        if (!FIndexed) {
            for (pugi::xml_node child = FNode.first_child(); child; child = child.next_sibling()) {
                FChildren.push_back(child);
            }
            FIndexed = true;
        }
        return FChildren;
    }

    pugi::xml_node FNode;
    mutable std::vector<pugi::xml_node> FChildren;
    mutable bool FIndexed = false;
};

class TPugiDocument final : public IXmlDocument {
public:
    void LoadFromFile(const std::string& path) override {
        FLoaded = false;
        FDocument.reset();
        FBuffer.clear();

        std::string raw;
        if (!ReadWholeFile(path, raw, kMaxXmlDocumentBytes)) Fail("cannot read " + path);
        FBuffer = ToUtf8(raw);
        raw = std::string();
        if (std::memchr(FBuffer.data(), '\0', FBuffer.size()) != nullptr) Fail("NUL character in document");

        // Parsed in place: the nodes' texts point into FBuffer.
        const pugi::xml_parse_result result =
            FDocument.load_buffer_inplace(FBuffer.data(), FBuffer.size(), kParseFlags, pugi::encoding_utf8);
        if (!result) {
            FDocument.reset();
            Fail(std::string("not well-formed at offset ") + std::to_string(result.offset) + ": " +
                 result.description());
        }
        // pugixml accepts a forest; a document has exactly one top element,
        // beside which only comments and processing instructions may stand.
        int elements = 0;
        for (pugi::xml_node child = FDocument.first_child(); child; child = child.next_sibling()) {
            switch (child.type()) {
                case pugi::node_element: ++elements; break;
                case pugi::node_comment:
                case pugi::node_pi: break;
                case pugi::node_doctype:
                    FDocument.reset();
                    Fail("document type declarations are not accepted");
                default:
                    FDocument.reset();
                    Fail("content outside the document element");
            }
        }
        if (elements != 1) {
            FDocument.reset();
            Fail(elements == 0 ? "no document element" : "more than one top element");
        }
        FLoaded = true;
    }

    std::unique_ptr<TXmlNode> DocumentElement() const override {
        if (!FLoaded) Fail("no document loaded");
        return std::make_unique<TPugiNode>(FDocument.document_element());
    }

private:
    std::string FBuffer;  // declared first: destroyed after the document that points into it
    pugi::xml_document FDocument;
    bool FLoaded = false;
};

}  // namespace

std::unique_ptr<IXmlDocument> CreateXmlDocument() { return std::make_unique<TPugiDocument>(); }

}  // namespace upcheck
