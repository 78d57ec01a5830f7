// Deciphering of stored proxy passwords.
//
// The stored form is printable text in two layers. The encoding layer has no
// key: groups of three characters are base-90 numerals over the alphabet;
// each is rewritten as a base-30 numeral (decimal digits when the text is well
// formed), the rewritten groups of every 900-character chunk are put back in
// order (the fold), and the digit text is read three digits at a time as byte
// values. The stream layer has the key: the first two bytes are a decimal
// prefix 10..99 that, added to the base key, seeds a 16-bit key stream that is
// combined with the remaining bytes by XOR.
//
// The three key values are settings of the deployment; this unit takes them
// as given and reads nothing. config/f_CipherKeys reads them from section
// [PasswordCipher] of "upcheck.ini" in the application folder and holds
// DecryptStr, the entry that deciphers with them. There is no built-in key:
// without all three settings nothing is deciphered.
//
// Texts and bytes are held in std::string, except the deciphered password,
// which is a secret: it is held in a TSecretText from the moment it is
// formed, and nothing here logs it or puts it into an error message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/f_SecretText.h"

namespace upcheck {

// Key values of the stream layer.
struct TCipherKeys {
    std::uint16_t BaseKey = 0;
    std::uint16_t KeyMultiplier = 0;
    std::uint16_t KeyAddend = 0;
};

class TCrypt {
public:
    // Characters that a chunk of the encoding layer holds.
    static constexpr std::size_t ChunkLength = 900;

    // Texts handed to DecryptStored and returned by it are at most this long.
    static constexpr std::size_t StoredLength = 255;

    explicit TCrypt(const TCipherKeys& keys);
    // With the deployment's keys, read where the settings are read
    // (config/f_CipherKeys.cpp defines it over LoadCipherKeys): raises
    // ECipherKeysMissing when there are none, and what reading them raises.
    TCrypt();

    // The whole deciphering; the empty text when the text does not decipher.
    TSecretText Decrypt(const std::string& text) const;

    // The entry's rule (DecryptStr): `text` cut to its first StoredLength
    // characters and deciphered, the result cut likewise. Raises only
    // std::bad_alloc.
    TSecretText DecryptStored(std::string_view text) const;

    // The encoding layer: the bytes that the text stands for.
    std::string DecodeText(const std::string& text) const;
    std::string DecodeChunk(const std::string& chunk) const;

    // `numeral` (digits: the first `sourceBase` characters of `alphabet`)
    // rewritten in `targetBase` (digits: its first `targetBase` characters),
    // most significant digit first, without leading zero digits. Blanks and
    // control characters around the numeral are ignored; an empty numeral is
    // zero. `ok` is false, and the result empty, when a character is not a
    // source digit or a base is outside 2..alphabet length.
    static std::string ConvertBase(const std::string& alphabet, const std::string& numeral, int sourceBase,
                                   int targetBase, bool& ok);

    // Every character one of "+-0123456789", a sign only in the first place.
    // The empty text counts as a number.
    static bool IsNumber(const std::string& text);

    // The stream layer, seeded with `key`.
    TSecretText StreamDecrypt(std::string_view bytes, std::uint16_t key) const;

    // Codes 32..126 less space and both quotes: 92 characters.
    static std::string BuildAlphabet();
    // The characters of `text` that are not among `characters`, in order.
    static std::string RemoveChars(const std::string& text, const std::string& characters);

    std::string Alphabet;
    std::uint16_t BaseKey;
    std::uint16_t KeyMultiplier;
    std::uint16_t KeyAddend;
};

// The unit's entry: deciphers a stored password with the deployment's keys
// (defined in config/f_CipherKeys.cpp, where they are read; its rules are
// written there).
TSecretText DecryptStr(std::string_view text);

}  // namespace upcheck
