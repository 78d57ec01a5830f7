// The stored-password cipher's keys, read where the deployment's settings
// are read: section [PasswordCipher] of "upcheck.ini" in the application
// folder, through the host services (GetAppPath) and the profile-file
// reader; and DecryptStr, the cipher's entry, which deciphers with them.
// The cipher itself (support/f_EndecryptInterface) reads nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/f_SecretText.h"
#include "support/f_EndecryptInterface.h"

namespace upcheck {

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

// Why no keys were found, for the report: the key names and the file are
// named, never a key's value.
enum class TCipherKeysProblem : std::uint8_t {
    None,           // all three keys are there and valid
    FileMissing,    // no upcheck.ini in the application folder (File)
    KeyMissing,     // Key is absent or empty in [PasswordCipher] of File
    KeyInvalid,     // Key is not a decimal number from 0 to 65535
    FolderUnknown,  // the host could not name the application folder
    ReadFailed,     // reading the keys failed otherwise
};

struct TCipherKeysReading {
    std::optional<TCipherKeys> Keys;  // set when Problem is None
    TCipherKeysProblem Problem = TCipherKeysProblem::None;
    std::string File;                 // the upcheck.ini read or looked for; empty for FolderUnknown
    const char* Key = nullptr;        // KeyMissing, KeyInvalid: the first such key, in the order above
};

// LoadCipherKeys with the reason when there are none. Raises what
// LoadCipherKeys raises, but for a failure of the host services to name the
// application folder, which gives FolderUnknown.
TCipherKeysReading ReadCipherKeys();

// What deciphering a stored password gave: the password, or why it is
// empty. The password is the secret; the rest may be shown.
struct TStoredPasswordReading {
    TSecretText Password;
    // The keys' problem when the stored text was not deciphered for want of
    // keys; None when it was deciphered (Undecipherable tells an empty result).
    TCipherKeysProblem Problem = TCipherKeysProblem::None;
    std::string File;
    const char* Key = nullptr;
    // The keys were there, but the stored text does not decipher (it is
    // damaged, or another program wrote it): the result is empty.
    bool Undecipherable = false;
};

// DecryptStr with the facts: the same password, raising the same failures.
TStoredPasswordReading DecipherStoredPassword(std::string_view text);

// The deployment has no usable key settings.
class ECipherKeysMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// DecryptStr (declared with the cipher in support/f_EndecryptInterface.h):
// deciphers a stored password with the deployment's keys. The argument is cut
// to its first 255 characters, so is the result. Raises when upcheck.ini is
// there but cannot be read (EProfileFileTooLarge, EProfileFileUnreadable): a
// password then must not be taken for one without keys; and when memory runs
// out (std::bad_alloc), since an empty password would be sent in its place.
// Any other failure, missing key settings and an error of the host services
// included, gives the empty text.
TSecretText DecryptStr(std::string_view text);

}  // namespace upcheck
