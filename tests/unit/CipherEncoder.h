// Enciphering of stored passwords, for tests only: the library itself only
// deciphers. Written from the format rules, independently of the decoder, so
// that round trips check one against the other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/f_EndecryptInterface.h"

namespace upcheck::cipher_testing {

// Codes 33..126 less both quotes.
inline std::string CipherAlphabet() {
    std::string alphabet;
    for (int code = 33; code <= 126; ++code)
        if (code != '"' && code != '\'') alphabet.push_back(static_cast<char>(code));
    return alphabet;
}

// A numeral over the 30-digit set (the alphabet's first 30 characters) as a
// base-90 numeral over the 90-digit set, without leading zero digits.
inline std::string Base30ToBase90(const std::string& numeral) {
    const std::string alphabet = CipherAlphabet();
    std::uint64_t value = 0;
    for (char c : numeral) {
        const std::size_t d = alphabet.find(c);
        if (d == std::string::npos || d >= 30) throw std::invalid_argument("not a base-30 digit");
        value = value * 30 + d;
    }
    std::string out;
    do {
        out.insert(out.begin(), alphabet[value % 90]);
        value /= 90;
    } while (value > 0);
    return out;
}

// One enciphered group of three characters for a three-digit decimal text
// such as "000" or "255" (any text of the 30-digit set is accepted).
inline std::string EncodeDigitGroup(const std::string& digits) { return Base30ToBase90(digits); }

// Positions (from 0) of the groups of a chunk in the order in which the
// decoder joins them: 0, 2, 4, ..., then ..., 5, 3, 1.
inline std::vector<std::size_t> FoldOrder(std::size_t groups) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < groups; i += 2) order.push_back(i);
    for (std::size_t n = groups / 2; n > 0; --n) order.push_back(2 * n - 1);
    return order;
}

// The keyless encoding layer: bytes to printable text. Every byte becomes a
// three-digit decimal text; per chunk of 300 bytes the texts are placed so that
// the decoder's fold puts them back in order; each is written as base 90.
inline std::string EncodeBytes(const std::string& bytes) {
    constexpr std::size_t kBytesPerChunk = 300;
    std::string out;
    for (std::size_t start = 0; start < bytes.size(); start += kBytesPerChunk) {
        const std::size_t n = std::min(kBytesPerChunk, bytes.size() - start);
        const std::vector<std::size_t> order = FoldOrder(n);
        std::vector<std::string> groups(n);
        for (std::size_t j = 0; j < n; ++j) {
            const unsigned value = static_cast<unsigned char>(bytes[start + j]);
            std::string digits = std::to_string(value);
            digits.insert(0, 3 - digits.size(), '0');
            groups[order[j]] = EncodeDigitGroup(digits);
        }
        for (const std::string& g : groups) out += g;
    }
    return out;
}

// The stream layer forwards: c = p XOR (key >> 8), then the key steps with
// the cipher byte c.
inline std::string StreamEncrypt(const std::string& clear, std::uint16_t key, const TCipherKeys& keys) {
    std::string out;
    std::uint32_t k = key;
    for (char ch : clear) {
        const std::uint32_t c = (static_cast<unsigned char>(ch) ^ (k >> 8)) & 0xFFu;
        out.push_back(static_cast<char>(static_cast<unsigned char>(c)));
        k = (((k + c) % 65536u) * keys.KeyMultiplier + keys.KeyAddend) % 65536u;
    }
    return out;
}

// The stored form of `clear` with `keys` and the two-digit prefix 10..99.
inline std::string Encipher(const std::string& clear, const TCipherKeys& keys, int prefix) {
    if (prefix < 10 || prefix > 99) throw std::invalid_argument("prefix must be 10..99");
    const auto key = static_cast<std::uint16_t>((keys.BaseKey + prefix) % 65536);
    return EncodeBytes(std::to_string(prefix) + StreamEncrypt(clear, key, keys));
}

}  // namespace upcheck::cipher_testing
