#include "config/f_CipherKeys.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "host/f_FrameKit.h"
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
        if (value > 0xFFFFu) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<TCipherKeys> LoadCipherKeys() {
    const std::string path = GetAppPath() + kCipherSettingsFileName;
    // The three from one reading of the file.
    const std::vector<std::string> values = ReadProfileStrings(
        path, kCipherSettingsSection, {{kBaseKeySetting, ""}, {kKeyMultiplierSetting, ""}, {kKeyAddendSetting, ""}});
    const auto baseKey = ParseKeySetting(values[0]);
    const auto multiplier = ParseKeySetting(values[1]);
    const auto addend = ParseKeySetting(values[2]);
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

TCrypt::TCrypt() : TCrypt(RequiredCipherKeys()) {}

TSecretText DecryptStr(std::string_view text) {
    try {
        return TCrypt().DecryptStored(text);
    } catch (const EProfileFileTooLarge&) {
        throw;
    } catch (const EProfileFileUnreadable&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;  // an empty password would be sent in its place
    } catch (...) {
        return {};
    }
}

}  // namespace upcheck
