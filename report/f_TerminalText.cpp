#include "report/f_TerminalText.h"

#include <cstdint>

#include "platform/f_TextEncoding.h"

namespace upcheck {

namespace {

// The length of the UTF-8 sequence that starts `text` at `at` and its code
// point; 0 when the bytes there are no well-formed sequence (a continuation
// byte, an overlong form, a surrogate, a sequence cut short, a lead byte
// above U+10FFFF), as Unicode's table of well-formed sequences says.
std::size_t Utf8Sequence(std::string_view text, std::size_t at, char32_t& point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
        point = (point << 6) | (next & 0x3F);
    }
    return length;
}

struct TRange {
    char32_t First, Last;
};

bool InRanges(char32_t point, const TRange* ranges, std::size_t count) {
    // The tables are short and sorted; the first range past `point` ends the search.
    for (std::size_t i = 0; i < count && ranges[i].First <= point; ++i) {
        if (point <= ranges[i].Last) return true;
    }
    return false;
}

// Combining marks and characters that take no column of their own.
constexpr TRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters.
constexpr TRange kWide[] = {
    {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

std::size_t CharacterWidth(char32_t point) {
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return 0;
    if (InRanges(point, kZeroWidth, std::size(kZeroWidth))) return 0;
    if (InRanges(point, kWide, std::size(kWide))) return 2;
    return 1;
}

}  // namespace

std::string TerminalText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escaped = [&](unsigned char byte) {
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    };
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; ++at; continue;
            case '\r': out += "\\r"; ++at; continue;
            case '\n': out += "\\n"; ++at; continue;
            case '\t': out += "\\t"; ++at; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            escaped(byte);
            ++at;
            continue;
        }
        if (byte < 0x80) {
            out.push_back(c);
            ++at;
            continue;
        }
        char32_t point = 0;
        const std::size_t length = Utf8Sequence(text, at, point);
        if (length == 0) {
            // A byte of no sequence: a C1 control for an 8-bit terminal when
            // it is 0x80 to 0x9F.
            if (byte <= 0x9F) {
                escaped(byte);
            } else {
                out.push_back(c);
            }
            ++at;
            continue;
        }
        if (point <= 0x9F) {
            for (std::size_t i = 0; i < length; ++i) escaped(static_cast<unsigned char>(text[at + i]));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::string SystemTerminalText(std::string_view systemText) {
    return Utf8ToSystem(TerminalText(SystemToUtf8(systemText)));
}

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        const std::size_t length = Utf8Sequence(text, at, point);
        if (length == 0) {
            ++width;  // shown as one replacement character
            ++at;
            continue;
        }
        width += CharacterWidth(point);
        at += length;
    }
    return width;
}

std::string PadToWidth(std::string text, std::size_t columns) {
    const std::size_t width = DisplayWidth(text);
    if (width < columns) text.append(columns - width, ' ');
    return text;
}

}  // namespace upcheck
