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
// The three key values are settings of the deployment, read from section
// [PasswordCipher] of "upcheck.ini" in the application folder. There is no
// built-in key: without all three settings nothing is deciphered.
//
// Texts and bytes are held in std::string, except the deciphered password,
// which is a secret: it is held in a TSecretText from the moment it is
// formed, and nothing here logs it or puts it into an error message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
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

// Name of the deployment's settings file in the application folder, its
// section and its keys.
inline constexpr const char* kCipherSettingsFileName = "upcheck.ini";
inline constexpr const char* kCipherSettingsSection = "PasswordCipher";
inline constexpr const char* kBaseKeySetting = "BaseKey";
inline constexpr const char* kKeyMultiplierSetting = "KeyMultiplier";
inline constexpr const char* kKeyAddendSetting = "KeyAddend";

// The key values from GetAppPath() + "upcheck.ini", all three from one
// reading of the file. Each must be a plain decimal number from 0 to 65535
// (digits only, leading zeros allowed); nullopt when no file exists there or
// any of the three is absent or not such a number. Errors of the host
// services propagate, and so do EProfileFileTooLarge and
// EProfileFileUnreadable (platform/f_ProfileFile.h) for a file that is there
// but cannot be read.
std::optional<TCipherKeys> LoadCipherKeys();

// The deployment has no usable key settings.
class ECipherKeysMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TCrypt {
public:
    // Characters that a chunk of the encoding layer holds.
    static constexpr std::size_t ChunkLength = 900;

    // Keys from the deployment's settings (LoadCipherKeys); raises
    // ECipherKeysMissing when there are none.
    TCrypt();
    explicit TCrypt(const TCipherKeys& keys);

    // The whole deciphering; the empty text when the text does not decipher.
    TSecretText Decrypt(const std::string& text) const;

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

// Deciphers a stored password with the deployment's keys. The argument is cut
// to its first 255 characters, so is the result. Raises when upcheck.ini is
// there but cannot be read (EProfileFileTooLarge, EProfileFileUnreadable): a
// password then must not be taken for one without keys; and when memory runs
// out (std::bad_alloc), since an empty password would be sent in its place.
// Any other failure, missing key settings and an error of the host services
// included, gives the empty text.
TSecretText DecryptStr(std::string_view text);

}  // namespace upcheck
