// The XML document reader the configuration loader works with: a read-only DOM
// that parses without validation, never uses a document type declaration, keeps
// comments, processing instructions and character-data sections as nodes and
// drops text nodes that hold only whitespace.
//
// Each platform supplies CreateXmlDocument (f_XmlReader_posix.cpp,
// f_XmlReader_win32.cpp). Nodes are handles into their document: they must not
// be used after the document is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace upcheck {

// Raised by the reader: a document that cannot be loaded, or the text of an
// element that has no single text value.
class EXmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TXmlNode {
public:
    virtual ~TXmlNode() = default;

    // Every child node: elements, comments, processing instructions, text and
    // character-data sections, in document order.
    virtual std::int32_t ChildCount() const = 0;
    // The child at `index` (from 0); raises std::out_of_range outside
    // 0..ChildCount()-1.
    virtual std::unique_ptr<TXmlNode> ChildAt(std::int32_t index) const = 0;

    // The first child node whose name or local name (the part after a
    // namespace prefix) equals `name` exactly, or nullptr. Elements are named by
    // their tag, processing instructions by their target; text, character
    // data and comments have no name.
    virtual std::unique_ptr<TXmlNode> FindChild(std::string_view name) const = 0;

    // The text of an element: the content of its single text node or
    // character-data section, or the empty text when it has no content.
    // Raises EXmlError for anything else (child elements, a comment, text mixed
    // with character data) and for a node that is not an element.
    virtual std::string Text() const = 0;
};

// The largest document file that LoadFromFile takes. A larger file raises
// EXmlError as unreadable, without being read.
inline constexpr std::size_t kMaxXmlDocumentBytes = 64u * 1024u * 1024u;

class IXmlDocument {
public:
    virtual ~IXmlDocument() = default;

    // Reads and parses the whole file at `path`, replacing what was loaded
    // before. Texts of the loaded document are UTF-8 on Linux and in the system
    // code page on Windows. Raises EXmlError when the file cannot be read, is
    // larger than kMaxXmlDocumentBytes, is not well-formed, is in an encoding
    // that cannot be converted, or holds a document type declaration.
    virtual void LoadFromFile(const std::string& path) = 0;

    // The top element of the loaded document; raises EXmlError when nothing
    // is loaded.
    virtual std::unique_ptr<TXmlNode> DocumentElement() const = 0;
};

// A new, empty document of the platform's reader.
std::unique_ptr<IXmlDocument> CreateXmlDocument();

}  // namespace upcheck
