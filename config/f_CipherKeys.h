// The stored-password cipher's keys, read where the deployment's settings
// are read: section [PasswordCipher] of "upcheck.ini" in the application
// folder, through the host services (GetAppPath) and the profile-file
// reader; and DecryptStr, the cipher's entry, which deciphers with them.
// The cipher itself (support/f_EndecryptInterface) reads nothing.
#pragma once

#include <optional>
#include <stdexcept>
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
