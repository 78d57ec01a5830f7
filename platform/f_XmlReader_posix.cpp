// The XML document reader on Expat.
//
// The file is read whole, its encoding decided by DetectXmlEncoding
// (f_XmlEncoding.h) and, unless it is UTF-8 already, converted to UTF-8 with
// ConvertToUtf8 (iconv); Expat is then told the text is UTF-8, which
// overrides the declaration's label. Expat checks every well-formedness
// constraint of XML 1.0 and of namespaces (it runs with namespace processing,
// as the Windows DOM does), and its handlers build the small tree the loader
// reads: elements, texts, character-data sections, comments and processing
// instructions, each a fixed-size record in one array, their names and texts
// in one string, the children of every node side by side in a second array.
//
// No handler is installed for external entities, so Expat opens nothing but
// the bytes it is given. The start of a document type declaration stops the
// parse before its internal subset is read; without a DTD, Expat itself
// refuses every entity other than the five predefined ones. The handlers
// stop the parse as soon as the document passes a limit of f_XmlReader.h.
#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/f_FileSystem.h"
#include "platform/f_FileSystem_posix.h"
#include "platform/f_TextEncoding.h"
#include "platform/f_XmlEncoding.h"
#include "platform/f_XmlReader.h"

namespace upcheck {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw EXmlError(what); }

// Separates the namespace name, the local name and the prefix in the names
// Expat reports. U+0001 is no XML character, so no namespace name holds it.
constexpr XML_Char kNamespaceSeparator = '\x01';

enum class TKind : std::uint8_t { Document, Element, Text, CData, Comment, Instruction };

struct TNode {
    std::uint32_t Offset = 0;  // name (element, instruction) or text (text, CDATA) in TTree::Strings
    std::uint32_t Length = 0;
    std::int32_t Parent = -1;
    std::int32_t FirstChild = 0;  // into TTree::Children, once the tree is complete
    std::int32_t ChildCount = 0;
    TKind Kind = TKind::Document;
};

struct TTree {
    std::string Strings;
    std::vector<TNode> Nodes;            // [0] is the document
    std::vector<std::int32_t> Children;  // the children of each node, side by side, in document order
    std::int32_t Root = -1;              // the document element

    std::string_view StringOf(const TNode& node) const {
        return std::string_view(Strings).substr(node.Offset, node.Length);
    }
};

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Expat's handlers: they fill the tree and stop the parse at the first limit
// passed. Nothing may leave a handler by an exception (Expat is C), so a
// failure is noted and the parse stopped.
class TBuilder {
public:
    TBuilder(XML_Parser parser, TTree& tree) : FParser(parser), FTree(tree) {
        FTree.Nodes.emplace_back();
        FOpen.push_back(0);
    }

    // Why the parse was stopped, or nullptr.
    const char* Failure() const { return FFailure; }
    // The parse was stopped because memory ran out.
    bool OutOfMemory() const { return FOutOfMemory; }

    static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char**) {
        static_cast<TBuilder*>(self)->Guard([&](TBuilder& b) { b.StartElement(name); });
    }
    static void XMLCALL OnEnd(void* self, const XML_Char*) {
        static_cast<TBuilder*>(self)->Guard([&](TBuilder& b) {
            b.FlushText();
            b.FOpen.pop_back();
        });
    }
    static void XMLCALL OnText(void* self, const XML_Char* text, int length) {
        static_cast<TBuilder*>(self)->Guard([&](TBuilder& b) { b.Characters(text, static_cast<std::size_t>(length)); });
    }
    static void XMLCALL OnCDataStart(void* self) {
        static_cast<TBuilder*>(self)->Guard([&](TBuilder& b) {
            b.FlushText();
            b.FCData = b.AddNode(TKind::CData, b.FTree.Strings.size(), 0);
        });
    }
    static void XMLCALL OnCDataEnd(void* self) {
        static_cast<TBuilder*>(self)->Guard([&](TBuilder& b) {
            if (b.FCData < 0) return;
            TNode& node = b.FTree.Nodes[static_cast<std::size_t>(b.FCData)];
            node.Length = static_cast<std::uint32_t>(b.FTree.Strings.size() - node.Offset);
            b.FCData = -1;
        });
    }
    static void XMLCALL OnComment(void* self, const XML_Char* data) {
        static_cast<TBuilder*>(self)->Guard([&](TBuilder& b) {
            b.FlushText();
            if (std::strlen(data) > kXmlMaxTextBytes) return b.Stop("a comment longer than the reader accepts");
            b.AddNode(TKind::Comment, 0, 0);  // its text is never read
        });
    }
    static void XMLCALL OnInstruction(void* self, const XML_Char* target, const XML_Char* data) {
        static_cast<TBuilder*>(self)->Guard([&](TBuilder& b) {
            b.FlushText();
            if (std::strlen(data) > kXmlMaxTextBytes) {
                return b.Stop("a processing instruction longer than the reader accepts");
            }
            const std::size_t offset = b.FTree.Strings.size();
            const std::size_t length = std::strlen(target);
            if (!b.CheckName(length)) return;
            b.FTree.Strings.append(target, length);
            b.AddNode(TKind::Instruction, offset, length);
        });
    }
    static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<TBuilder*>(self)->Guard(
            [&](TBuilder& b) { b.Stop("document type declarations are not accepted"); });
    }

