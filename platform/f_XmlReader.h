// The XML document reader the configuration loader works with: a read-only
// tree of the document, parsed by a conforming XML 1.0 parser without
// validation. It keeps comments, processing instructions and character-data
// sections as nodes and drops text nodes that hold only whitespace.
//
// Both platforms read a document alike:
// - A document type declaration fails the load, wherever it stands; nothing
//   outside the file is ever opened, and no entity is ever expanded. Without
//   a DTD every entity reference other than &lt; &gt; &amp; &apos; &quot; is
//   undeclared, and the document is not well-formed.
// - The encoding is decided by f_XmlEncoding.h (byte-order mark, first
//   characters, declaration) and the whole file is decoded before parsing.
// - Namespaces are checked as the platform's DOM does: a prefix must be
//   declared.
// - The limits below fail the load; the reader stops as soon as one is
//   passed, so no file under the size limit makes it build a large tree.
//
// Each platform supplies CreateXmlDocument (f_XmlReader_posix.cpp on Expat,
// f_XmlReader_win32.cpp on MSXML). Nodes are handles into their document:
// they must not be used after the document is destroyed or loads another
// file.
//
// Threads: CreateXmlDocument may be called from any number of threads at
// once, and documents are independent of each other (each has a parser of its
// own; nothing is shared between documents). A document and its nodes belong
// to the thread that loads it: they are used and destroyed on that thread
// only, never by two threads at once (on Windows the document's COM objects
// live in that thread's apartment, which the document enters and leaves
// itself). What Text returns is a copy; nodes are the caller's handles.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace upcheck {

// Files larger than this are refused as unreadable.
inline constexpr std::size_t kXmlMaxDocumentBytes = 64u * 1024u * 1024u;
// Elements nested deeper than this (the document element is at depth 1).
inline constexpr int kXmlMaxDepth = 256;
// Nodes of the tree: elements, texts, character-data sections, comments and
// processing instructions (whitespace-only texts, which are dropped, do not
// count). With the compact nodes of the Linux reader this bounds the tree
// to some 32 MiB besides its texts, which are never longer than the file.
inline constexpr std::int32_t kXmlMaxNodes = 1 << 20;
// Bytes, in UTF-8, of one text, character-data section, comment, processing
// instruction or name. A run of text counts whole, whitespace included.
inline constexpr std::size_t kXmlMaxTextBytes = 1u << 20;

// Raised by the reader: a document that cannot be loaded, or the text of an
// element that has no single text value.
class EXmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by LoadFromFile when the file could not be opened or read for a
// reason of the system (not its content, its size or its kind): the
// system's text, and whether the process had run out of file descriptors.
class EXmlFileUnreadable : public EXmlError {
public:
    EXmlFileUnreadable(const std::string& path, std::string reason, bool outOfDescriptors)
        : EXmlError("cannot read " + path + ": " + reason), FReason(std::move(reason)), FOutOfDescriptors(outOfDescriptors) {}
    const std::string& Reason() const noexcept { return FReason; }
    bool OutOfDescriptors() const noexcept { return FOutOfDescriptors; }

private:
    std::string FReason;
    bool FOutOfDescriptors;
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

class IXmlDocument {
public:
    virtual ~IXmlDocument() = default;

    // Reads and parses the whole file at `path`, replacing what was loaded
    // before. Texts of the loaded document are UTF-8 on Linux and in the system
    // code page on Windows. Raises EXmlError when the file cannot be read or
    // is larger than kXmlMaxDocumentBytes, is not well-formed, is in an
    // encoding that is not accepted or holds bytes that its encoding cannot
    // map, holds a document type declaration, or passes one of the limits
    // above; nothing stays loaded then. A file that the system would not
    // open or read (out of descriptors, no access) raises the
    // EXmlFileUnreadable form, where the platform says why.
    virtual void LoadFromFile(const std::string& path) = 0;

    // The top element of the loaded document; raises EXmlError when nothing
    // is loaded.
    virtual std::unique_ptr<TXmlNode> DocumentElement() const = 0;
};

// A new, empty document of the platform's reader.
std::unique_ptr<IXmlDocument> CreateXmlDocument();

}  // namespace upcheck
