// Windows tests: the current user's Internet settings written into the
// registry of the test prefix for as long as an object lives, in the form
// that Windows keeps them and that WinHTTP reads (under Wine too, whose
// WinHttpGetIEProxyConfigForCurrentUser reads only this binary value, not
// ProxyEnable/ProxyServer): the value DefaultConnectionSettings under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections,
// little-endian DWORDs version 0x46, a counter, the flags, then the proxy
// list, the bypass list and the script URL, each behind its DWORD length.
//
// A test that writes them, and every test that reads the system's Internet
// settings, holds ctest's RESOURCE_LOCK internet_settings, so that no other
// test sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace upcheck::test {

enum : std::uint32_t {
    kSettingsDirect = 0x01,      // connect directly (when nothing else applies)
    kSettingsProxy = 0x02,       // the static proxy list
    kSettingsScript = 0x04,      // the auto-config script's URL
    kSettingsAutoDetect = 0x08,  // automatic detection (WPAD)
};

class TScopedInternetSettings {
public:
    // Remembers the value there is now (or that there is none). Throws
    // std::runtime_error when the key cannot be opened.
    TScopedInternetSettings();
    // Puts back the value remembered.
    ~TScopedInternetSettings();
    TScopedInternetSettings(const TScopedInternetSettings&) = delete;
    TScopedInternetSettings& operator=(const TScopedInternetSettings&) = delete;

    // Writes the settings (texts in ASCII); throws std::runtime_error when
    // that fails.
    void Write(std::uint32_t flags, const std::string& proxy, const std::string& bypass = "",
               const std::string& script = "");
    // Removes the value: the user has never set the Internet settings.
    void Clear();

private:
    struct TSaved;
    std::unique_ptr<TSaved> FSaved;
};

}  // namespace upcheck::test
