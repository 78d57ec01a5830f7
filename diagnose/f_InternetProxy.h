// The system's proxy as the user's Internet settings give it (Windows): the
// static proxy list and the bypass list taken apart, as pure code. The
// settings themselves are read by the platform layer
// (platform/f_InternetSettings.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diagnose/f_SystemProxy.h"
#include "platform/f_InternetSettings.h"

namespace upcheck {

// One entry of a static proxy list.
struct TInternetProxyEntry {
    std::string Scheme;   // the part before "=", in lower case ("http", "https", "socks", ...); empty when none
    std::string Address;  // the part after it, as written
};

// The entries of a static proxy list: separated by ";" or blanks (spaces,
// tabs, line ends); an empty entry, and one whose address is empty
// ("http="), is dropped. "http=a:1;https=b:2" gives {http, a:1}, {https, b:2};
// "a:1" gives {"", a:1}.
std::vector<TInternetProxyEntry> SplitInternetProxyList(std::string_view list);

// The entry of the list that a plain HTTP request takes, as the Internet
// settings mean it: the first "http=" entry, else the first entry without a
// scheme (one proxy for every protocol), else the first "socks=" entry (a
// SOCKS 4 proxy for every protocol that has no entry of its own); nullptr
// when none of these is there (the request goes direct).
const TInternetProxyEntry* HttpProxyEntry(const std::vector<TInternetProxyEntry>& entries);

// Whether the bypass list `list` names `host` (a name or an IP literal, IPv6
// with or without brackets): entries separated by ";" or blanks; "<local>"
// names every host name without a dot (an IP literal is no name); any other
// entry is a pattern of the host, without regard to letter case, in which
// "*" stands for any run of characters (dots too, none at all too): "*.corp.example",
// "10.1.*", "intranet". A leading "http://" is dropped (the entry then
// names plain HTTP requests, as every entry does); an entry with another
// scheme ("https://...") names none of them.
bool InternetBypassNames(std::string_view list, std::string_view host);

// The system's proxy for a plain HTTP connection to `host`, as `settings`
// give it. The static list's entry for HTTP (HttpProxyEntry) is the proxy:
// "[http://]host[:port]" (port 80 by default) for an http= or plain entry,
// "host[:port]" (port 1080 by default) for a socks= entry, which is tried as
// SOCKS 4 (SocksAsSocks4 set). The bypass list is honoured for `host`. An
// auto-config script and automatic detection are noted (AutoConfigUrl, with
// any password in it masked, and AutoDetect) but not evaluated: the route is
// the static proxy, or direct without one. Settings that could not be read,
// and an entry that is no proxy address (user information, a scheme other
// than http://, a bad port, a path...), give kind Invalid with the reason.
TSystemProxy SystemProxyFromInternetSettings(std::string_view host, const TInternetSettings& settings);

}  // namespace upcheck
