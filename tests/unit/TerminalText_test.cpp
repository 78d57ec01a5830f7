// Texts from files, settings and paths, escaped for the terminal: every
// control character written out (C0, DEL and C1, raw or in UTF-8), a
// backslash doubled, everything else as it was; and the columns a text
// takes on the terminal.
#include <gtest/gtest.h>

#include <string>

#include "report/f_TerminalText.h"

using namespace upcheck;

namespace {

TEST(TerminalText, ControlCharactersAreWrittenOutAndTheRestPasses) {
    const struct {
        std::string Text;
        std::string Shown;
    } cases[] = {
        {"", ""},
        {"update.example:80 /Check?a=1&b=~", "update.example:80 /Check?a=1&b=~"},
        {"a\rb\nc\td", "a\\rb\\nc\\td"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x07\x08\x0b\x0c\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1f"},
        {"del\x7f", "del\\x7f"},
        // A backslash is doubled, so that a text holding "\x1b" itself
        // does not read like an escaped ESC.
        {"C:\\folder\\x1b", "C:\\\\folder\\\\x1b"},
        // UTF-8 passes unchanged.
        {"网络配置文件[/税务/MainCommunication.ncc]", "网络配置文件[/税务/MainCommunication.ncc]"},
        {"caf\xc3\xa9 \xc2\xa0nbsp \xef\xbf\xbd \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0nbsp \xef\xbf\xbd \xf0\x9f\x98\x80"},
        // The C1 controls: a lone byte from 0x80 to 0x9F (CSI is 0x9B for
        // an 8-bit terminal) and U+0080 to U+009F in UTF-8 are written out
        // byte by byte; other bytes of no sequence pass.
        {"\x80\x9b\xff", "\\x80\\x9b\xff"},
        {"a\x9b" "2Jb", "a\\x9b" "2Jb"},
        {"\xc2\x9b" "2J \xc2\x85 \xc2\x80\xc2\x9f", "\\xc2\\x9b" "2J \\xc2\\x85 \\xc2\\x80\\xc2\\x9f"},
        // A sequence cut short or malformed: its bytes are of no sequence.
        {"\xe4\xb8", "\xe4\xb8"},
        {"\xe4\x9b", "\xe4\\x9b"},
        {"\xe4\x9b\x41", "\xe4\\x9b" "A"},
        {"\xc0\x9b", "\xc0\\x9b"},  // an overlong form of ESC-like CSI
        {"\xed\xa0\x80", "\xed\xa0\\x80"},  // a surrogate
        {" ~", " ~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TerminalText(c.Text), c.Shown) << c.Text;
    }
}

TEST(TerminalText, NoControlByteIsLeftInAnyText) {
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    const std::string shown = TerminalText(every);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "byte " << static_cast<int>(byte) << " left raw";
        EXPECT_FALSE(byte >= 0x80 && byte <= 0x9f) << "byte " << static_cast<int>(byte) << " left raw";
    }
    // Each of the 33 control bytes but CR, LF and TAB and each of the 32
    // bytes 0x80 to 0x9F becomes four characters, those three and the
    // backslash two, every other byte one.
    EXPECT_EQ(shown.size(), 256u + 62u * 3u + 4u * 1u);
    // Every C1 control in UTF-8, alone and among other characters.
    for (int point = 0x80; point <= 0x9f; ++point) {
        const std::string utf8{static_cast<char>(0xc2), static_cast<char>(point)};
        const std::string out = TerminalText("中" + utf8 + "文");
        EXPECT_EQ(out, "中\\xc2\\x" + std::string(1, "0123456789abcdef"[point >> 4]) +
                           std::string(1, "0123456789abcdef"[point & 15]) + "文")
            << point;
    }
}

TEST(DisplayWidth, ColumnsAsTheTerminalShowsThem) {
    const struct {
        const char* Text;
        std::size_t Columns;
    } cases[] = {
        {"", 0},
        {"configuration: ", 15},
        {"配置文件：", 10},                     // CJK ideographs and the full-width colon
        {"当前设置+系统代理", 17},
        {"（--server）", 12},                   // full-width brackets around ASCII
        {"、。「」〜", 10},                       // CJK punctuation (U+3000 block)
        {"ひらがなカタカナ", 16},                 // kana
        {"한국어", 6},                           // Hangul syllables
        {"ＡＢＣ１２３", 12},                     // full-width forms U+FF21..
        {"ｱｲｳ", 3},                              // half-width katakana stay one column
        {"\xf0\xa0\x80\x80", 2},                 // U+20000, CJK extension B
        {"\xf0\x9f\x98\x80", 2},                 // an emoji
        {"cafe\xcc\x81", 4},                     // e + combining acute accent
        {"a\xe2\x80\x8b" "b", 2},                 // zero-width space
        {"\xe3\x81\x8b\xe3\x82\x99", 2},         // か + combining voiced mark
        {"\xc3\xa9\xc3\xbc", 2},                 // Latin letters with accents
        {"\xce\xb1\xd0\x96", 2},                 // Greek, Cyrillic
        {"\xe2\x94\x80\xe2\x82\xac", 2},         // box drawing, euro sign
        {"\xff\xe4\xb8", 3},                     // bytes of no sequence: one each
        {"\\x1b", 4},                            // an escape as TerminalText writes it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayWidth(c.Text), c.Columns) << c.Text;
    }
    EXPECT_EQ(PadToWidth("代理：", 10), "代理：    ");
    EXPECT_EQ(PadToWidth("proxy: ", 15), "proxy:         ");
    EXPECT_EQ(PadToWidth("最终探测：", 8), "最终探测：");
}

}  // namespace
