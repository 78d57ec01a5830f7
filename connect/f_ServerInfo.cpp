#include "connect/f_ServerInfo.h"
#include "base/f_AsciiText.h"

#include <charconv>
#include <stdexcept>
#include <system_error>
#include <string_view>

namespace upcheck {

namespace {

bool IsTrimmed(unsigned char c) { return c <= 0x20; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of decimal digits; says whether there was at least one.
bool SkipDigits(std::string_view text, std::size_t& at) {
    const std::size_t from = at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    return at > from;
}

// A decimal number in the plain notation and nothing else: an optional sign,
// digits with an optional fraction (`1`, `1.0`, `1.`, `.5`; at least one
// digit), an optional exponent (`e` or `E`, an optional sign, digits). No
// blanks, no hexadecimal form, no infinity or NaN, and the decimal point is
// always `.`, whatever the locale. The number must be one a double can hold:
// a magnitude too large for it, or one so small that it would be taken for
// zero, is no number here. Sets `nonZero` when the number is not zero.
bool ReadDecimal(std::string_view text, bool& nonZero) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t unsignedFrom = at;
    bool digits = SkipDigits(text, at);
    if (at < text.size() && text[at] == '.') {
        ++at;
        digits = SkipDigits(text, at) || digits;
    }
    if (!digits) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (!SkipDigits(text, at)) return false;
    }
    if (at != text.size()) return false;
    // The shape is checked above; from_chars (which never looks at the
    // locale) gives the value and says whether a double holds it. The sign
    // plays no part in either.
    const char* first = text.data() + unsignedFrom;
    const char* last = text.data() + text.size();
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error != std::errc() || end != last) return false;
    nonZero = value != 0;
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
