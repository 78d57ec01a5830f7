// Fuzz target: the system's proxy as the user's Internet settings give it
// (the static proxy list, the bypass list, the route for a host).
//
// The input is three parts separated by NUL bytes: the proxy list, the bypass
// list and the host.
//
// Checked, against rules written out here independently of the library:
//   - every entry of the split list has an address without ";" or blanks and
//     a scheme without capitals;
//   - a route through a proxy has a host, a port from 1 to 65535, no user or
//     password, and is HTTP, or SOCKS 4 exactly when the entry was socks=;
//     no proxy at all only when the list has no entry for HTTP; a bypassed
//     host only when the bypass list names it;
//   - a reason never quotes an address that held user information;
//   - a pattern entry without "*" or a scheme names exactly the host that
//     equals it (letter case aside); "*" names every host; and for short
//     texts the matcher agrees with a plain recursive one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "diagnose/f_InternetProxy.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "*" any run of characters, the rest letter for letter (case aside).
bool Reference(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (Reference(pattern.substr(1), text.substr(skip))) return true;
        }
        return false;
    }
    return !text.empty() && Lower(pattern.front()) == Lower(text.front()) && Reference(pattern.substr(1), text.substr(1));
}

bool PlainEntry(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c == ';' || c == '*' || c == '[' || c == ']' || Blank(c)) return false;
    }
    return text.find("://") == std::string_view::npos && text.find('<') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    if (first == std::string_view::npos) return 0;
    const std::size_t second = input.find('\0', first + 1);
    if (second == std::string_view::npos) return 0;
    TInternetSettings settings;
    settings.Proxy = std::string(input.substr(0, first));
    settings.Bypass = std::string(input.substr(first + 1, second - first - 1));
    const std::string host(input.substr(second + 1));

    const std::vector<TInternetProxyEntry> entries = SplitInternetProxyList(settings.Proxy);
    for (const TInternetProxyEntry& e : entries) {
        Check(!e.Address.empty(), "an entry with an empty address");
        for (char c : e.Address) Check(c != ';' && !Blank(c), "an address holds a separator");
        for (char c : e.Scheme) Check(!(c >= 'A' && c <= 'Z'), "a scheme keeps a capital");
    }
    const TInternetProxyEntry* entry = HttpProxyEntry(entries);
    if (entry != nullptr) {
        Check(entry->Scheme == "http" || entry->Scheme.empty() || entry->Scheme == "socks", "an entry of another scheme");
    }

    const TSystemProxy found = SystemProxyFromInternetSettings(host, settings);
    switch (found.Kind) {
        case TSystemProxy::TKind::None:
            Check(entry == nullptr, "direct although the list has an entry for HTTP");
            break;
        case TSystemProxy::TKind::Bypassed:
            Check(entry != nullptr && InternetBypassNames(settings.Bypass, host), "bypassed without the list naming the host");
            break;
        case TSystemProxy::TKind::Proxy:
            Check(entry != nullptr, "a proxy without an entry");
            Check(!found.Url.Host.empty() && found.Url.Port >= 1, "a proxy without host or port");
            Check(!found.Url.HasUser && !found.Url.HasPassword, "a proxy with user information");
            Check(found.Url.Scheme == (entry->Scheme == "socks" ? TProxyScheme::Socks4 : TProxyScheme::Http),
                  "the proxy's scheme is not its entry's");
            Check(found.SocksAsSocks4 == (entry->Scheme == "socks"), "SOCKS 4 said wrongly");
            break;
        case TSystemProxy::TKind::Invalid:
            Check(entry != nullptr, "an invalid proxy without an entry");
            Check(!found.Error.empty(), "no reason");
            if (entry->Address.find('@') != std::string::npos) {
                Check(found.Error.find(entry->Address) == std::string::npos, "the reason quotes user information");
            }
            break;
    }

    Check(host.empty() || host.find_first_of("[]") != std::string::npos || InternetBypassNames("*", host),
          "\"*\" does not name every host");
    if (PlainEntry(settings.Bypass) && PlainEntry(host) && settings.Bypass.size() == host.size()) {
        bool same = true;
        for (std::size_t i = 0; i < host.size(); ++i) same &= Lower(host[i]) == Lower(settings.Bypass[i]);
        Check(InternetBypassNames(settings.Bypass, host) == same, "a plain entry does not name exactly its host");
    }
    // The matcher against the recursive one, on one pattern entry.
    if (settings.Bypass.size() <= 12 && host.size() <= 16 && !settings.Bypass.empty() &&
        settings.Bypass.find_first_of("; \t\r\n[]<") == std::string::npos &&
        settings.Bypass.find("://") == std::string::npos && host.find_first_of("[]") == std::string::npos &&
        !host.empty()) {
        Check(InternetBypassNames(settings.Bypass, host) == Reference(settings.Bypass, host),
              "the pattern matcher disagrees with the recursive one");
    }
    return 0;
}
