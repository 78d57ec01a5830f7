// Stored-password cipher: the alphabet, base conversion, the fold and the
// decimal stage, the stream layer, round trips against the test encoder, and
// the deployment's key settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TestFiles.h"
#include "CipherEncoder.h"
#include "config/f_CipherKeys.h"
#include "host/f_FrameKit.h"
#include "support/f_EndecryptInterface.h"

using namespace upcheck;
using upcheck::cipher_testing::EncodeBytes;
using upcheck::cipher_testing::EncodeDigitGroup;
using upcheck::cipher_testing::Encipher;
using upcheck::cipher_testing::StreamEncrypt;
namespace fs = std::filesystem;

namespace {

// The fields are BaseKey, KeyMultiplier and KeyAddend, in that order. With {0, 0, 0} and a prefix
// from 10 to 99 the start key stays below 256 and each later key is 0, so the key's high byte is 0
// throughout and the stream layer passes bytes unchanged; that set exercises the groups and the
// fold by themselves.
const TCipherKeys kKeySets[] = {
    {20101, 52845, 22719},
    {0, 0, 0},
    {65535, 65535, 65535},
    {65530, 1, 0},  // BaseKey + prefix wraps past 65535
    {12345, 256, 1},
};

// Values are reduced modulo 256 by the cast, so -1 would give the byte 255. The rows below still
// write 300 & 0xFF where a number does not fit, to show the reduction that the decoder has to
// make.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
    return out;
}

std::string AllBytes() {
    std::string out;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int v = 0; v < 256; ++v) out.push_back(static_cast<char>(v));
    return out;
}

// The three-character group for a decimal byte value.
std::string G(int value) {
    // Takes 0 to 999: 7 becomes "007" before it is encoded. A fourth digit would make the unsigned
    // difference 3 - digits.size() wrap round, and insert would throw for the huge count.
    std::string digits = std::to_string(value);
    digits.insert(0, 3 - digits.size(), '0');
    return EncodeDigitGroup(digits);
}

