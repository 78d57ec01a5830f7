// The XML document reader on Windows: the system's MSXML through COM.
//
// The file's bytes are decoded here, not by MSXML: DetectXmlEncoding
// (f_XmlEncoding.h) decides the encoding from the byte-order mark, the first
// characters and the declaration, exactly as the Linux reader does, and the
// Windows code pages decode it (GB2312, GBK and CP936 as 936, GB18030 as
// 54936). Not every MSXML reads GB2312 by itself, and this way both platforms
// read the same label the same way. The declaration's encoding attribute is
// then dropped, since the text handed over is UTF-16, and the document is
// parsed with loadXML, without validation, without external definitions and
// with DTDs prohibited. A document type declaration fails the load: it is
// found before parsing (in the prolog, the only place a well-formed document
// can have one), so its internal subset is never looked at, whatever the
// installed MSXML does with ProhibitDTD.
//
// The reader's limits (f_XmlReader.h) are checked by one walk over the parsed
// tree, which stops at the first one passed; MSXML's own depth limit is set
// one above the reader's, so that it stops a deep document early but never
// decides at the limit itself.
//
// Whitespace is kept by the parser (preserveWhiteSpace) and whitespace-only
// text nodes are dropped here, when children are listed, so that texts come
// out exactly as written and only the nodes between elements disappear.
//
// COM: each document initialises COM on its thread (apartment-threaded) and
// balances that when the document and its last node are gone; when the host
// thread already runs COM in another apartment model, that is used as it is.
// Texts are handed out in the ANSI code page.
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <msxml2.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/f_FileSystem.h"
#include "platform/f_TextEncoding_win32.h"
#include "platform/f_XmlEncoding.h"
#include "platform/f_XmlReader.h"

namespace upcheck {

namespace {

// MinGW's headers declare these without defining them.
// {88d96a05-f192-11d4-a65f-0040963251e5}
constexpr CLSID kClsidDomDocument60 = {0x88d96a05, 0xf192, 0x11d4, {0xa6, 0x5f, 0x00, 0x40, 0x96, 0x32, 0x51, 0xe5}};
// {f5078f32-c551-11d3-89b9-0000f81fe221}
constexpr CLSID kClsidDomDocument30 = {0xf5078f32, 0xc551, 0x11d3, {0x89, 0xb9, 0x00, 0x00, 0xf8, 0x1f, 0xe2, 0x21}};
// {2933bf95-7b36-11d2-b20e-00c04f983e60}
constexpr IID kIidXmlDomDocument2 = {0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

[[noreturn]] void Fail(const std::string& what) { throw EXmlError(what); }

// An owned reference to a COM interface.
template <class T>
class TComRef {
public:
    TComRef() = default;
    explicit TComRef(T* adopted) : FPtr(adopted) {}
    TComRef(const TComRef& other) : FPtr(other.FPtr) {
        if (FPtr) FPtr->AddRef();
    }
    TComRef(TComRef&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
    TComRef& operator=(TComRef other) noexcept {
        std::swap(FPtr, other.FPtr);
        return *this;
    }
    ~TComRef() {
        if (FPtr) FPtr->Release();
    }
    T* operator->() const { return FPtr; }
    T* Get() const { return FPtr; }
    explicit operator bool() const { return FPtr != nullptr; }
    // For out-parameters: releases what is held and gives the slot.
    T** Put() {
        *this = TComRef();
        return &FPtr;
    }

private:
    T* FPtr = nullptr;
};

// An owned BSTR.
class TBstr {
public:
    TBstr() = default;
    explicit TBstr(std::wstring_view text) : FText(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        if (!FText) throw std::bad_alloc();
    }
    ~TBstr() { ::SysFreeString(FText); }
    TBstr(const TBstr&) = delete;
    TBstr& operator=(const TBstr&) = delete;
    BSTR Get() const { return FText; }
    BSTR* Put() {
        ::SysFreeString(FText);
        FText = nullptr;
        return &FText;
    }
    std::wstring_view View() const { return FText ? std::wstring_view(FText, ::SysStringLen(FText)) : std::wstring_view(); }

private:
    BSTR FText = nullptr;
};

// COM on the calling thread for as long as this lives.
class TComApartment {
public:
    TComApartment() {
        const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // S_OK and S_FALSE both count and must be balanced; RPC_E_CHANGED_MODE
        // means the host runs COM in another model already, which serves too.
        FBalance = SUCCEEDED(hr);
        if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) Fail("COM cannot be initialised");
    }
    ~TComApartment() {
        if (FBalance) ::CoUninitialize();
    }
    TComApartment(const TComApartment&) = delete;
    TComApartment& operator=(const TComApartment&) = delete;

private:
    bool FBalance = false;
};

// The parsed document, shared by the document object and every node handed
// out, so that COM stays initialised until the last reference is released.
struct TDomCore {
    TComApartment Apartment;  // first in, last out
    TComRef<IXMLDOMDocument2> Document;
};

bool IsXmlSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

bool IsWhitespaceOnly(std::wstring_view text) {
    for (wchar_t c : text) {
        if (!IsXmlSpace(c)) return false;
    }
    return true;
}

template <class C>
bool StartsWith(std::basic_string_view<C> text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (text[i] != static_cast<C>(static_cast<unsigned char>(prefix[i]))) return false;
    }
    return true;
}

// The document's text as UTF-16, without the byte-order mark and without
// the encoding attribute of its declaration.
std::wstring Decode(const std::string& raw) {
    const TXmlSourceEncoding source = DetectXmlEncoding(raw);
    const std::string_view body = std::string_view(raw).substr(source.MarkBytes);
    TXmlEncoding encoding = source.Encoding;
    if (encoding == TXmlEncoding::Ascii) {
        if (!IsAscii(body)) Fail("a byte above 0x7F in US-ASCII");
        encoding = TXmlEncoding::Utf8;  // the same text, read without a code page of its own
    }
    std::wstring text;
    if (!win32::DecodeToWide(body, ConverterName(encoding), text)) {
        Fail(std::string("bytes that ") + ConverterName(encoding) + " cannot map");
    }
    if (source.EncodingAttributeEnd > source.EncodingAttributeBegin) {
        text.erase(source.EncodingAttributeBegin, source.EncodingAttributeEnd - source.EncodingAttributeBegin);
    }
    return text;
}

// True when the prolog (before the first element) holds a document type
// declaration. Elsewhere one is not well-formed and the parser refuses it.
bool HasDocumentTypeInProlog(std::wstring_view text) {
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && IsXmlSpace(text[i])) ++i;
        const std::wstring_view rest = text.substr(i);
        if (StartsWith(rest, "<!DOCTYPE")) return true;
        std::wstring_view closing;
        if (StartsWith(rest, "<?")) {
            closing = L"?>";
        } else if (StartsWith(rest, "<!--")) {
            closing = L"-->";
        } else {
            return false;
        }
        const std::size_t end = text.find(closing, i + 2);
        if (end == std::wstring_view::npos) return false;  // not well-formed: the parser says so
        i = end + closing.size();
    }
}

