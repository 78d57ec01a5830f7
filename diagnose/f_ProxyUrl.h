// Proxy and server URLs as the upcheck command and the environment give
// them: taken apart into the settings a test runs with, and shown again
// without their password.
//
// Nothing here ever puts a password into a text it returns, except the
// Password field itself: error texts never quote the user information of a
// URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/f_CommunicationConfig.h"
#include "config/f_ProxyInfor.h"
#include "base/f_SecretText.h"
#include "protocol/f_ProxyScheme.h"

namespace upcheck {

struct TProxyUrl {
    TProxyScheme Scheme = TProxyScheme::Http;
    std::string Host;  // a name, an IPv4 literal, or an IPv6 literal in brackets ("[::1]")
    std::uint16_t Port = 80;
    bool HasUser = false;
    std::string User;  // percent-decoded, as it stands
    bool HasPassword = false;
    TSecretText Password;  // percent-decoded, as it stands; never shown
};

// Where a proxy URL comes from, which decides how strictly it is read.
enum class TProxyUrlForm : std::uint8_t {
    Option,       // --proxy: the scheme is required; no path
    Environment,  // http_proxy and the like: without a scheme it is http; a lone "/" after the port is allowed
};

struct TProxyUrlParse {
    std::optional<TProxyUrl> Url;
    std::string Error;  // why the text is no proxy URL, in English; empty on success
};

// Reads `[scheme://][user[:password]@]host[:port][/]`: schemes http (port 80
// by default), socks4, socks5 and socks5h (port 1080 by default), in any
// letter case; user and password percent-decoded (an escape must be "%" and
// two hex digits); the host a name of letters, digits, "-", "." and "_", or
// an IP literal (IPv6 in brackets). A path, a query, a fragment, a password
// with socks4, or anything else is refused with a reason that never quotes
// the user or the password.
TProxyUrlParse ParseProxyUrl(std::string_view text, TProxyUrlForm form = TProxyUrlForm::Option);

// The proxy as a URL without its password: "http://alice@127.0.0.1:3128",
// "socks5h://[::1]:1080" (the user percent-encoded again).
std::string ProxyUrlShown(const TProxyUrl& url);
// The proxy settings a test runs with for `url`: enabled, the mode of the
// scheme (socks5 and socks5h alike are mode 2), host, port, a login when the
// URL names a user (then the password of the URL, or `passwordIfNone` when
// the URL gives none), used as they stand (no stored-password marker).
TProxyInfor ProxyInforFromUrl(const TProxyUrl& url, std::string_view passwordIfNone = {});

// The span [first, last) of the password in a text that holds a URL with
// user information ("scheme://user:password@..."), so that a caller can blank
// it; std::nullopt when there is none (no "://", no "@" in the authority, or
// no ":" in the user information).
std::optional<std::pair<std::size_t, std::size_t>> UrlPasswordSpan(std::string_view text);

// `text` with the password of every URL in it (as UrlPasswordSpan finds
// them, anywhere in the text) replaced by "*", for a message that quotes a
// command line.
std::string MaskUrlPasswords(std::string text);

struct TServerUrlParse {
    std::optional<TCommuniServer> Server;
    std::string Error;  // why the text is no server URL, in English; empty on success
};

// Reads `http://host[:port][/path]` (port 80 by default) into a server
// record: Address the host (an IPv6 literal keeps its brackets), Port, and
// Action the path (and query) without its leading "/". Another scheme, user
// information, a fragment, a bad port, an empty host or a control character
// is refused.
TServerUrlParse ParseServerUrl(std::string_view text);

}  // namespace upcheck
