// The current user's proxy settings, read from section "NetWork" of the
// user's configuration through the host services.
#pragma once

#include <string>

namespace upcheck {

// The seven settings as texts, in the order in which they are read. Apart from
// the password they hold what the configuration holds, unchanged.
struct TProxyInfor {
    std::string ProxyEnable;    // "1" when the test goes through a proxy
    std::string ProxyMode;      // kind of proxy
    std::string ProxyServer;    // proxy host name or address
    std::string ProxyPort;      // proxy port as decimal text
    std::string ProxyAuthor;    // "1" when the proxy needs a login
    std::string ProxyUser;      // login name
    std::string ProxyPassword;  // clear password, or empty
};

// The process-wide settings: seven empty texts until the first reading.
extern TProxyInfor ProxyInfor;

// The section of the user's configuration that holds the settings.
inline constexpr const char* kProxySection = "NetWork";
// The marker in front of a stored, enciphered password.
inline constexpr const char* kPasswordMarker = "(*)";

// Refills ProxyInfor. Each key is read with its default and stored before the
// next one is read. The password survives only when the stored value starts
// with the marker "(*)" and ProxyAuthor is exactly "1"; then the text after
// the marker, cut to 255 characters, is deciphered. Catches nothing: an error
// of the host services stops the reading at that key and propagates.
void LoadProxyInfor();

// Overwrites the password that ProxyInfor holds, then empties every setting.
// Does nothing while ProxyInfor does not exist (before its construction,
// after its destruction), so that the library's load and unload hooks may
// call it whenever they run.
void ClearProxyInfor() noexcept;

}  // namespace upcheck
