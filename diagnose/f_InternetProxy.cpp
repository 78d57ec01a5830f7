/*
 * Works out which proxy, if any, the Internet settings give for an HTTP request to a host.
 * SystemProxyFromInternetSettings splits the proxy list, picks the entry that serves HTTP, asks
 * the bypass list about the host, and only then turns the entry's address into a URL and has it
 * parsed. So a bypassed host is reported as such even when the proxy address is malformed. The
 * other functions are the steps of that path and share no state.
 */
#include "diagnose/f_InternetProxy.h"

#include "diagnose/f_ProxyUrl.h"
#include "protocol/f_Socks.h"
#include "base/f_AsciiText.h"
#include "base/f_HostPort.h"

namespace upcheck {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The items of a list separated by ";" or blanks, empty ones dropped.
std::vector<std::string_view> Items(std::string_view list) {
    // The items are views into `list`, so its text has to outlive them.
    std::vector<std::string_view> items;
    std::size_t start = 0;
    // Runs one step past the end so that the last item is closed without a separator after it:
    // "a;;b" gives "a" and "b".
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == ';' || IsBlank(list[i])) {
            if (i > start) items.push_back(list.substr(start, i - start));
            start = i + 1;
        }
    }
    return items;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && AsciiEqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsIpLiteral(std::string_view host) {
    return ParseIPv4Literal(host).has_value() || ParseIPv6Literal(host).has_value();
}

// `pattern` ("*" any run of characters) against `text`, letter case aside.
// Iterative, with one point to return to: linear in practice, never
// exponential.
bool GlobMatches(std::string_view pattern, std::string_view text) {
    // starAt is the last "*" seen, and resumeAt the place in the text where what follows that star
    // was last tried.
    std::size_t p = 0, t = 0;
    std::size_t starAt = std::string_view::npos, resumeAt = 0;
    while (t < text.size()) {
        // Tested before the plain comparison, so a "*" in the pattern stays a wildcard even where
        // the text holds a "*" too.
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = t;
        } else if (p < pattern.size() && AsciiLower(pattern[p]) == AsciiLower(text[t])) {
            ++p;
            ++t;
        } else if (starAt != std::string_view::npos) {
            // On a mismatch the last star takes one more character and the rest is tried again.
            // With "*.lan" against "a.b.lan", the dot at 1 fits but "b" is not "l", so the search
            // resumes at 2 and succeeds from the dot at 3.
            p = starAt + 1;
            t = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up: only stars may be left over, so "10.*" matches "10." but "10.1" does
    // not.
    return p == pattern.size();
}

// `result` of kind Invalid, Error the whole sentence: which entry of which
// settings, and why it is no proxy address.
TSystemProxy Invalid(TSystemProxy result, const std::string& why) {
    // Reads Source and Variable, so both must be set before the call. An "http" entry gives "the
    // proxy entry http= of the user's Internet settings is no proxy address: ...".
    const std::string settings = result.Source == TSystemProxy::TSource::WinHttpDefault ? "WinHTTP's default proxy"
                                                                                        : "the user's Internet settings";
    const std::string entry = result.Variable.empty() ? "the proxy entry" : "the proxy entry " + result.Variable;
    result.Kind = TSystemProxy::TKind::Invalid;
    result.Error = entry + " of " + settings + " is no proxy address: " + why;
    return result;
}

}  // namespace

std::vector<TInternetProxyEntry> SplitInternetProxyList(std::string_view list) {
    std::vector<TInternetProxyEntry> entries;
    for (std::string_view item : Items(list)) {
        TInternetProxyEntry entry;
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos) {
            // Put in lower case here because HttpProxyEntry compares schemes exactly.
            entry.Scheme = AsciiLower(item.substr(0, equals));
            item.remove_prefix(equals + 1);
        }
        // An entry such as "http=" counts as not there, so "http=;proxy:80" falls back to
        // proxy:80.
        if (item.empty()) continue;
        entry.Address = std::string(item);
        entries.push_back(std::move(entry));
    }
    return entries;
}

