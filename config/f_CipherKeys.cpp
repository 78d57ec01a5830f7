/*
 * Turns three decimal settings of one ini section into the cipher's keys and deciphers stored
 * passwords with them. ReadCipherKeys reports why keys are lacking, while LoadCipherKeys gives
 * only keys or nothing; both pass each text through ParseKeySetting. DecipherStoredPassword builds
 * a TCrypt from the first, and DecryptStr keeps just its password. A default-constructed TCrypt
 * takes the second path and throws when there are no keys. No keys are cached, so each call reads
 * the settings again.
 */
#include "config/f_CipherKeys.h"

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/f_FrameKit.h"
#include "platform/f_FileSystem.h"
#include "platform/f_ProfileFile.h"

namespace upcheck {

namespace {

// A plain decimal number from 0 to 65535: digits only, at least one.
std::optional<std::uint16_t> ParseKeySetting(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so value is at most 65535 before the next multiplication and
        // cannot overflow 32 bits. "70000" fails at its fifth digit, while "00012" gives 12.
        if (value > 0xFFFFu) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

TCipherKeysReading ReadCipherKeys() {
    TCipherKeysReading reading;
    std::string folder;
    try {
        folder = GetAppPath();
    } catch (const std::bad_alloc&) {
        // Passed on ahead of the catch-all, which would otherwise report exhausted memory as
        // FolderUnknown.
        throw;
    } catch (...) {
        reading.Problem = TCipherKeysProblem::FolderUnknown;
        return reading;
    }
    reading.File = folder + kCipherSettingsFileName;
    // The three from one reading of the file.
    const std::vector<std::string> values = ReadProfileStrings(
        reading.File, kCipherSettingsSection,
        {{kBaseKeySetting, ""}, {kKeyMultiplierSetting, ""}, {kKeyAddendSetting, ""}});
    // Empty defaults make an absent file look like absent keys, so the file is looked for only
    // when all three are empty. A file that exists without the section goes on to KeyMissing for
    // BaseKey.
    if (values[0].empty() && values[1].empty() && values[2].empty() && !FileExists(reading.File)) {
        reading.Problem = TCipherKeysProblem::FileMissing;
        return reading;
    }
    // Same order as the request above, since the loop pairs names[i] with values[i]. The names are
    // static constants, so reading.Key stays valid after the return.
    const char* const names[] = {kBaseKeySetting, kKeyMultiplierSetting, kKeyAddendSetting};
    std::uint16_t parsed[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = ParseKeySetting(values[i]);
        if (!value) {
            reading.Problem = values[i].empty() ? TCipherKeysProblem::KeyMissing : TCipherKeysProblem::KeyInvalid;
            reading.Key = names[i];
            return reading;
        }
        parsed[i] = *value;
    }
    TCipherKeys keys;
    keys.BaseKey = parsed[0];
    keys.KeyMultiplier = parsed[1];
    keys.KeyAddend = parsed[2];
    reading.Keys = keys;
    return reading;
}

std::optional<TCipherKeys> LoadCipherKeys() {
    // The host's failure to name the folder propagates here, as it always has.
    const std::string path = GetAppPath() + kCipherSettingsFileName;
    const std::vector<std::string> values = ReadProfileStrings(
        path, kCipherSettingsSection, {{kBaseKeySetting, ""}, {kKeyMultiplierSetting, ""}, {kKeyAddendSetting, ""}});
    const auto baseKey = ParseKeySetting(values[0]);
    const auto multiplier = ParseKeySetting(values[1]);
    const auto addend = ParseKeySetting(values[2]);
    // All or nothing: one bad value discards the other two.
    if (!baseKey || !multiplier || !addend) return std::nullopt;
    TCipherKeys keys;
    keys.BaseKey = *baseKey;
    keys.KeyMultiplier = *multiplier;
    keys.KeyAddend = *addend;
    return keys;
}

namespace {

TCipherKeys RequiredCipherKeys() {
    const auto keys = LoadCipherKeys();
    if (!keys) throw ECipherKeysMissing("the deployment has no valid [PasswordCipher] key settings");
    return *keys;
}

}  // namespace

// The keys are fetched before the delegated constructor runs, so ECipherKeysMissing leaves no
// object behind.
TCrypt::TCrypt() : TCrypt(RequiredCipherKeys()) {}

TStoredPasswordReading DecipherStoredPassword(std::string_view text) {
    TStoredPasswordReading result;
    try {
        TCipherKeysReading keys = ReadCipherKeys();
        // Taken before the keys are checked, so the path is reported on success and on missing
        // keys alike.
        result.File = std::move(keys.File);
        if (!keys.Keys) {
            result.Problem = keys.Problem;
            result.Key = keys.Key;
            return result;
        }
        result.Password = TCrypt(*keys.Keys).DecryptStored(text);
        // An empty stored text yields an empty password legitimately and is not flagged.
        result.Undecipherable = result.Password.empty() && !text.empty();
        return result;
    } catch (const EProfileFileTooLarge&) {
        throw;
    } catch (const EProfileFileUnreadable&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;  // an empty password would be sent in its place
    } catch (...) {
        result.Password.Wipe();
        result.Problem = TCipherKeysProblem::ReadFailed;
        return result;
    }
}

TSecretText DecryptStr(std::string_view text) { return std::move(DecipherStoredPassword(text).Password); }

}  // namespace upcheck
