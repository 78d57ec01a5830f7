/*
 * Saves the user's connection settings value when an object is constructed, lets a test overwrite
 * or delete it, and puts the saved state back on destruction. The registry key stays open for the
 * object's whole life, and construction, Write, Clear and the destructor share that handle. Write
 * assembles the binary record in memory and stores it in one call.
 */
#include <windows.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "common/InternetSettingsRegistry.h"

namespace upcheck::test {

namespace {

constexpr wchar_t kConnectionsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kValueName[] = L"DefaultConnectionSettings";

// Lowest byte first: 0x46 becomes 46 00 00 00.
void PutDword(std::vector<BYTE>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// The length counts bytes and no terminator follows: "a:1" gives 03 00 00 00 61 3A 31, and an
// empty text just four zero bytes.
void PutText(std::vector<BYTE>& out, const std::string& text) {
    PutDword(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

struct TScopedInternetSettings::TSaved {
    HKEY Key = nullptr;
    // Empty when the value did not exist, which makes the destructor delete it instead of writing
    // it back.
    std::optional<std::vector<BYTE>> Value;
    DWORD Type = REG_BINARY;
    std::uint32_t Counter = 0;
};

TScopedInternetSettings::TScopedInternetSettings() : FSaved(std::make_unique<TSaved>()) {
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                          &FSaved->Key, nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("the key of the Internet settings' connections cannot be opened");
    }
    DWORD type = 0, size = 0;
    // The first query yields only the size, the second the bytes.
    if (::RegQueryValueExW(FSaved->Key, kValueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<BYTE> old(size);
        if (::RegQueryValueExW(FSaved->Key, kValueName, nullptr, &type, old.data(), &size) == ERROR_SUCCESS) {
            old.resize(size);
            FSaved->Value = std::move(old);
            FSaved->Type = type;
        }
    }
}

TScopedInternetSettings::~TScopedInternetSettings() {
    if (FSaved->Value) {
        ::RegSetValueExW(FSaved->Key, kValueName, 0, FSaved->Type, FSaved->Value->data(),
                         static_cast<DWORD>(FSaved->Value->size()));
    } else {
        ::RegDeleteValueW(FSaved->Key, kValueName);
    }
    ::RegCloseKey(FSaved->Key);
}

void TScopedInternetSettings::Write(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                                    const std::string& script) {
    std::vector<BYTE> value;
    PutDword(value, 0x46);
    // Goes up with each Write of this object, starting at 1.
    PutDword(value, ++FSaved->Counter);
    PutDword(value, flags);
    PutText(value, proxy);
    PutText(value, bypass);
    PutText(value, script);
    for (int i = 0; i < 8; ++i) PutDword(value, 0);  // the rest of the record: nothing detected yet
    if (::RegSetValueExW(FSaved->Key, kValueName, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size())) !=
        ERROR_SUCCESS) {
        throw std::runtime_error("the Internet settings cannot be written");
    }
}

void TScopedInternetSettings::Clear() {
    const LSTATUS status = ::RegDeleteValueW(FSaved->Key, kValueName);
    // A value that is already absent counts as removed, so Clear can be repeated.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        throw std::runtime_error("the Internet settings cannot be removed");
    }
}

}  // namespace upcheck::test
