#include "connect/f_ServerInfo.h"
#include "support/f_AsciiText.h"

#include <stdexcept>
#include <string_view>

namespace upcheck {

namespace {

bool IsTrimmed(unsigned char c) { return c <= 0x20; }

// An optional sign followed by one or more decimal digits, of any length.
// Sets `nonZero` when one of the digits is not 0.
bool ReadDecimal(std::string_view text, bool& nonZero) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    nonZero = false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        if (c != '0') nonZero = true;
    }
    return true;
}

// The Boolean text of the proxy authentication setting: a decimal number
// (true unless zero) or the words true and false in any letter case.
bool ReadBooleanText(const std::string& text) {
    bool nonZero = false;
    if (ReadDecimal(text, nonZero)) return nonZero;
    const std::string lower = AsciiLower(text);
    if (lower == "true") return true;
    if (lower == "false") return false;
    throw std::invalid_argument("'" + text + "' is not a valid Boolean value");
}

}  // namespace

std::string NormalizeProxyMode(const std::string& mode) {
    std::string_view text(mode);
    while (!text.empty() && IsTrimmed(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && IsTrimmed(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    const std::string lower = AsciiLower(text);
    if (lower == "1" || lower == "socket4") return "1";
    if (lower == "2" || lower == "socket5") return "2";
    return "0";  // "0", "http" and every other text
}

void ApplyProxyFields(TServerInfo& info, const std::string& enable, const std::string& mode,
                      const std::string& server, const std::string& port, const std::string& author,
                      const std::string& user, const TSecretText& password) {
    // Filled in the order the texts are read; a bad authentication text raises
    // after the fields before it have been set.
    info.UseProxy = enable == "1";
    const std::string normalized = NormalizeProxyMode(mode);
    info.ProxyType = normalized == "1" ? kProxySocks4 : normalized == "2" ? kProxySocks5 : kProxyHttp;
    info.ProxyHost = server;
    info.ProxyPortText = port;
    info.ProxyNeedsLogin = ReadBooleanText(author);
    info.ProxyLoginName = user;
    info.ProxyLoginPassword = password;
}

}  // namespace upcheck
