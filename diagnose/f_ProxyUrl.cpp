#include "diagnose/f_ProxyUrl.h"

#include "protocol/f_Socks.h"
#include "base/f_AsciiText.h"
#include "base/f_HostPort.h"

namespace upcheck {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool IsHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes `text` into `out` (a text or a secret text); false for a
// "%" that starts no escape.
template <class TText>
bool PercentDecode(std::string_view text, TText& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

struct THostPort {
    std::string Host;
    std::optional<std::uint16_t> Port;  // unset when the authority names none
};

// Splits "host[:port]" or "[v6]:port"; an error text when it is neither.
std::optional<THostPort> ReadHostPort(std::string_view authority, std::string& error) {
    THostPort out;
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "the IPv6 address has no closing \"]\"";
            return std::nullopt;
        }
        const std::string_view inside = authority.substr(1, close - 1);
        if (!ParseIPv6Literal(inside)) {
            error = "the address in brackets is no IPv6 address";
            return std::nullopt;
        }
        out.Host.push_back('[');
        out.Host.append(inside);
        out.Host.push_back(']');
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "only a port may follow the IPv6 address";
                return std::nullopt;
            }
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
            error = "an IPv6 address must be written in brackets (\"[::1]:3128\")";
            return std::nullopt;
        }
        const std::string_view host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (host.empty()) {
            error = "the host is empty";
            return std::nullopt;
        }
        for (char c : host) {
            if (!IsHostNameChar(c)) {
                error = "the host holds a character that no host name has (an IPv6 address goes in brackets)";
                return std::nullopt;
            }
        }
        out.Host = std::string(host);
    }
    if (hasPort) {
        out.Port = ReadDecimalPort(portText);
        if (!out.Port) {
            error = "the port is no number from 1 to 65535";
            return std::nullopt;
        }
    }
    return out;
}