std::wstring AnsiToWide(std::string_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
    if (needed > 0) ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, out.data(), needed);
    return out;
}

DOMNodeType TypeOf(IXMLDOMNode* node) {
    DOMNodeType type = NODE_INVALID;
    if (FAILED(node->get_nodeType(&type))) Fail("node type unavailable");
    return type;
}

std::wstring ValueOf(IXMLDOMNode* node) {
    VARIANT value;
    ::VariantInit(&value);
    if (FAILED(node->get_nodeValue(&value))) Fail("node value unavailable");
    std::wstring text;
    if (value.vt == VT_BSTR && value.bstrVal) text.assign(value.bstrVal, ::SysStringLen(value.bstrVal));
    ::VariantClear(&value);
    return text;
}

std::wstring NameOf(IXMLDOMNode* node) {
    TBstr name;
    if (FAILED(node->get_nodeName(name.Put()))) Fail("node name unavailable");
    return std::wstring(name.View());
}

class TMsxmlNode final : public TXmlNode {
public:
    TMsxmlNode(std::shared_ptr<TDomCore> core, TComRef<IXMLDOMNode> node)
        : FCore(std::move(core)), FNode(std::move(node)), FType(TypeOf(FNode.Get())) {}

    std::int32_t ChildCount() const override { return static_cast<std::int32_t>(Children().size()); }

    std::unique_ptr<TXmlNode> ChildAt(std::int32_t index) const override {
        const auto& children = Children();
        if (index < 0 || static_cast<std::size_t>(index) >= children.size()) {
            throw std::out_of_range("XML child index " + std::to_string(index) + " outside " +
                                    std::to_string(children.size()) + " children");
        }
        return std::make_unique<TMsxmlNode>(FCore, children[static_cast<std::size_t>(index)].Node);
    }

    std::unique_ptr<TXmlNode> FindChild(std::string_view name) const override {
        const std::wstring wanted = AnsiToWide(name);
        for (const TChild& child : Children()) {
            if (child.Type != NODE_ELEMENT && child.Type != NODE_PROCESSING_INSTRUCTION) continue;
            const std::wstring full = NameOf(child.Node.Get());
            const std::size_t colon = full.find(L':');
            const std::wstring_view local =
                colon == std::wstring::npos ? std::wstring_view(full) : std::wstring_view(full).substr(colon + 1);
            if (full == wanted || local == wanted) return std::make_unique<TMsxmlNode>(FCore, child.Node);
        }
        return nullptr;
    }

