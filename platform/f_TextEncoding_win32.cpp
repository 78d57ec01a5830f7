// Encoding conversion through the Windows code pages (MultiByteToWideChar,
// WideCharToMultiByte); UTF-16 is decoded here.
#include <windows.h>

#include <cstdint>

#include "platform/f_TextEncoding.h"
#include "platform/f_TextEncoding_win32.h"

namespace upcheck {

namespace win32 {

namespace {

// One row of the lookup in DecodeToWide. Aliases each have a row of their own, so several rows may
// share a code page; the search takes the first match.
struct TCodePageName {
    const char* Name;
    UINT CodePage;
};

// Encoding names as XML documents write them, and their Windows code pages.
constexpr TCodePageName kCodePages[] = {
    {"UTF-8", CP_UTF8},         {"UTF8", CP_UTF8},
    {"GB2312", 936},            {"GBK", 936},           {"CP936", 936},          {"MS936", 936},
    {"WINDOWS-936", 936},       {"EUC-CN", 936},        {"GB_2312-80", 936},     {"X-GBK", 936},
    {"GB18030", 54936},
    {"BIG5", 950},              {"CP950", 950},
    {"SHIFT_JIS", 932},         {"SHIFT-JIS", 932},     {"SJIS", 932},           {"WINDOWS-31J", 932},
    {"CP932", 932},
    {"EUC-KR", 949},            {"CP949", 949},         {"KS_C_5601-1987", 949},
    {"US-ASCII", 20127},        {"ASCII", 20127},
    {"ISO-8859-1", 28591},      {"ISO_8859-1", 28591},  {"LATIN1", 28591},
    {"ISO-8859-2", 28592},      {"ISO-8859-3", 28593},  {"ISO-8859-4", 28594},   {"ISO-8859-5", 28595},
    {"ISO-8859-6", 28596},      {"ISO-8859-7", 28597},  {"ISO-8859-8", 28598},   {"ISO-8859-9", 28599},
    {"ISO-8859-13", 28603},     {"ISO-8859-15", 28605},
    {"WINDOWS-1250", 1250},     {"WINDOWS-1251", 1251}, {"WINDOWS-1252", 1252},  {"WINDOWS-1253", 1253},
    {"WINDOWS-1254", 1254},     {"WINDOWS-1255", 1255}, {"WINDOWS-1256", 1256},  {"WINDOWS-1257", 1257},
    {"WINDOWS-1258", 1258},     {"KOI8-R", 20866},      {"KOI8-U", 21866},
};

// The code pages of the table in which a character is one byte, or a lead byte and one more.
// EndsInsideCharacter steps by that layout, so it must not be asked about GB18030 or UTF-8, whose
// characters can take up to four bytes.
bool IsDoubleByteCodePage(UINT codePage) {
    return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

// MB_ERR_INVALID_CHARS refuses invalid bytes; a lead byte left alone at the
// very end is checked here as well, so a cut document never passes.
bool EndsInsideCharacter(std::string_view bytes, UINT codePage) {
    // The walk starts at the front because a second byte may have a lead byte's value, so the last
    // byte alone tells nothing. In 936, 81 81 is one whole character and ends the loop at 2, while
    // 81 81 81 finds a lead byte at index 2 with nothing after it.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const BYTE b = static_cast<BYTE>(bytes[i]);
        if (IsDBCSLeadByteEx(codePage, b)) {
            if (i + 1 >= bytes.size()) return true;
            i += 2;
        } else {
            ++i;
        }
    }
    return false;
}

// `out` is left empty on failure.
bool DecodeUtf16(std::string_view bytes, bool bigEndian, std::wstring& out) {
    if (bytes.size() % 2 != 0) return false;
    std::wstring units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const auto a = static_cast<std::uint8_t>(bytes[i]);
        const auto b = static_cast<std::uint8_t>(bytes[i + 1]);
        // The bytes 4E 2D give 0x4E2D when big-endian and 0x2D4E when little-endian.
        units.push_back(static_cast<wchar_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
    }
    // Surrogates must come in pairs: high then low.
    for (std::size_t i = 0; i < units.size(); ++i) {
        const wchar_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // D83D DE00 passes and the second unit is skipped, so the branch below sees only low
            // halves without a high one; D83D 0041 is refused. This must happen here: FromWide
            // asks for no error on unpaired halves, so they would not be refused later.
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    out = std::move(units);
    return true;
}

// Asks for the size first, then converts into a string of exactly that size. The length is passed
// explicitly, so no terminator is counted or written. Empty text returns early because the Windows
// call treats a length of 0 as an error; a failed call also gives an empty string.
std::string FromWide(std::wstring_view text, UINT codePage) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int needed = ::WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(codePage, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

}  // namespace

// Folds only a to z, whatever the locale; bytes outside ASCII must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view name, std::string_view other) {
    if (name.size() != other.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char x = name[i], y = other[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// The UTF-16 names are handled first, as the table has no row for them; every other name goes
// through the table and MultiByteToWideChar. `out` is assigned only on success, so after the clear
// each failure leaves it empty.
bool DecodeToWide(std::string_view bytes, const std::string& encodingName, std::wstring& out) {
    out.clear();
    if (!IsPlainEncodingName(encodingName)) return false;
    if (EqualsIgnoringAsciiCase(encodingName, "UTF-16LE")) return DecodeUtf16(bytes, false, out);
    if (EqualsIgnoringAsciiCase(encodingName, "UTF-16BE")) return DecodeUtf16(bytes, true, out);
    if (EqualsIgnoringAsciiCase(encodingName, "UTF-16")) {
        bool bigEndian = true;
        // The mark sets the byte order and is removed, so it does not become a character of the
        // text: FF FE 41 00 gives just U+0041. Under the names UTF-16LE and UTF-16BE a mark is
        // kept, as U+FEFF.
        if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
            bigEndian = false;
            bytes.remove_prefix(2);
        } else if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
            bytes.remove_prefix(2);
        }
        return DecodeUtf16(bytes, bigEndian, out);
    }

    UINT codePage = 0;
    for (const TCodePageName& entry : kCodePages) {
        if (EqualsIgnoringAsciiCase(encodingName, entry.Name)) {
            codePage = entry.CodePage;
            break;
        }
    }
    // 0 means that no row matched. It is also the value of CP_ACP, so it must not reach the
    // conversion as if it were a code page.
    if (codePage == 0 || !::IsValidCodePage(codePage)) return false;
    // Comes after the name checks, so empty input in an unknown encoding still fails, and before
    // the conversion, which reports an error for a length of 0.
    if (bytes.empty()) return true;
    // The Windows call takes its length as an int.
    if (bytes.size() > 0x7FFFFFFF) return false;
    if (IsDoubleByteCodePage(codePage) && EndsInsideCharacter(bytes, codePage)) return false;

    const int length = static_cast<int>(bytes.size());
    const int needed = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
    if (needed <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, wide.data(), needed) != needed) {
        return false;
    }
    out = std::move(wide);
    return true;
}

std::string WideToAnsi(std::wstring_view text) { return FromWide(text, CP_ACP); }

// Without MB_ERR_INVALID_CHARS: invalid bytes become U+FFFD.
std::wstring ToWide(std::string_view text, unsigned int codePage) {
    // Text too long for an int length gives an empty result, which a caller cannot tell from empty
    // input.
    if (text.empty() || text.size() > 0x7FFFFFFF) return {};
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), length, wide.data(), needed);
    return wide;
}

std::string WideToUtf8(std::wstring_view text) { return FromWide(text, CP_UTF8); }

}  // namespace win32

// Goes through UTF-16, and DecodeToWide makes all the checks of name and bytes. `bytes` must not
// point into `out`, which is cleared before they are read.
bool ConvertToUtf8(std::string_view bytes, const std::string& encodingName, std::string& out) {
    out.clear();
    std::wstring wide;
    if (!win32::DecodeToWide(bytes, encodingName, wide)) return false;
    out = win32::WideToUtf8(wide);
    return true;
}

std::string SystemToUtf8(std::string_view text) { return win32::WideToUtf8(win32::ToWide(text, CP_ACP)); }

// Characters that the ANSI code page lacks are lost here, so SystemToUtf8 may not give the
// original text back.
std::string Utf8ToSystem(std::string_view text) { return win32::WideToAnsi(win32::ToWide(text, CP_UTF8)); }

}  // namespace upcheck
