// Texts from files, settings and paths, escaped for the terminal: every
// control character written out, a backslash doubled, everything else as it
// was.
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
        // UTF-8 (and any byte from 0x80 up) passes unchanged.
        {"网络配置文件[/税务/MainCommunication.ncc]", "网络配置文件[/税务/MainCommunication.ncc]"},
        {"\x80\x9b\xff", "\x80\x9b\xff"},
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
    }
    // Each of the 33 control bytes but CR, LF and TAB becomes four
    // characters, those three and the backslash two, every other byte one.
    EXPECT_EQ(shown.size(), 256u + 30u * 3u + 4u * 1u);
}

}  // namespace