private:
    template <class Work>
    void Guard(Work work) noexcept {
        if (FFailure != nullptr) return;  // Expat may still report a little after a stop
        try {
            work(*this);
        } catch (const std::bad_alloc&) {
            FOutOfMemory = true;
            Stop("out of memory");
        } catch (...) {
            Stop("reader fault");
        }
    }

    void Stop(const char* why) {
        if (FFailure == nullptr) FFailure = why;
        XML_StopParser(FParser, XML_FALSE);
    }

    // A node under the innermost open element; its index, or -1 when the
    // tree is full.
    std::int32_t AddNode(TKind kind, std::size_t offset, std::size_t length) {
        if (FTree.Nodes.size() > static_cast<std::size_t>(kXmlMaxNodes)) {  // [0] is the document
            Stop("more nodes than the reader accepts");
            return -1;
        }
        const std::int32_t parent = FOpen.back();
        TNode node;
        node.Kind = kind;
        node.Offset = static_cast<std::uint32_t>(offset);
        node.Length = static_cast<std::uint32_t>(length);
        node.Parent = parent;
        FTree.Nodes.push_back(node);
        ++FTree.Nodes[static_cast<std::size_t>(parent)].ChildCount;
        return static_cast<std::int32_t>(FTree.Nodes.size() - 1);
    }

    bool CheckName(std::size_t length) {
        if (length <= kXmlMaxTextBytes) return true;
        Stop("a name longer than the reader accepts");
        return false;
    }

    // Expat names an element "namespace\1local\1prefix" (prefix only when
    // there is one), "namespace\1local" in a default namespace, or just
    // "local"; the tree keeps the name as written: "prefix:local" or "local".
    void StartElement(const XML_Char* name) {
        FlushText();
        if (FOpen.size() > static_cast<std::size_t>(kXmlMaxDepth)) {  // FOpen holds the document as well
            return Stop("elements nested deeper than the reader accepts");
        }
        const std::size_t offset = FTree.Strings.size();
        // One pass: the end of the name and its separators.
        const char* separators[2] = {nullptr, nullptr};
        const char* end = name;
        for (int found = 0; *end != '\0'; ++end) {
            if (*end == kNamespaceSeparator && found < 2) separators[found++] = end;
        }
        // The name as written: "local", or "prefix:local".
        const char* local = separators[0] == nullptr ? name : separators[0] + 1;
        const char* localEnd = separators[1] == nullptr ? end : separators[1];
        const std::size_t localLength = static_cast<std::size_t>(localEnd - local);
        const std::size_t prefixLength =
            separators[1] == nullptr ? 0 : static_cast<std::size_t>(end - separators[1] - 1);
        if (!CheckName(localLength + (prefixLength > 0 ? prefixLength + 1 : 0))) return;
        if (prefixLength > 0) {
            FTree.Strings.append(separators[1] + 1, prefixLength);
            FTree.Strings.push_back(':');
        }
        FTree.Strings.append(local, localLength);
        const std::int32_t index = AddNode(TKind::Element, offset, FTree.Strings.size() - offset);
        if (index < 0) return;
        if (FOpen.size() == 1) FTree.Root = index;
        FOpen.push_back(index);
    }

    // Text and character data come in pieces; a run of text becomes one
    // node, or none when it is whitespace only.
    void Characters(const char* text, std::size_t length) {
        std::string& strings = FTree.Strings;
        if (FCData >= 0) {
            if (strings.size() - FTree.Nodes[static_cast<std::size_t>(FCData)].Offset + length > kXmlMaxTextBytes) {
                return Stop("a character-data section longer than the reader accepts");
            }
            strings.append(text, length);
            return;
        }
        if (!FInText) {
            FInText = true;
            FTextBegin = strings.size();
        }
        if (strings.size() - FTextBegin + length > kXmlMaxTextBytes) {
            return Stop("a text longer than the reader accepts");
        }
        strings.append(text, length);
    }

    // Ends the run of text: a node, or nothing when it is whitespace only.
    void FlushText() {
        if (!FInText) return;
        FInText = false;
        std::string& strings = FTree.Strings;
        for (std::size_t i = FTextBegin; i < strings.size(); ++i) {
            if (!IsXmlSpace(strings[i])) {
                AddNode(TKind::Text, FTextBegin, strings.size() - FTextBegin);
                return;
            }
        }
        strings.resize(FTextBegin);
    }

    XML_Parser FParser;
    TTree& FTree;
    std::vector<std::int32_t> FOpen;  // the open elements, the document first
    const char* FFailure = nullptr;
    bool FOutOfMemory = false;
    bool FInText = false;
    std::size_t FTextBegin = 0;
    std::int32_t FCData = -1;  // the open character-data section
};

