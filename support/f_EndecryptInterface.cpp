/*
 * Turns a stored password text back into clear text: DecryptStored cuts the text and calls
 * Decrypt, which gets bytes from DecodeText, reads the key prefix from the first two and hands the
 * rest to StreamDecrypt. DecodeText goes chunk by chunk through DecodeChunk, which rewrites groups
 * with ConvertBase. The alphabet and key values are set on construction and only read by the
 * methods here. Malformed text raises no error: a bad group is dropped or becomes a zero byte, and
 * a bad prefix gives the empty text.
 */
#include "support/f_EndecryptInterface.h"

#include <string_view>
#include <utility>
#include <vector>

namespace upcheck {

namespace {

// Width of a group, in the base-90 stage and in the decimal stage.
constexpr std::size_t kGroupWidth = 3;
constexpr int kSourceBase = 90;
// The first 30 alphabet characters run from '!' to '@', so the decimal digits are among them, with
// the values 13 to 22. '0' is therefore no zero digit, and ConvertBase keeps it at the front of a
// group.
constexpr int kTargetBase = 30;
// The low 8 bits of the decimal value of a text for which IsNumber holds
// (a group of at most three characters), two's complement for negatives.
char ByteOfNumber(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    std::uint32_t magnitude = 0;
    // Masking to 16 bits leaves the low 8 intact: "300" gives 44, and "-1" gives 255.
    for (; i < text.size(); ++i) magnitude = (magnitude * 10 + static_cast<std::uint32_t>(text[i] - '0')) & 0xFFFFu;
    const std::uint32_t value = negative ? 0u - magnitude : magnitude;
    return static_cast<char>(static_cast<unsigned char>(value & 0xFFu));
}

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

TCrypt::TCrypt(const TCipherKeys& keys)
    : Alphabet(BuildAlphabet()),
      BaseKey(keys.BaseKey),
      KeyMultiplier(keys.KeyMultiplier),
      KeyAddend(keys.KeyAddend) {}

std::string TCrypt::BuildAlphabet() {
    std::string printable;
    for (int code = 32; code <= 126; ++code) printable.push_back(static_cast<char>(code));
    // The length is passed because the list contains a NUL, where a plain C string would end.
    return RemoveChars(printable, std::string(" \"'\0\r\n", 6));
}

std::string TCrypt::RemoveChars(const std::string& text, const std::string& characters) {
    std::string result;
    result.reserve(text.size());
    for (char c : text)
        if (characters.find(c) == std::string::npos) result.push_back(c);
    return result;
}

bool TCrypt::IsNumber(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') continue;
        if ((c == '+' || c == '-') && i == 0) continue;
        return false;
    }
    return true;
}

std::string TCrypt::ConvertBase(const std::string& alphabet, const std::string& numeral, int sourceBase,
                                int targetBase, bool& ok) {
    ok = false;
    const auto length = static_cast<int>(alphabet.size());
    if (sourceBase < 2 || sourceBase > length || targetBase < 2 || targetBase > length) return {};
    const std::string_view sourceDigits(alphabet.data(), static_cast<std::size_t>(sourceBase));

    std::size_t first = 0, last = numeral.size();
    while (first < last && IsBlankOrControl(numeral[first])) ++first;
    while (last > first && IsBlankOrControl(numeral[last - 1])) --last;

    // The value as base-`targetBase` digit values, least significant first;
    // exact for numerals of any length.
    std::vector<int> digits{0};
    // Each source digit multiplies the number so far by the source base and enters as the first
    // carry. From base 90 to 30, "#QS" has the values 1, 46, 48: `digits` goes {1}, {16, 4}, {18,
    // 19, 13}, which read from the back is "065".
    for (std::size_t i = first; i < last; ++i) {
        const std::size_t d = sourceDigits.find(numeral[i]);
        if (d == std::string_view::npos) return {};
        int carry = static_cast<int>(d);
        for (int& digit : digits) {
            const int v = digit * sourceBase + carry;
            digit = v % targetBase;
            carry = v / targetBase;
        }
        while (carry > 0) {
            digits.push_back(carry % targetBase);
            carry /= targetBase;
        }
    }
    while (digits.size() > 1 && digits.back() == 0) digits.pop_back();

    std::string result;
    result.reserve(digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) result.push_back(alphabet[static_cast<std::size_t>(*it)]);
    ok = true;
    return result;
}

std::string TCrypt::DecodeChunk(const std::string& chunk) const {
    std::vector<std::string> groups;
    for (std::size_t i = 0; i < chunk.size(); i += kGroupWidth) {
        bool ok = false;
        std::string digits = ConvertBase(Alphabet, chunk.substr(i, kGroupWidth), kSourceBase, kTargetBase, ok);
        groups.push_back(ok ? std::move(digits) : std::string());
    }

    // The fold: groups 1, 3, 5, ... in order, then groups ..., 6, 4, 2
    // (numbered from 1; a group that failed keeps its number).
    std::string folded;
    // Five groups are joined in the order 1, 3, 5, 4, 2.
    for (std::size_t i = 0; i < groups.size(); i += 2) folded += groups[i];
    for (std::size_t n = groups.size() / 2; n > 0; --n) folded += groups[2 * n - 1];

    std::string bytes;
    // A group starts only while at least two characters remain.
    for (std::size_t i = 0; i + 2 <= folded.size(); i += kGroupWidth) {
        const std::string group = folded.substr(i, kGroupWidth);
        // "065" becomes the byte 65; a group that is no number still yields a byte, so those after
        // it keep their positions.
        bytes.push_back(IsNumber(group) ? ByteOfNumber(group) : '\0');
    }
    return bytes;
}

std::string TCrypt::DecodeText(const std::string& text) const {
    std::string bytes;
    // Each chunk is folded by itself; its length is a multiple of the group width, so no group
    // crosses a boundary.
    for (std::size_t i = 0; i < text.size(); i += ChunkLength) bytes += DecodeChunk(text.substr(i, ChunkLength));
    return bytes;
}

TSecretText TCrypt::StreamDecrypt(std::string_view bytes, std::uint16_t key) const {
    TSecretText out(bytes.size(), '\0');
    std::uint32_t k = key;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t x = static_cast<unsigned char>(bytes[i]);
        out[i] = static_cast<char>(static_cast<unsigned char>((x ^ (k >> 8)) & 0xFFu));
        // The key advances with the byte as read, not the deciphered one. The largest case, 65535
        // * 65535 + 65535, still fits in 32 bits.
        k = (((k + x) & 0xFFFFu) * KeyMultiplier + KeyAddend) & 0xFFFFu;
    }
    return out;
}

TSecretText TCrypt::Decrypt(const std::string& text) const {
    const std::string decoded = DecodeText(text);
    if (decoded.size() < 3) return {};
    const char tens = decoded[0], units = decoded[1];
    if (tens < '1' || tens > '9' || units < '0' || units > '9') return {};
    const unsigned prefix = static_cast<unsigned>(tens - '0') * 10 + static_cast<unsigned>(units - '0');
    // The sum wraps at 16 bits: base key 65530 with prefix 10 gives 4.
    const auto key = static_cast<std::uint16_t>((BaseKey + prefix) & 0xFFFFu);
    return StreamDecrypt(std::string_view(decoded).substr(2), key);
}

TSecretText TCrypt::DecryptStored(std::string_view text) const {
    // 255 characters make 85 whole groups, all within one chunk.
    TSecretText clear = Decrypt(std::string(text.substr(0, StoredLength)));
    if (clear.size() > StoredLength) clear.resize(StoredLength);
    return clear;
}

}  // namespace upcheck