std::string Join(const std::vector<std::string>& groups) {
    std::string out;
    for (const auto& g : groups) out += g;
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Alphabet

TEST(CipherAlphabet, IsThePrintableCharactersWithoutSpaceAndQuotesInCodeOrder) {
    // Codes 33 to 126 are 94 characters; without the two quotes 92 remain. From '(' on, a
    // character's digit value is its code minus 35, which is a quick way to check the numerals in
    // the tests below.
    const std::string alphabet = TCrypt::BuildAlphabet();
    ASSERT_EQ(alphabet.size(), 92u);
    EXPECT_EQ(alphabet, upcheck::cipher_testing::CipherAlphabet());
    EXPECT_EQ(alphabet.front(), '!');
    EXPECT_EQ(alphabet.back(), '~');
    // The explicit length 6 keeps the NUL inside the searched set. Without it the literal would
    // end there, and CR and LF would not be looked for.
    EXPECT_EQ(alphabet.find_first_of(std::string(" \"'\0\r\n", 6)), std::string::npos);
    EXPECT_TRUE(std::is_sorted(alphabet.begin(), alphabet.end()));
    // Decimal digits are the values 13..22 of the 30-digit set, the signs 8 and 10.
    EXPECT_EQ(alphabet.find('0'), 13u);
    EXPECT_EQ(alphabet.find('9'), 22u);
    EXPECT_EQ(alphabet.find('+'), 8u);
    EXPECT_EQ(alphabet.find('-'), 10u);
    // '@' is the largest base-30 digit. The next line fixes the other end: '|' has the value 89
    // and is the largest base-90 digit, so '}' and '~' are in the alphabet but are digits of
    // neither base.
    EXPECT_EQ(alphabet[29], '@');
    EXPECT_EQ(alphabet.substr(88), "{|}~");

    EXPECT_EQ(TCrypt(kKeySets[0]).Alphabet, alphabet);
}

// Removal works byte by byte, not by character: the last row takes the second byte of a two-byte
// UTF-8 sequence and leaves the first one standing alone.
TEST(CipherAlphabet, RemoveCharsKeepsTheOthersInOrder) {
    const struct {
        std::string Text, Characters, Expected;
    } cases[] = {
        {"", "abc", ""},
        {"abc", "", "abc"},
        {"a b\"c'd", " \"'", "abcd"},
        {"aaXbbXa", "a", "XbbX"},
        {std::string("x\0y\r\nz", 6), std::string("\0\r\n", 3), "xyz"},
        {"\xC3\xA9", "\xA9", "\xC3"},
    };
    for (const auto& c : cases) EXPECT_EQ(TCrypt::RemoveChars(c.Text, c.Characters), c.Expected) << c.Text;
}

// ---------------------------------------------------------------------------
// Base conversion

TEST(CipherConvertBase, WorkedExamplesGiveTheDigitTextsOfZeroAnd255) {
    // "#ON" has the digit values 1, 44 and 43: 1*8100 + 44*90 + 43 = 12103, which is 13*900 +
    // 13*30 + 13 and so "000". "#e5" is 8100 + 66*90 + 18 = 14058 = 15*900 + 18*30 + 18, which
    // reads "255".
    const std::string alphabet = TCrypt::BuildAlphabet();
    bool ok = false;
    EXPECT_EQ(TCrypt::ConvertBase(alphabet, "#ON", 90, 30, ok), "000");
    EXPECT_TRUE(ok);
    // Cleared again so that the success of the first call cannot stand in for that of the second.
    ok = false;
    EXPECT_EQ(TCrypt::ConvertBase(alphabet, "#e5", 90, 30, ok), "255");
    EXPECT_TRUE(ok);
}

TEST(CipherConvertBase, CasesOfTheAlphabetBases) {
    const std::string alphabet = TCrypt::BuildAlphabet();
    const struct {
        const char* Name;
        // A std::string rather than a char pointer, since one row holds a NUL that has to reach
        // the conversion. Blanks and control characters are dropped at the ends of a numeral,
        // while a space between digits makes it fail.
        std::string Numeral;
        bool Ok;
        std::string Expected;
    } cases[] = {
        {"empty is zero", "", true, "!"},
        {"blanks only are zero", "   ", true, "!"},
        {"control characters only are zero", std::string("\0\t\x1F", 3), true, "!"},
        {"surrounding blanks are stripped", " \t#ON\r\n", true, "000"},
        {"leading zero digits are dropped", "!!#ON", true, "000"},
        {"zero", "!", true, "!"},
        {"one digit below 30", "$", true, "$"},
        {"one digit of 30 or more", "N", true, "#0"},  // 43 = 1*30 + 13
        {"largest group", "|||", true, "=@@@"},      // 90^3 - 1 = 26 29 29 29 in base 30
        {"right brace is no base-90 digit", "#}N", false, ""},
        {"tilde is no base-90 digit", "~", false, ""},
        {"double quote", "#\"N", false, ""},
        {"single quote", "'", false, ""},
        {"space between digits", "# N", false, ""},
        {"byte above 126", "#\xB0N", false, ""},
        {"DEL", "\x7F", false, ""},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected flag, so a conversion that forgets to set it
        // fails the row whether it should succeed or not.
        bool ok = !c.Ok;
        EXPECT_EQ(TCrypt::ConvertBase(alphabet, c.Numeral, 90, 30, ok), c.Expected) << c.Name;
        EXPECT_EQ(ok, c.Ok) << c.Name;
    }
}

TEST(CipherConvertBase, GeneralBasesAndLengthsAreExact) {
    // The alphabet's length limits the bases: with 16 characters, base 17 is refused both as
    // source and as target. Base 1 is refused as a source too, and a refusal gives an empty text
    // with the flag false.
    const std::string hex = "0123456789ABCDEF";
    const struct {
        std::string Numeral;
        int From, To;
        bool Ok;
        std::string Expected;
    } cases[] = {
        {"FF", 16, 10, true, "255"},
        {"255", 10, 16, true, "FF"},
        {"0000", 10, 2, true, "0"},
        {"101", 2, 10, true, "5"},
        {"2", 2, 10, false, ""},  // not a digit of base 2
        {"1", 1, 10, false, ""},
        {"1", 10, 17, false, ""},
        {"1", 17, 10, false, ""},
        // 2^80 - 1, beyond any machine word.
        {"FFFFFFFFFFFFFFFFFFFF", 16, 10, true, "1208925819614629174706175"},
        {"1208925819614629174706175", 10, 16, true, "FFFFFFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        bool ok = !c.Ok;
        EXPECT_EQ(TCrypt::ConvertBase(hex, c.Numeral, c.From, c.To, ok), c.Expected) << c.Numeral;
        EXPECT_EQ(ok, c.Ok) << c.Numeral << " " << c.From << "->" << c.To;
    }
}

TEST(CipherConvertBase, InvertsTheEncodersGroupForEveryByte) {
    const std::string alphabet = TCrypt::BuildAlphabet();
    // The digit texts run from "000", value 12103, to "999", value 20482. Both lie between 90^2
    // and 3*90^2, which is why each group has exactly three characters and starts with '#' or '$'.
    // Leading decimal zeros survive the way back because '0' has the digit value 13; the digit
    // that gets dropped as a leading zero is '!'.
    for (int v = 0; v <= 999; ++v) {
        std::string digits = std::to_string(v);
        digits.insert(0, 3 - digits.size(), '0');
        const std::string group = EncodeDigitGroup(digits);
        ASSERT_EQ(group.size(), 3u) << digits;
        ASSERT_TRUE(group[0] == '#' || group[0] == '$') << digits;  // first digit value 1 or 2
        bool ok = false;
        EXPECT_EQ(TCrypt::ConvertBase(alphabet, group, 90, 30, ok), digits);
        EXPECT_TRUE(ok);
    }
}

// ---------------------------------------------------------------------------
// Decimal stage

TEST(CipherIsNumber, SignsOnlyInFirstPlace) {
    // The empty text and a sign alone count as numbers, so a caller that needs digits has to check
    // for them itself. A sign in second place fails, as does a blank on either side.
    const struct {
        std::string Text;
        bool Expected;
    } cases[] = {
        {"", true},     {"0", true},     {"255", true},  {"+12", true}, {"-1", true},
        {"+", true},    {"-", true},     {"1+", false},  {"+-1", false}, {"--1", false},
        {"1a", false},  {" 1", false},   {"1 ", false},  {"!00", false}, {"#0", false},
        {"12.", false}, {"\xB0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TCrypt::IsNumber(c.Text), c.Expected) << '"' << c.Text << '"';
}

// ---------------------------------------------------------------------------
// One chunk: groups, fold, decimal groups

TEST(CipherDecodeChunk, WorkedExamplesHoldForAnyKeys) {
    // Groups and fold do not involve the keys; these enter with the stream layer. Repeating the
    // examples for each key set would expose a decoder that mixed the two stages.
    for (const TCipherKeys& keys : kKeySets) {
        const TCrypt crypt(keys);
        EXPECT_EQ(crypt.DecodeChunk("#ON"), Bytes({0}));
        EXPECT_EQ(crypt.DecodeChunk("#e5"), Bytes({255}));
        EXPECT_EQ(crypt.DecodeText("#ON#e5"), Bytes({0, 255}));
    }
}

TEST(CipherDecodeChunk, FoldAndEdgeCases) {
    // Any key set would do here, since DecodeChunk gives the bytes before the stream layer is
    // applied.
    const TCrypt crypt(kKeySets[0]);
    // The groups' digit texts in the order they are joined: odd-numbered
    // groups first, then the even-numbered ones from the last to group 2.
    const struct {
        const char* Name;
        // Kept as separate groups so that a row shows which position fails. A failed group adds no
        // digits but still counts as a position, so the groups after it remain odd or even as
        // before.
        std::vector<std::string> Groups;
        std::string Expected;
    } cases[] = {
        {"empty chunk", {}, ""},
        {"one group", {G(7)}, Bytes({7})},
        {"two groups", {G(1), G(2)}, Bytes({1, 2})},
        {"five groups fold as 1 3 5 4 2", {G(1), G(2), G(3), G(4), G(5)}, Bytes({1, 3, 5, 4, 2})},
        {"six groups fold as 1 3 5 6 4 2", {G(1), G(2), G(3), G(4), G(5), G(6)}, Bytes({1, 3, 5, 6, 4, 2})},
        {"a failing even group keeps the numbers", {G(1), "#}N", G(3), G(4), G(5)}, Bytes({1, 3, 5, 4})},
        {"a failing odd group keeps the numbers", {G(1), G(2), "~~~", G(4), G(5)}, Bytes({1, 5, 4, 2})},
        {"a quote fails the group", {"#\"N", G(2), G(3)}, Bytes({3, 2})},
        {"a byte above 126 fails the group", {G(1), "\xFF\xFF\xFF"}, Bytes({1})},
        // A group of spaces is the single digit '!', which shifts the
        // decimal groups: "!" "003" "002" reads "!00" (no number) "300" and
        // leaves "2" alone at the end, which is ignored.
        {"group of spaces shifts the decimal groups", {"   ", G(2), G(3)}, Bytes({0, 300 & 0xFF})},
        {"group of spaces at the end is a lone character", {G(1), "   ", G(3)}, Bytes({1, 3})},
        // "0" converts to "0": T = "001" + "0", one character left over.
        {"last group of one character", {G(1), "0"}, Bytes({1})},
        // "&n" is 435 = 14*30 + 15, the digit text "12": a short last group.
        {"last group of two characters", {G(1), "&n"}, Bytes({1, 12})},
        // A one-character numeral of value 30..89 gives two base-30 digits
        // that are not decimal: a short group without a number, byte 0.
        {"two leftover characters that are no number", {G(1), "N"}, Bytes({1, 0})},
        // T = "-01" "999" "007" "300".
        {"signed and out-of-byte digit texts",
         {EncodeDigitGroup("-01"), EncodeDigitGroup("300"), EncodeDigitGroup("999"), G(7)},
         Bytes({255, 999 & 0xFF, 7, 300 & 0xFF})},
        {"plus sign in a short group", {G(1), EncodeDigitGroup("+5")}, Bytes({1, 5})},
        {"digit text with a sign inside is no number", {EncodeDigitGroup("1-2"), G(5)}, Bytes({0, 5})},
        {"minus alone in a short group", {G(1), EncodeDigitGroup("-1")}, Bytes({1, 255})},
    };
    // The joined digits are read three at a time. Two left over are read as a short number and one
    // left over is dropped. Digits that are no number give the byte 0, and a number outside a byte
    // is reduced modulo 256: -1 gives 255, 999 gives 231 and 300 gives 44.
    for (const auto& c : cases) EXPECT_EQ(crypt.DecodeChunk(Join(c.Groups)), c.Expected) << c.Name;
}

TEST(CipherDecodeText, TextsAreCutIntoChunksOf900FoldedEachByItself) {
    const TCrypt crypt(kKeySets[0]);
    std::string text;
    // 300 groups of three characters fill one chunk exactly; the values start again at 0 after 255
    // so that each is a byte.
    for (int i = 0; i < 300; ++i) text += G(i % 256);
    ASSERT_EQ(text.size(), TCrypt::ChunkLength);

    // 901 characters: a chunk of 900 and a chunk of one character.
    EXPECT_EQ(crypt.DecodeText(text + "0"), crypt.DecodeChunk(text));  // "0" gives a lone digit
    // "N" converts to the two digits "#0", which are no decimal number and so add the byte 0. The
    // "0" above adds a lone digit, which is dropped.
    EXPECT_EQ(crypt.DecodeText(text + "N"), crypt.DecodeChunk(text) + Bytes({0}));
    EXPECT_EQ(crypt.DecodeChunk(text).size(), 300u);

    // A second chunk of several groups folds on its own: across one chunk the
    // extra groups would interleave with the first ones.
    const std::string tail = G(1) + G(2) + G(3);
    // Groups 1, 2 and 3 of the tail come out as 1, 3, 2, directly after the bytes of the first
    // chunk. The next line passes the same 909 characters to DecodeChunk, which does not cut its
    // argument and so folds 303 groups as one.
    EXPECT_EQ(crypt.DecodeText(text + tail), crypt.DecodeChunk(text) + Bytes({1, 3, 2}));
    EXPECT_NE(crypt.DecodeText(text + tail), crypt.DecodeChunk(text + tail));

    EXPECT_EQ(crypt.DecodeText(""), "");
}

// ---------------------------------------------------------------------------
// Stream layer

TEST(CipherStreamDecrypt, KeyStepsWithTheInputByteModulo65536) {
    const struct {
        const char* Name;
        TCipherKeys Keys;
        // StreamDecrypt takes its start key as an argument, so BaseKey plays no part here and is 0
        // in each row. The high byte of the key is combined with the input byte by exclusive or:
        // 0x11 with 1 gives 0x10.
        std::uint16_t Key;
        std::string Input, Expected;
    } cases[] = {
        {"empty", {0, 3, 5}, 0x1234, "", ""},
        {"high byte of the key", {0, 1, 0}, 0xAB00, Bytes({0x00}), Bytes({0xAB})},
        // key = (0x0100 + 0x80) * 256 + 1 = 0x8001 with the input byte; the
        // output byte 0x81 would give 0x8101.
        {"step uses the input byte", {0, 256, 1}, 0x0100, Bytes({0x80, 0x00}), Bytes({0x81, 0x80})},
        // key = ((0xFFFF + 0xFF) * 0xFFFF + 0xFFFF) mod 65536 = 0xFF01.
        {"arithmetic wraps at 16 bits", {0, 0xFFFF, 0xFFFF}, 0xFFFF, Bytes({0xFF, 0x00}), Bytes({0x00, 0xFF})},
        // Multiplier 0: every key after the first is the addend.
        {"multiplier zero", {0, 0, 0x4200}, 0x1100, Bytes({1, 2, 3}), Bytes({0x10, 0x40, 0x41})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TCrypt(c.Keys).StreamDecrypt(c.Input, c.Key), c.Expected) << c.Name;
        // The reverse direction must step its key with the byte it writes, because that is the
        // byte the decipherer will read. Stepping with the clear byte would part the two key
        // sequences after the first character.
        EXPECT_EQ(StreamEncrypt(c.Expected, c.Key, c.Keys), c.Input) << c.Name;
    }
}

// ---------------------------------------------------------------------------
// Whole deciphering

TEST(CipherDecrypt, PrefixAndLengthRules) {
    for (const TCipherKeys& keys : kKeySets) {
        const TCrypt crypt(keys);
        const std::string payload = "pw";
        // Enciphers the payload with the key that belongs to the given prefix, wrapped to 16 bits
        // as the decipherer does. The rows that expect nothing mostly carry such a payload, so
        // their empty result comes from the prefix and not from a lack of bytes.
        const auto seeded = [&](int prefix) {
            return StreamEncrypt(payload, static_cast<std::uint16_t>((keys.BaseKey + prefix) % 65536), keys);
        };
        // Declared inside the loop because the enciphered payloads depend on the key set. The
        // accepted prefixes are two decimal digits from 10 to 99; "+9" and " 9" fail although a
        // lenient number parser would read them.
        const struct {
            const char* Name;
            std::string Decoded;
            std::string Expected;
        } cases[] = {
            {"empty", "", ""},
            {"one byte", "1", ""},
            {"valid prefix alone", "12", ""},
            {"prefix 10", "10" + seeded(10), payload},
            {"prefix 99", "99" + seeded(99), payload},
            {"prefix 10 with one byte", "10" + seeded(10).substr(0, 1), payload.substr(0, 1)},
            {"prefix 09", "09" + seeded(9), ""},
            {"prefix +9", "+9" + seeded(9), ""},
            {"prefix -5", "-5" + seeded(5), ""},
            {"prefix 1a", "1a" + seeded(10), ""},
            {"prefix with a space", " 9" + seeded(9), ""},
            {"prefix of bytes 0", Bytes({0, 0, 7}), ""},
        };
        for (const auto& c : cases) {
            // EncodeBytes turns the decoded bytes into groups, so a row can state the prefix
            // directly, even one that Encipher would not be asked for.
            EXPECT_EQ(crypt.Decrypt(EncodeBytes(c.Decoded)), c.Expected) << c.Name << " keys " << keys.BaseKey;
        }
        EXPECT_EQ(crypt.Decrypt(""), "");
    }
}

TEST(CipherDecrypt, SeedIsBaseKeyPlusPrefixModulo65536) {
    const TCipherKeys keys{65530, 40503, 12345};
    const TCrypt crypt(keys);
    const std::string cipherBytes = Bytes({1, 2, 3, 200, 255, 0});
    // 65530 + 42 = 65572, which wraps to 36; with the prefix 10 the sum 65540 wraps to 4. Both
    // start keys have the high byte 0, so the first byte comes out alike and it takes the later
    // bytes to tell the keys apart.
    EXPECT_EQ(crypt.Decrypt(EncodeBytes("42" + cipherBytes)), crypt.StreamDecrypt(cipherBytes, 36));
    EXPECT_EQ(crypt.Decrypt(EncodeBytes("10" + cipherBytes)), crypt.StreamDecrypt(cipherBytes, 4));
}

TEST(CipherDecrypt, RoundTripsThroughTheEncoder) {
    // 83 characters plus two prefix digits make 85 groups, or 255 characters. 1000 characters give
    // 3006, which is three full chunks and a rest of 306. AllBytes shows that a NUL does not end
    // the text.
    const std::string texts[] = {
        "",
        "x",
        std::string(83, 'p'),
        "P@ss w0rd;#=\"'",
        AllBytes(),
        "代理密码：测试",
        std::string(1000, 'z'),  // several chunks
    };
    for (const TCipherKeys& keys : kKeySets) {
        const TCrypt crypt(keys);
        for (const std::string& text : texts) {
            // 10 and 99 are the ends of the accepted prefix range.
            for (int prefix : {10, 57, 99}) {
                const std::string stored = Encipher(text, keys, prefix);
                // Each clear byte and each of the two prefix digits takes one group of three
                // characters.
                ASSERT_EQ(stored.size(), 3 * (text.size() + 2));
                EXPECT_EQ(crypt.Decrypt(stored), text)
                    << "length " << text.size() << " prefix " << prefix << " keys " << keys.BaseKey << ","
                    << keys.KeyMultiplier << "," << keys.KeyAddend;
            }
        }
    }
}

TEST(CipherDecrypt, OtherKeysGiveOtherBytes) {
    const std::string clear = "secret-password";
    const std::string stored = Encipher(clear, kKeySets[0], 33);
    // Each set differs from the real one by 1 in a single field. The first byte still comes out
    // right, since 20101 + 33 and 20102 + 33 share the high byte 0x4E and the other two fields act
    // from the second key on; hence the comparison of whole texts.
    for (const TCipherKeys& other : {TCipherKeys{20102, 52845, 22719}, TCipherKeys{20101, 52846, 22719},
                                     TCipherKeys{20101, 52845, 22720}}) {
        EXPECT_NE(TCrypt(other).Decrypt(stored), clear);
    }
}

TEST(CipherDecrypt, DamagedTextsNeverRaiseAndStayBounded) {
    // The fixed seed makes the same texts come up in each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    const TCrypt crypt(kKeySets[0]);
    for (int round = 0; round < 2000; ++round) {
        // Lengths from 0 to 1899 cover the empty text, broken last groups and up to three chunks.
        std::string text(random() % 1900, '\0');
        for (char& c : text) c = static_cast<char>(random() % 256);
        std::string decoded, clear;
        ASSERT_NO_THROW(decoded = crypt.DecodeText(text));
        ASSERT_NO_THROW(clear = crypt.Decrypt(text));
        // A group of three characters gives at most four digits.
        std::size_t bound = 0;
        for (std::size_t i = 0; i < text.size(); i += TCrypt::ChunkLength) {
            const std::size_t groups = (std::min(TCrypt::ChunkLength, text.size() - i) + 2) / 3;
            // n digits give (n + 1) / 3 bytes, rounded down, because two leftover digits count as
            // a number and one does not. A full chunk has 300 groups, at most 1200 digits and so
            // at most 400 bytes.
            bound += (4 * groups + 1) / 3;
        }
        EXPECT_LE(decoded.size(), bound);
        // Decrypt either gives nothing or drops exactly the two prefix bytes; the stream layer
        // keeps the length.
        EXPECT_TRUE(clear.empty() || clear.size() + 2 == decoded.size());
    }
}

// ---------------------------------------------------------------------------
// Key settings of the deployment and DecryptStr

namespace {

// A host whose application folder each test can choose, or make fail. The user configuration has
// no entries, so a lookup hands back the caller's default.
class AppFolderHost : public IHostServices {
public:
    std::string AppPath;
    bool FailAppPath = false;
    std::string GetAppPath() override {
        if (FailAppPath) throw std::runtime_error("no application folder");
        return AppPath;
    }
    std::string GetUserConfigParam(const std::string&, const std::string&, const std::string& d) override {
        return d;
    }
    std::string GetCol(const std::string& text, std::int32_t index, char sep) override {
        return SplitColumn(text, index, sep);
    }
};

class CipherSettingsTest : public ::testing::Test {
protected:
    // The test's name and a random number keep the folders of parallel runs apart. AppPath is set
    // before Scope is built over Host.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::random_device random;
        Folder = fs::temp_directory_path() /
                 (std::string("upcheck-cipher-") + info->name() + "-" + std::to_string(random()));
        fs::create_directories(Folder);
        Host.AppPath = Folder.string() + "/";
        Scope.emplace(Host);
    }
    void TearDown() override {
        Scope.reset();
        // With an error code, remove_all reports a failure without throwing, so a file that cannot
        // be deleted does not fail the test.
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }
    void WriteSettings(const std::string& content) {
        test::WriteTestFile(Folder / "upcheck.ini", content);
    }
    // Takes texts instead of numbers so that malformed values can be written as well.
    static std::string Section(const std::string& base, const std::string& multiplier, const std::string& addend) {
        return "[PasswordCipher]\r\nBaseKey=" + base + "\r\nKeyMultiplier=" + multiplier + "\r\nKeyAddend=" + addend +
               "\r\n";
    }

    fs::path Folder;
    AppFolderHost Host;
    // Declared after Host, which it refers to, and therefore destroyed before it.
    std::optional<ScopedHostServices> Scope;
};

}  // namespace

TEST_F(CipherSettingsTest, MissingFileGivesNoKeysAndNothingIsDeciphered) {
    EXPECT_FALSE(LoadCipherKeys().has_value());
    // The default constructor loads the keys itself and throws when there are none. DecryptStr
    // turns that into an empty result.
    EXPECT_THROW(TCrypt{}, ECipherKeysMissing);
    // Not even a text enciphered with the keys that the file would hold.
    EXPECT_EQ(DecryptStr(Encipher("pw", kKeySets[0], 12)), "");
}

TEST_F(CipherSettingsTest, ValidValuesAreUsed) {
    const TCipherKeys keys{4711, 1234, 65535};
    // The entry under [Other] must not be taken for the one under [PasswordCipher]. Blanks around
    // a value are ignored, a leading zero does not make it octal, and LF and CRLF line ends may be
    // mixed.
    WriteSettings("; deployment\n[Other]\nBaseKey=1\n" + Section(" 4711 ", "01234", "65535"));
    const auto loaded = LoadCipherKeys();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->BaseKey, 4711);
    EXPECT_EQ(loaded->KeyMultiplier, 1234);
    EXPECT_EQ(loaded->KeyAddend, 65535);
    const TCrypt crypt;
    EXPECT_EQ(crypt.Alphabet, TCrypt::BuildAlphabet());
    EXPECT_EQ(crypt.BaseKey, 4711);
    EXPECT_EQ(crypt.KeyMultiplier, 1234);
    EXPECT_EQ(crypt.KeyAddend, 65535);
    EXPECT_EQ(DecryptStr(Encipher("代理 pass;word", keys, 64)), "代理 pass;word");
}

TEST_F(CipherSettingsTest, ZeroAndLargestValuesAreValid) {
    WriteSettings(Section("0", "65535", "00000"));
    const auto loaded = LoadCipherKeys();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->BaseKey, 0);
    EXPECT_EQ(loaded->KeyMultiplier, 65535);
    EXPECT_EQ(loaded->KeyAddend, 0);
}

TEST_F(CipherSettingsTest, AValueThatIsNoPlainNumberInRangeCountsAsMissing) {
    // 65536 is the first value beyond 16 bits, and the one with twenty digits does not fit 64 bits
    // either, so a parser that wraps would let it through as some other number.
    const char* bad[] = {"", "65536", "70000", "99999999999999999999", "-1", "+5", "0x10", "12a", "1 2", "1.0"};
    for (const char* value : bad) {
        // Puts the bad value at one key at a time with the other two valid: a single bad entry
        // discards the whole set.
        for (int which = 0; which < 3; ++which) {
            WriteSettings(Section(which == 0 ? value : "20101", which == 1 ? value : "52845",
                                  which == 2 ? value : "22719"));
            EXPECT_FALSE(LoadCipherKeys().has_value()) << "value '" << value << "' at key " << which;
            EXPECT_EQ(DecryptStr(Encipher("pw", kKeySets[0], 12)), "") << value;
        }
    }
    WriteSettings("[PasswordCipher]\nBaseKey=20101\nKeyMultiplier=52845\n");  // one key absent
    EXPECT_FALSE(LoadCipherKeys().has_value());
}

TEST_F(CipherSettingsTest, DecryptStrCutsTheArgumentTo255Characters) {
    const TCipherKeys keys{20101, 52845, 22719};
    WriteSettings(Section("20101", "52845", "22719"));
    const std::string clear(83, 'k');
    const std::string stored = Encipher(clear, keys, 77);
    ASSERT_EQ(stored.size(), 255u);
    EXPECT_EQ(DecryptStr(stored), clear);
    // Further groups would change the fold of the whole chunk if they were read.
    EXPECT_EQ(DecryptStr(stored + "#ON#e5#ON"), clear);
    ASSERT_NE(TCrypt(keys).Decrypt(stored + "#ON#e5#ON"), clear);
    // 84 characters need 258: cut to 255, they do not come back.
    EXPECT_NE(DecryptStr(Encipher(clear + "k", keys, 77)), clear + "k");
    const std::string longer = Encipher(clear + "k", keys, 77);
    EXPECT_EQ(DecryptStr(longer), TCrypt(keys).Decrypt(longer.substr(0, 255)));
    EXPECT_EQ(DecryptStr(""), "");
    EXPECT_EQ(DecryptStr("}}}"), "");
}

TEST_F(CipherSettingsTest, DecryptStrNeverRaises) {
    Host.FailAppPath = true;
    // A value that DecryptStr would not return, so the next check shows that the call came back
    // with an empty text and did not leave the variable alone.
    std::string result = "untouched";
    EXPECT_NO_THROW(result = DecryptStr(Encipher("pw", kKeySets[0], 12)));
    EXPECT_EQ(result, "");
    EXPECT_THROW(LoadCipherKeys(), std::runtime_error);  // the host's error reaches direct callers
}