struct TParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using TParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, TParserFree>;

// A parser told that the text is UTF-8, whatever the declaration says.
TParser NewParser() {
    TParser parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
    if (!parser) throw std::bad_alloc();
    XML_SetReturnNSTriplet(parser.get(), XML_TRUE);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    return parser;
}

// Room for `length` bytes in the parser's own buffer, which XML_ParseBuffer
// then parses in place; nullptr for a length the parser cannot take.
// Raises std::bad_alloc when the room cannot be had for memory.
char* BufferOf(XML_Parser parser, std::size_t length) {
    if (length > static_cast<std::size_t>(INT_MAX)) return nullptr;
    char* buffer = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(length)));
    if (buffer == nullptr && XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
    return buffer;
}

// Parses the `length` bytes of UTF-8 in the parser's buffer into a tree.
std::unique_ptr<TTree> Parse(XML_Parser parser, std::size_t length) {
    if (length == 0) Fail("empty document");
    auto tree = std::make_unique<TTree>();
    // Names and texts are never longer than the document, so the string
    // never moves while it grows; a node takes a dozen bytes of the
    // document at the least.
    tree->Strings.reserve(length);
    tree->Nodes.reserve(std::min<std::size_t>(length / 16, static_cast<std::size_t>(kXmlMaxNodes)) + 2);
    TBuilder builder(parser, *tree);
    XML_SetUserData(parser, &builder);
    XML_SetElementHandler(parser, TBuilder::OnStart, TBuilder::OnEnd);
    XML_SetCharacterDataHandler(parser, TBuilder::OnText);
    XML_SetCdataSectionHandler(parser, TBuilder::OnCDataStart, TBuilder::OnCDataEnd);
    XML_SetCommentHandler(parser, TBuilder::OnComment);
    XML_SetProcessingInstructionHandler(parser, TBuilder::OnInstruction);
    XML_SetStartDoctypeDeclHandler(parser, TBuilder::OnDoctype);

    const XML_Status status = XML_ParseBuffer(parser, static_cast<int>(length), XML_TRUE);
    // Memory that ran out, in a handler or in Expat, is no fault of the
    // document: the caller gets std::bad_alloc, as from any allocation.
    if (builder.OutOfMemory() || (status != XML_STATUS_OK && XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY)) {
        throw std::bad_alloc();
    }
    if (builder.Failure() != nullptr) Fail(builder.Failure());
    if (status != XML_STATUS_OK) {
        Fail("not well-formed at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
             std::to_string(XML_GetCurrentColumnNumber(parser) + 1) + ": " +
             XML_ErrorString(XML_GetErrorCode(parser)));
    }
    if (tree->Root < 0) Fail("no document element");

    // The children of every node side by side, in document order: nodes were
    // made in document order, so filling each parent's range in that order
    // keeps it.
    std::vector<TNode>& nodes = tree->Nodes;
    std::int32_t next = 0;
    for (TNode& node : nodes) {
        node.FirstChild = next;
        next += node.ChildCount;
        node.ChildCount = 0;
    }
    tree->Children.resize(static_cast<std::size_t>(next));
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        TNode& parent = nodes[static_cast<std::size_t>(nodes[i].Parent)];
        tree->Children[static_cast<std::size_t>(parent.FirstChild + parent.ChildCount++)] = static_cast<std::int32_t>(i);
    }
    return tree;
}

// True when `full` is `name`, or its local name (after the first colon) is.
bool Matches(std::string_view full, std::string_view name) {
    if (full.size() == name.size()) return full == name;
    if (full.size() <= name.size()) return false;
    const std::size_t colon = full.size() - name.size() - 1;
    return full[colon] == ':' && full.substr(colon + 1) == name && full.find(':') == colon;
}

class TExpatNode final : public TXmlNode {
public:
    TExpatNode(const TTree* tree, std::int32_t index) : FTree(tree), FIndex(index) {}