    std::string Text() const override {
        if (FType != NODE_ELEMENT) throw EXmlError("text asked of a node that is not an element");
        const auto& children = Children();
        if (children.empty()) return {};
        if (children.size() != 1 || (children[0].Type != NODE_TEXT && children[0].Type != NODE_CDATA_SECTION)) {
            throw EXmlError("element <" + win32::WideToAnsi(NameOf(FNode.Get())) + "> does not hold a single text");
        }
        return win32::WideToAnsi(ValueOf(children[0].Node.Get()));
    }

private:
    struct TChild {
        TComRef<IXMLDOMNode> Node;
        DOMNodeType Type;
    };

    // The children, listed once by walking the sibling chain (an index into
    // MSXML's node list may walk from the first child on every call).
    const std::vector<TChild>& Children() const {
        if (FListed) return FChildren;
        TComRef<IXMLDOMNode> child;
        if (FAILED(FNode->get_firstChild(child.Put()))) Fail("children unavailable");
        while (child) {
            const DOMNodeType type = TypeOf(child.Get());
            if (type != NODE_TEXT || !IsWhitespaceOnly(ValueOf(child.Get()))) FChildren.push_back({child, type});
            TComRef<IXMLDOMNode> next;
            if (FAILED(child->get_nextSibling(next.Put()))) Fail("children unavailable");
            child = std::move(next);
        }
        FListed = true;
        return FChildren;
    }

    std::shared_ptr<TDomCore> FCore;
    TComRef<IXMLDOMNode> FNode;
    DOMNodeType FType;
    mutable std::vector<TChild> FChildren;
    mutable bool FListed = false;
};

void SetFlag(HRESULT hr, const char* what) {
    if (FAILED(hr)) Fail(std::string("MSXML refuses setting ") + what);
}

std::shared_ptr<TDomCore> MakeDocument() {
    auto core = std::make_shared<TDomCore>();
    HRESULT hr = ::CoCreateInstance(kClsidDomDocument60, nullptr, CLSCTX_INPROC_SERVER, kIidXmlDomDocument2,
                                    reinterpret_cast<void**>(core->Document.Put()));
    if (FAILED(hr)) {
        hr = ::CoCreateInstance(kClsidDomDocument30, nullptr, CLSCTX_INPROC_SERVER, kIidXmlDomDocument2,
                                reinterpret_cast<void**>(core->Document.Put()));
    }
    if (FAILED(hr) || !core->Document) Fail("MSXML is not available");
    IXMLDOMDocument2* doc = core->Document.Get();
    SetFlag(doc->put_async(VARIANT_FALSE), "async");
    SetFlag(doc->put_validateOnParse(VARIANT_FALSE), "validateOnParse");
    SetFlag(doc->put_resolveExternals(VARIANT_FALSE), "resolveExternals");
    SetFlag(doc->put_preserveWhiteSpace(VARIANT_TRUE), "preserveWhiteSpace");
    // Older MSXML 3 builds do not know the property; the prolog check refuses
    // DTDs in any case.
    VARIANT prohibit;
    ::VariantInit(&prohibit);
    prohibit.vt = VT_BOOL;
    prohibit.boolVal = VARIANT_TRUE;
    TBstr property(L"ProhibitDTD");
    doc->setProperty(property.Get(), prohibit);
    // MSXML 6 stops at its own depth (256 by default); one above the
    // reader's limit, it still stops a deep document early, while
    // CheckLimits decides at the limit. Builds that do not know the
    // property are covered by CheckLimits alone.
    VARIANT depth;
    ::VariantInit(&depth);
    depth.vt = VT_I4;
    depth.lVal = kXmlMaxDepth + 1;
    TBstr depthProperty(L"MaxElementDepth");
    doc->setProperty(depthProperty.Get(), depth);
    return core;
}

// Bytes of `text` in UTF-8 (each half of a surrogate pair counts two).
std::size_t Utf8Length(std::wstring_view text) {
    std::size_t bytes = 0;
    for (wchar_t c : text) bytes += c < 0x80 ? 1 : c < 0x800 || (c >= 0xD800 && c <= 0xDFFF) ? 2 : 3;
    return bytes;
}

void CheckTextLength(std::wstring_view text, const char* what) {
    if (text.size() * 3 <= kXmlMaxTextBytes) return;
    if (text.size() > kXmlMaxTextBytes || Utf8Length(text) > kXmlMaxTextBytes) {
        Fail(std::string(what) + " longer than the reader accepts");
    }
}