bool HasControl(std::string_view text) {
    for (char c : text) {
        if (IsControl(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

// The authority of a URL that starts at `from`: up to the first "/", "?" or
// "#"; its user information ends at the last "@" in it.
struct TAuthority {
    std::size_t Begin = 0, End = 0;  // the whole authority
    std::optional<std::size_t> At;   // the "@" that ends the user information
};

TAuthority FindAuthority(std::string_view text, std::size_t from) {
    TAuthority a;
    a.Begin = from;
    const std::size_t end = text.find_first_of("/?#", from);
    a.End = end == std::string_view::npos ? text.size() : end;
    const std::size_t at = text.substr(a.Begin, a.End - a.Begin).rfind('@');
    if (at != std::string_view::npos) a.At = a.Begin + at;
    return a;
}

}  // namespace

TProxyUrlParse ParseProxyUrl(std::string_view text, TProxyUrlForm form) {
    TProxyUrlParse result;
    auto fail = [&result](std::string why) {
        result.Error = std::move(why);
        return result;
    };
    if (text.empty()) return fail("the proxy URL is empty");
    if (HasControl(text)) return fail("the proxy URL holds a control character");

    TProxyUrl url;
    std::size_t rest = 0;
    const std::size_t sep = text.find("://");
    if (sep != std::string_view::npos && text.substr(0, sep).find_first_of("/?#@") == std::string_view::npos) {
        const std::string scheme = AsciiLower(text.substr(0, sep));
        if (scheme == "http") {
            url.Scheme = TProxyScheme::Http;
        } else if (scheme == "socks4") {
            url.Scheme = TProxyScheme::Socks4;
        } else if (scheme == "socks5") {
            url.Scheme = TProxyScheme::Socks5;
        } else if (scheme == "socks5h") {
            url.Scheme = TProxyScheme::Socks5h;
        } else {
            std::string shown = scheme.size() <= 16 ? scheme : scheme.substr(0, 16) + "...";
            return fail("the proxy scheme \"" + shown + "\" is not one of http, socks4, socks5, socks5h");
        }
        rest = sep + 3;
    } else if (form == TProxyUrlForm::Option) {
        return fail("the proxy URL names no scheme (http://, socks4://, socks5:// or socks5h://)");
    }

    const TAuthority authority = FindAuthority(text, rest);
    const std::string_view after = text.substr(authority.End);
    if (!after.empty() && !(form == TProxyUrlForm::Environment && after == "/")) {
        return fail("the proxy URL has a path, query or fragment after host and port");
    }
    std::size_t hostBegin = authority.Begin;
    if (authority.At) {
        const std::string_view info = text.substr(authority.Begin, *authority.At - authority.Begin);
        const std::size_t colon = info.find(':');
        url.HasUser = true;
        if (!PercentDecode(info.substr(0, colon), url.User)) {
            return fail("the user name holds a \"%\" that starts no escape (\"%\" and two hex digits)");
        }
        if (colon != std::string_view::npos) {
            url.HasPassword = true;
            if (!PercentDecode(info.substr(colon + 1), url.Password)) {
                return fail("the password holds a \"%\" that starts no escape (\"%\" and two hex digits)");
            }
        }
        hostBegin = *authority.At + 1;
    }
    if (url.Scheme == TProxyScheme::Socks4 && url.HasPassword) {
        return fail("a SOCKS 4 proxy takes a user id but no password");
    }
    std::string error;
    const std::optional<THostPort> hostPort =
        ReadHostPort(text.substr(hostBegin, authority.End - hostBegin), error);
    if (!hostPort) return fail("the proxy URL is not valid: " + error);
    url.Host = hostPort->Host;
    url.Port = hostPort->Port.value_or(url.Scheme == TProxyScheme::Http ? 80 : 1080);
    result.Url = std::move(url);
    return result;
}

std::string ProxyUrlShown(const TProxyUrl& url) {
    return ProxyUrlShown(ProxySchemeName(url.Scheme), url.Host, std::to_string(url.Port),
                         url.HasUser ? std::optional<std::string>(url.User) : std::nullopt);
}

TProxyInfor ProxyInforFromUrl(const TProxyUrl& url, std::string_view passwordIfNone) {
    char mode = '0';
    switch (url.Scheme) {
        case TProxyScheme::Http: mode = '0'; break;
        case TProxyScheme::Socks4: mode = '1'; break;
        case TProxyScheme::Socks5:
        case TProxyScheme::Socks5h: mode = '2'; break;
    }
    TProxyInfor infor;
    infor.ProxyEnable.assign(1, '1');
    infor.ProxyMode.assign(1, mode);
    infor.ProxyServer = url.Host;
    infor.ProxyPort = std::to_string(url.Port);
    infor.ProxyAuthor.assign(1, url.HasUser ? '1' : '0');
    if (url.HasUser) {
        infor.ProxyUser = url.User;
        if (url.Scheme != TProxyScheme::Socks4) {
            infor.ProxyPassword.assign(url.HasPassword ? url.Password.view() : passwordIfNone);
        }
    }
    return infor;
}

std::optional<std::pair<std::size_t, std::size_t>> UrlPasswordSpan(std::string_view text) {
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const TAuthority authority = FindAuthority(text, sep + 3);
    if (!authority.At) return std::nullopt;
    const std::size_t colon = text.substr(authority.Begin, *authority.At - authority.Begin).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::make_pair(authority.Begin + colon + 1, *authority.At);
}

std::string MaskUrlPasswords(std::string text) {
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t sep = text.find("://", from);
        if (sep == std::string::npos) break;
        // The URL's text: from the scheme's start to the next blank or quote.
        std::size_t begin = sep;
        while (begin > from && text[begin - 1] != ' ' && text[begin - 1] != '"' && text[begin - 1] != '\'' &&
               text[begin - 1] != '=' && text[begin - 1] != '\n')
            --begin;
        std::size_t end = text.find_first_of(" \"'\n", sep);
        if (end == std::string::npos) end = text.size();
        const std::string_view url = std::string_view(text).substr(begin, end - begin);
        if (const auto span = UrlPasswordSpan(url)) {
            const std::size_t first = begin + span->first, last = begin + span->second;
            text.replace(first, last - first, 1, '*');
            end = end - (last - first) + 1;
        }
        from = end;
    }
    return text;
}

TServerUrlParse ParseServerUrl(std::string_view text) {
    TServerUrlParse result;
    auto fail = [&result](std::string why) {
        result.Error = std::move(why);
        return result;
    };
    if (HasControl(text)) return fail("the server URL holds a control character");
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || !AsciiEqualsNoCase(text.substr(0, sep), "http")) {
        return fail("the server URL must start with http://");
    }
    const TAuthority authority = FindAuthority(text, sep + 3);
    if (authority.At) return fail("the server URL may not carry a user name or password");
    std::string error;
    const std::optional<THostPort> hostPort =
        ReadHostPort(text.substr(authority.Begin, authority.End - authority.Begin), error);
    if (!hostPort) return fail("the server URL is not valid: " + error);
    std::string_view path = text.substr(authority.End);
    if (path.find('#') != std::string_view::npos) return fail("the server URL may not have a fragment (\"#\")");
    if (path.find(' ') != std::string_view::npos) return fail("the server URL may not hold a space");
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    TCommuniServer server;
    server.Address = hostPort->Host;
    server.Port = hostPort->Port.value_or(80);
    server.Action = std::string(path);
    result.Server = std::move(server);
    return result;
}

}  // namespace upcheck