    std::int32_t ChildCount() const override { return Node().ChildCount; }

    std::unique_ptr<TXmlNode> ChildAt(std::int32_t index) const override {
        const TNode& node = Node();
        if (index < 0 || index >= node.ChildCount) {
            throw std::out_of_range("XML child index " + std::to_string(index) + " outside " +
                                    std::to_string(node.ChildCount) + " children");
        }
        return std::make_unique<TExpatNode>(FTree, FTree->Children[static_cast<std::size_t>(node.FirstChild + index)]);
    }

    std::unique_ptr<TXmlNode> FindChild(std::string_view name) const override {
        const TNode& node = Node();
        for (std::int32_t i = 0; i < node.ChildCount; ++i) {
            const std::int32_t index = FTree->Children[static_cast<std::size_t>(node.FirstChild + i)];
            const TNode& child = FTree->Nodes[static_cast<std::size_t>(index)];
            if (child.Kind != TKind::Element && child.Kind != TKind::Instruction) continue;
            if (Matches(FTree->StringOf(child), name)) return std::make_unique<TExpatNode>(FTree, index);
        }
        return nullptr;
    }

    std::string Text() const override {
        const TNode& node = Node();
        if (node.Kind != TKind::Element) throw EXmlError("text asked of a node that is not an element");
        if (node.ChildCount == 0) return {};
        const std::int32_t firstIndex = FTree->Children[static_cast<std::size_t>(node.FirstChild)];
        const TNode& first = FTree->Nodes[static_cast<std::size_t>(firstIndex)];
        if (node.ChildCount != 1 || (first.Kind != TKind::Text && first.Kind != TKind::CData)) {
            throw EXmlError("element <" + std::string(FTree->StringOf(node)) + "> does not hold a single text");
        }
        return std::string(FTree->StringOf(first));
    }

private:
    const TNode& Node() const { return FTree->Nodes[static_cast<std::size_t>(FIndex)]; }

    const TTree* FTree;  // the document's; nodes do not outlive it (f_XmlReader.h)
    std::int32_t FIndex;
};

class TExpatDocument final : public IXmlDocument {
public:
    void LoadFromFile(const std::string& path) override {
        FTree.reset();

        // The file goes straight into the parser's buffer; a document that
        // needs converting is converted from there into a second parser's.
        TParser parser = NewParser();
        char* bytes = nullptr;
        std::size_t size = 0;
        const auto room = [&](std::size_t length) { return bytes = BufferOf(parser.get(), length); };
        TFileReadFailure failure;
        if (!ReadWholeFile(path, kXmlMaxDocumentBytes, room, size, failure)) {
            // The system's reason where it is one (no descriptor left, no
            // access); the file's size or kind otherwise.
            if (failure.Kind == TFileReadFailure::TKind::SystemError && failure.Error != 0) {
                throw EXmlFileUnreadable(path, std::generic_category().message(failure.Error),
                                         failure.Error == EMFILE || failure.Error == ENFILE);
            }
            Fail("cannot read " + path);
        }
        const std::string_view raw(bytes, size);
        const TXmlSourceEncoding source = DetectXmlEncoding(raw);
        switch (source.Encoding) {
            case TXmlEncoding::Utf8:  // Expat checks the UTF-8 itself and passes over the mark
                FTree = Parse(parser.get(), size);
                return;
            case TXmlEncoding::Ascii:
                if (!IsAscii(raw)) Fail("a byte above 0x7F in US-ASCII");
                FTree = Parse(parser.get(), size);
                return;
            default: {
                std::string utf8;
                if (!ConvertToUtf8(raw.substr(source.MarkBytes), ConverterName(source.Encoding), utf8)) {
                    Fail(std::string("bytes that ") + ConverterName(source.Encoding) + " cannot map");
                }
                parser = NewParser();
                char* buffer = BufferOf(parser.get(), utf8.size());
                if (buffer == nullptr && !utf8.empty()) throw std::bad_alloc();
                if (!utf8.empty()) std::memcpy(buffer, utf8.data(), utf8.size());
                const std::size_t length = utf8.size();
                std::string().swap(utf8);
                FTree = Parse(parser.get(), length);
                return;
            }
        }
    }

    std::unique_ptr<TXmlNode> DocumentElement() const override {
        if (!FTree) Fail("no document loaded");
        return std::make_unique<TExpatNode>(FTree.get(), FTree->Root);
    }

private:
    std::unique_ptr<const TTree> FTree;
};

}  // namespace

std::unique_ptr<IXmlDocument> CreateXmlDocument() { return std::make_unique<TExpatDocument>(); }

}  // namespace upcheck