// One walk over the parsed tree, in document order and without recursion,
// that raises at the first limit of f_XmlReader.h passed. Counted as on
// Linux: elements, non-whitespace texts, character-data sections, comments
// and processing instructions; the XML declaration, which MSXML keeps as an
// instruction of the document, is none.
void CheckLimits(IXMLDOMDocument2* doc) {
    std::int64_t nodes = 0;
    int depth = 1;  // of `node`: the children of the document are at depth 1
    std::vector<TComRef<IXMLDOMNode>> resume;  // the next sibling of each open element
    TComRef<IXMLDOMNode> node;
    if (FAILED(doc->get_firstChild(node.Put()))) Fail("document unavailable");
    for (;;) {
        if (!node) {
            if (resume.empty()) return;
            node = std::move(resume.back());
            resume.pop_back();
            --depth;
            continue;
        }
        TComRef<IXMLDOMNode> next;
        if (FAILED(node->get_nextSibling(next.Put()))) Fail("document unavailable");
        bool counted = true;
        switch (TypeOf(node.Get())) {
            case NODE_ELEMENT: {
                if (depth > kXmlMaxDepth) Fail("elements nested deeper than the reader accepts");
                CheckTextLength(NameOf(node.Get()), "a name");
                if (++nodes > kXmlMaxNodes) Fail("more nodes than the reader accepts");
                TComRef<IXMLDOMNode> first;
                if (FAILED(node->get_firstChild(first.Put()))) Fail("children unavailable");
                resume.push_back(std::move(next));
                node = std::move(first);
                ++depth;
                continue;
            }
            case NODE_TEXT: {
                const std::wstring value = ValueOf(node.Get());
                CheckTextLength(value, "a text");
                counted = !IsWhitespaceOnly(value);
                break;
            }
            case NODE_CDATA_SECTION: CheckTextLength(ValueOf(node.Get()), "a character-data section"); break;
            case NODE_COMMENT: CheckTextLength(ValueOf(node.Get()), "a comment"); break;
            case NODE_PROCESSING_INSTRUCTION: {
                const std::wstring target = NameOf(node.Get());
                counted = depth > 1 || target != L"xml";
                CheckTextLength(target, "a name");
                CheckTextLength(ValueOf(node.Get()), "a processing instruction");
                break;
            }
            default: break;
        }
        if (counted && ++nodes > kXmlMaxNodes) Fail("more nodes than the reader accepts");
        node = std::move(next);
    }
}

std::string ParseErrorText(IXMLDOMDocument2* doc) {
    TComRef<IXMLDOMParseError> error;
    if (FAILED(doc->get_parseError(error.Put())) || !error) return "not well-formed";
    long line = 0, column = 0;
    error->get_line(&line);
    error->get_linepos(&column);
    TBstr reason;
    error->get_reason(reason.Put());
    return "not well-formed at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
           win32::WideToAnsi(reason.View());
}

class TMsxmlDocument final : public IXmlDocument {
public:
    void LoadFromFile(const std::string& path) override {
        FCore.reset();

        std::string raw;
        if (!ReadWholeFile(path, raw, kXmlMaxDocumentBytes)) Fail("cannot read " + path);
        std::wstring text = Decode(raw);
        raw = std::string();
        if (text.find(L'\0') != std::wstring::npos) Fail("NUL character in document");
        if (HasDocumentTypeInProlog(text)) Fail("document type declarations are not accepted");

        std::shared_ptr<TDomCore> core = MakeDocument();
        IXMLDOMDocument2* doc = core->Document.Get();
        VARIANT_BOOL loaded = VARIANT_FALSE;
        {
            TBstr source(text);
            text = std::wstring();
            const HRESULT hr = doc->loadXML(source.Get(), &loaded);
            if (FAILED(hr) || loaded != VARIANT_TRUE) Fail(ParseErrorText(doc));
        }
        TComRef<IXMLDOMNode> child;
        if (FAILED(doc->get_firstChild(child.Put()))) Fail("document unavailable");
        while (child) {
            if (TypeOf(child.Get()) == NODE_DOCUMENT_TYPE) Fail("document type declarations are not accepted");
            TComRef<IXMLDOMNode> next;
            if (FAILED(child->get_nextSibling(next.Put()))) Fail("document unavailable");
            child = std::move(next);
        }
        TComRef<IXMLDOMElement> root;
        if (FAILED(doc->get_documentElement(root.Put())) || !root) Fail("no document element");
        CheckLimits(doc);
        FCore = std::move(core);
    }

    std::unique_ptr<TXmlNode> DocumentElement() const override {
        if (!FCore) Fail("no document loaded");
        TComRef<IXMLDOMElement> root;
        if (FAILED(FCore->Document->get_documentElement(root.Put())) || !root) Fail("no document element");
        IXMLDOMNode* node = root.Get();  // an element is a node
        node->AddRef();
        return std::make_unique<TMsxmlNode>(FCore, TComRef<IXMLDOMNode>(node));
    }

private:
    std::shared_ptr<TDomCore> FCore;
};

}  // namespace

std::unique_ptr<IXmlDocument> CreateXmlDocument() { return std::make_unique<TMsxmlDocument>(); }

}  // namespace upcheck