const TInternetProxyEntry* HttpProxyEntry(const std::vector<TInternetProxyEntry>& entries) {
    // The order is the preference: an http= entry, then one without a scheme, then socks=. Among
    // equals the first in the list wins, and an https= entry is not considered. The pointer
    // returned is into `entries` and lasts no longer than they do.
    for (const char* scheme : {"http", "", "socks"}) {
        for (const TInternetProxyEntry& entry : entries) {
            if (entry.Scheme == scheme) return &entry;
        }
    }
    return nullptr;
}

bool InternetBypassNames(std::string_view list, std::string_view host) {
    // Brackets come off the host here and off each pattern below, so "[::1]" and "::1" compare as
    // equal.
    host = Unbracket(host);
    if (host.empty()) return false;
    const bool literal = IsIpLiteral(host);
    for (std::string_view entry : Items(list)) {
        if (AsciiEqualsNoCase(entry, "<local>")) {
            // A local name is one without a dot. The literal test is needed for IPv6, since "::1"
            // has no dot either.
            if (!literal && host.find('.') == std::string_view::npos) return true;
            continue;
        }
        if (StartsWithNoCase(entry, "http://")) {
            entry.remove_prefix(7);
        } else if (entry.find("://") != std::string_view::npos) {
            continue;  // names requests of another scheme
        }
        entry = Unbracket(entry);
        if (!entry.empty() && GlobMatches(entry, host)) return true;
    }
    return false;
}

TSystemProxy SystemProxyFromInternetSettings(std::string_view host, const TInternetSettings& settings) {
    TSystemProxy result;
    result.Source = settings.Origin == TInternetSettings::TOrigin::Default ? TSystemProxy::TSource::WinHttpDefault
                                                                          : TSystemProxy::TSource::InternetSettings;
    if (settings.Origin == TInternetSettings::TOrigin::Unreadable) {
        result.Kind = TSystemProxy::TKind::Invalid;
        result.Error = settings.Error.empty() ? "the Internet settings cannot be read" : settings.Error;
        return result;
    }
    // Filled in before the returns below, so a direct, bypassed or invalid result carries the
    // automatic settings as well.
    result.AutoDetect = settings.AutoDetect;
    result.AutoConfigUrl = MaskUrlPasswords(settings.AutoConfigUrl);

    const std::vector<TInternetProxyEntry> entries = SplitInternetProxyList(settings.Proxy);
    const TInternetProxyEntry* entry = HttpProxyEntry(entries);
    if (entry == nullptr) return result;  // no proxy for HTTP: direct
    const bool socks = entry->Scheme == "socks";
    // Set before any call of Invalid, which names the entry by it; a bypass replaces it with the
    // name of the list.
    result.Variable = entry->Scheme.empty() ? std::string() : entry->Scheme + "=";
    if (InternetBypassNames(settings.Bypass, host)) {
        result.Kind = TSystemProxy::TKind::Bypassed;
        result.Variable = "the bypass list";
        return result;
    }

    std::string_view address = entry->Address;
    // Checked before a URL is built, so that a login in the address is refused here and not left
    // to the URL parser.
    if (address.find('@') != std::string_view::npos) {
        return Invalid(std::move(result), "the proxy address holds user information, which the Internet settings do not carry");
    }
    std::string url;
    if (socks) {
        if (address.find("://") != std::string_view::npos) {
            return Invalid(std::move(result), "a socks= entry is host[:port], without a scheme");
        }
        url = "socks4://" + std::string(address);
        result.SocksAsSocks4 = true;
    } else if (StartsWithNoCase(address, "http://")) {
        url = std::string(address);
    } else if (address.find("://") != std::string_view::npos) {
        return Invalid(std::move(result), "the proxy address names a scheme other than http://");
    } else {
        url = "http://" + std::string(address);
    }
    TProxyUrlParse parse = ParseProxyUrl(url, TProxyUrlForm::Environment);
    if (!parse.Url) return Invalid(std::move(result), parse.Error);
    result.Kind = TSystemProxy::TKind::Proxy;
    result.Url = std::move(*parse.Url);
    return result;
}

}  // namespace upcheck
