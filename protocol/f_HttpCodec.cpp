/*
 * Builds the HTTP text a probe sends and interprets the text it gets back, working on bytes in
 * memory without touching a connection. An address becomes a URL, the URL a TProbeTarget, and the
 * target a HEAD request with or without a proxy login. On the way back ParseReplyHead reads the
 * bytes gathered so far from their start, keeping no state between calls, and ApplyReplyRule turns
 * a complete head into a status, a cause and a judgement of who answered. SettleByDirectReply can
 * revise that judgement, so both of its outcomes must be filled first.
 */
#include "protocol/f_HttpCodec.h"
#include "base/f_AsciiText.h"

#include <utility>

#ifndef UPCHECK_VERSION
// Must be a string literal: the User-Agent lines join it to their neighbours by literal
// concatenation.
#define UPCHECK_VERSION "0"
#endif

namespace upcheck {

namespace {

// Taking unsigned char keeps bytes from 0x80 up out of the control range; as a signed char they
// would compare below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved, sub-delims, ":" "@" (pchar) and "/" "?" (path and query).
bool IsTargetChar(char c) {
    // "%" is left out on purpose, since PercentEncodeTarget decides on it by what follows. A
    // blank, "#" and bytes above ASCII are refused here and so get encoded.
    if (IsAlpha(c) || IsDigit(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
        case ':': case '@': case '/': case '?':
            return true;
        default:
            return false;
    }
}

// Empty text means the default port 80; otherwise decimal digits only,
// 1..65535 (leading zeros allowed, as in a URL).
std::optional<std::uint16_t> ReadUrlPort(std::string_view text) {
    if (text.empty()) return 80;
    unsigned long value = 0;
    for (char c : text) {
        if (!IsDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so value is at most 65535 before the multiplication and a
        // long run of digits cannot overflow it.
        if (value > 65535) return std::nullopt;
    }
    // Catches "0" and "000", which pass the digit loop.
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Returns a part of the same text, without a copy; a text of nothing but blanks comes out empty.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "HTTP/" DIGIT "." DIGIT SP 3DIGIT [SP reason]; the status or -1.
int ReadStatusLine(std::string_view line) {
    // The size test comes first because the others index up to 11; 12 is the length of "HTTP/1.1
    // 200". The name is matched in capitals, while any two version digits pass.
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !IsDigit(line[5]) || line[6] != '.' ||
        !IsDigit(line[7]) || line[8] != ' ')
        return -1;
    if (!IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11])) return -1;
    // Without this a line starting "HTTP/1.1 2000" would be read as status 200.
    if (line.size() > 12 && line[12] != ' ') return -1;
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return status < 100 ? -1 : status;
}

// The headers whose facts are kept, as they are usually spelled.
constexpr const char* kKeptHeaders[] = {"Server",           "Via",           "Location",    "Proxy-Authenticate",
                                        "WWW-Authenticate", "X-Squid-Error", "Content-Type"};

// Makes a bounded copy, so the facts do not depend on the reply buffer and a huge header cannot
// swell them.
std::string Cut(std::string_view text) { return std::string(text.substr(0, kMaxReplyFactBytes)); }

// Keeps `value` under the kept header `name` matches, up to the bound of copies.
void KeepHeader(TReplyFacts& facts, std::string_view name, std::string_view value) {
    for (const char* kept : kKeptHeaders) {
        if (!AsciiEqualsNoCase(name, kept)) continue;
        std::size_t copies = 0;
        for (const TReplyHeader& header : facts.Headers) {
            // A plain comparison is enough, because headers are stored under the spelling in
            // kKeptHeaders and not as they arrived. Once the bound is reached, further copies are
            // dropped and the first ones stay.
            if (header.Name == kept) ++copies;
        }
        if (copies < kMaxRepeatedReplyHeader) facts.Headers.push_back(TReplyHeader{kept, Cut(value)});
        return;
    }
}

// The realm="..." (or realm=token) of a challenge; empty when it names none.
std::string_view ChallengeRealm(std::string_view challenge) {
    for (std::size_t at = 0; at + 6 <= challenge.size(); ++at) {
        if (!AsciiEqualsNoCase(challenge.substr(at, 6), "realm=")) continue;
        // The match must start a parameter: "realm=" inside a longer name such as "xrealm=" is
        // passed over.
        if (at > 0 && challenge[at - 1] != ' ' && challenge[at - 1] != ',' && challenge[at - 1] != '\t') continue;
        std::string_view rest = challenge.substr(at + 6);
        if (!rest.empty() && rest.front() == '"') {
            rest.remove_prefix(1);
            // A missing closing quote makes find return npos, and the rest of the text is then the
            // realm.
            return rest.substr(0, rest.find('"'));
        }
        return rest.substr(0, rest.find_first_of(" ,\t"));
    }
    return {};
}

void SetAnswer(TProbeOutcome& outcome, TAnswerer who, TAnswerEvidence evidence) {
    outcome.AnsweredBy = who;
    outcome.Evidence = evidence;
}

// Could `partial` (a first line without its end yet) still become a status line?
bool MayBecomeStatusLine(std::string_view partial) {
    // Compares as many bytes as both have: "HT" and "HTTP/1.1 2" may still grow into a status
    // line, "SSH-" cannot, and an empty text may.
    static constexpr std::string_view kPrefix = "HTTP/";
    const std::size_t n = partial.size() < kPrefix.size() ? partial.size() : kPrefix.size();
    return partial.substr(0, n) == kPrefix.substr(0, n);
}

}  // namespace

std::optional<std::string> BuildProbeUrl(std::string_view address, std::string_view portText,
                                         std::string_view action) {
    std::string host = AsciiLower(address);
    static constexpr std::string_view kScheme = "http://";
    // Whatever stands before the scheme is erased together with it.
    if (const std::size_t at = host.find(kScheme); at != std::string::npos) host.erase(0, at + kScheme.size());
    if (!host.empty() && host.back() == '/') host.pop_back();
    if (host.empty()) return std::nullopt;
    std::string url;
    url.reserve(kScheme.size() + host.size() + 1 + portText.size() + 1 + action.size());
    url.append(kScheme).append(host).append(":").append(portText);
    if (!action.empty()) url.append("/").append(action);
    return url;
}

std::optional<TProbeTarget> ParseProbeUrl(std::string_view url) {
    // Host and path later go into request lines, where a CR or LF would end the line early, so
    // control bytes are refused before anything is split.
    for (char c : url) {
        if (IsControl(static_cast<unsigned char>(c))) return std::nullopt;
    }
    static constexpr std::string_view kScheme = "http://";
    // The scheme is matched in lower case, as BuildProbeUrl writes it.
    if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    const std::string_view rest = url.substr(kScheme.size());
    // The first "/", "?" or "#" (one pass; find_first_of looks each byte up
    // in the set with a call of its own).
    std::size_t authorityEnd = std::string_view::npos;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '/' || rest[i] == '?' || rest[i] == '#') {
            authorityEnd = i;
            break;
        }
    }
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view pathPart = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    // A blank in the authority makes the URL unusable, while one in the path is percent-encoded
    // below.
    if (authority.find(' ') != std::string_view::npos) return std::nullopt;

    std::string_view host, portText;
    // Inside brackets the colons belong to an IPv6 address, so the port is looked for after the
    // "]", where nothing but ":" may follow.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        // Without a colon rfind gives npos: the host is then the whole authority and the port text
        // stays empty.
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    const auto port = ReadUrlPort(portText);
    if (!port) return std::nullopt;

    TProbeTarget target;
    target.Host = std::string(host);
    target.Port = *port;
    // Host keeps the bare address and HostHeader puts the brackets back: "[::1]:8080" gives Host
    // "::1" and HostHeader "[::1]:8080". Port 80 is left out of the header.
    if (host.find(':') != std::string_view::npos) {
        target.HostHeader.append("[").append(host).append("]");
    } else {
        target.HostHeader.assign(host);
    }
    if (target.Port != 80) target.HostHeader.append(":").append(std::to_string(target.Port));
    // The request target has to begin with "/": an empty path becomes "/" and "?q=1" becomes
    // "/?q=1".
    if (pathPart.empty() || pathPart.front() != '/') target.Path.push_back('/');
    target.Path.append(PercentEncodeTarget(pathPart));
    return target;
}

std::string PercentEncodeTarget(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        // A "%" followed by two hex digits is taken as an existing escape and kept, so nothing is
        // encoded twice; any other "%" becomes "%25". "a b%20%zz" gives "a%20b%20%25zz".
        if (IsTargetChar(c) || (c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2]))) {
            out.push_back(c);
        } else {
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

TSecretText Base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    TSecretText out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit digits: "Man" gives "TWFu".
        // The casts stop a negative char from setting the higher bits.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t left = bytes.size() - i;
    // One or two bytes remain, and the missing ones count as zero bits: "Ma" gives "TWE=" and "M"
    // gives "TQ==".
    if (left > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(left == 2 ? kAlphabet[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text, std::size_t maxBytes) {
    // At most two "=" count as padding. A third stays among the digits and is refused in the loop.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::string_view digits = text.substr(0, text.size() - padding);
    // One digit over a multiple of four encodes no byte; padding belongs
    // only to a text whose length is a multiple of four.
    if (digits.size() % 4 == 1) return std::nullopt;
    // Padding is optional, but where present it must complete the last group: "TWE=" has 3 digits
    // and 1 pad, and "TWE" decodes as well.
    if (padding > 0 && (text.size() % 4 != 0 || (digits.size() % 4) + padding != 4)) return std::nullopt;
    // A last group of 2 digits holds one byte and one of 3 holds two. Knowing the size here lets
    // an oversized text be refused before any memory is reserved.
    const std::size_t bytes = digits.size() / 4 * 3 + (digits.size() % 4 == 0 ? 0 : digits.size() % 4 - 1);
    if (bytes > maxBytes) return std::nullopt;

    std::string out;
    out.reserve(bytes);
    unsigned value = 0;
    int bits = 0;
    for (const char c : digits) {
        unsigned digit;
        if (c >= 'A' && c <= 'Z') {
            digit = static_cast<unsigned>(c - 'A');
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<unsigned>(c - 'a' + 26);
        } else if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0' + 52);
        } else if (c == '+') {
            digit = 62;
        } else if (c == '/') {
            digit = 63;
        } else {
            return std::nullopt;  // "=" inside, a blank, a byte outside the alphabet
        }
        // At most 6 bits wait from earlier digits, so 24 bits are ample, and the mask keeps value
        // from growing with the length of the text.
        value = (value << 6 | digit) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(value >> bits & 0xFF));
        }
    }
    return out;
}

TSecretText BuildHeadRequest(const TProbeTarget& target, bool absoluteForm, bool proxyLogin, std::string_view user,
                             std::string_view password) {
    TSecretText out;
    // The Base64 length of "user:password" plus room for the header's name and line end. With the
    // reserve below it keeps the request from being moved while the login is in it.
    const std::size_t credentials = proxyLogin ? (user.size() + 1 + password.size() + 2) / 3 * 4 + 32 : 0;
    // The host counts twice because the absolute form names it in the request line besides the
    // Host line.
    out.reserve(160 + target.HostHeader.size() * 2 + target.Path.size() + credentials);
    out.append("HEAD ").append(absoluteForm ? target.AbsoluteTarget() : target.Path).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(target.HostHeader).append("\r\n");
    out.append("User-Agent: upcheck/" UPCHECK_VERSION "\r\n");
    out.append("Accept: */*\r\n");
    // The flag alone decides: with an empty user and password the header still goes out, carrying
    // the encoding of ":".
    if (proxyLogin) {
        TSecretText credentials;
        credentials.reserve(user.size() + 1 + password.size());
        credentials.append(user).append(":").append(password);
        out.append("Proxy-Authorization: Basic ").append(Base64Encode(credentials)).append("\r\n");
    }
    // This request expects no successor on its connection; the empty line ends the head.
    out.append("Connection: close\r\n\r\n");
    return out;
}

TSecretText BasicAuthorization(std::string_view user, std::string_view password) {
    // Gives the header's value without its name, ready to be passed to BuildLoginRoundRequest:
    // user "a" and password "b" make "Basic YTpi".
    TSecretText credentials;
    credentials.reserve(user.size() + 1 + password.size());
    credentials.append(user).append(":").append(password);
    TSecretText out;
    out.reserve(6 + (credentials.size() + 2) / 3 * 4);
    out.append("Basic ").append(Base64Encode(credentials));
    return out;
}

TSecretText BuildLoginRoundRequest(const TProbeTarget& target, std::string_view proxyAuthorization, bool keepAlive) {
    TSecretText out;
    out.reserve(200 + target.HostHeader.size() * 2 + target.Path.size() + proxyAuthorization.size());
    // The target is in absolute form without a choice, since these rounds go to an HTTP proxy.
    out.append("HEAD ").append(target.AbsoluteTarget()).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(target.HostHeader).append("\r\n");
    out.append("User-Agent: upcheck/" UPCHECK_VERSION "\r\n");
    out.append("Accept: */*\r\n");
    // The value must already begin with its scheme name; an empty one means a round without a
    // login, and the line is left out.
    if (!proxyAuthorization.empty()) out.append("Proxy-Authorization: ").append(proxyAuthorization).append("\r\n");
    if (keepAlive) {
        out.append("Proxy-Connection: keep-alive\r\n\r\n");
    } else {
        out.append("Connection: close\r\n\r\n");
    }
    return out;
}

TReplyHead ParseReplyHead(std::string_view bytes) {
    // Taken from the full input, before the cut below: it tells a head that needs more bytes from
    // one that has used up its allowance.
    const bool capped = bytes.size() >= kMaxReplyHead;
    const std::string_view view = bytes.substr(0, kMaxReplyHead);
    TReplyHead head;
    std::size_t pos = 0;
    for (;;) {
        // One head: status line, header lines, blank line.
        std::size_t lineStart = pos;
        // These are set up anew for each head, so a Location or a kept header of an interim reply
        // does not leak into the final one.
        bool first = true;
        int status = -1;
        bool location = false;
        TReplyFacts facts;
        for (;;) {
            const std::size_t nl = view.find('\n', lineStart);
            if (nl == std::string_view::npos) {
                // A first line that cannot become a status line is refused at once, so the caller
                // need not wait for a newline that a non-HTTP peer may not send.
                if (first && !MayBecomeStatusLine(view.substr(lineStart))) {
                    head.State = THeadState::Malformed;
                } else {
                    head.State = capped ? THeadState::TooLarge : THeadState::Incomplete;
                }
                return head;
            }
            std::string_view line = view.substr(lineStart, nl - lineStart);
            // A line may end in CR LF or in LF alone.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lineStart = nl + 1;
            if (first) {
                status = ReadStatusLine(line);
                if (status < 0) {
                    head.State = THeadState::Malformed;
                    return head;
                }
                first = false;
                facts.StatusLine = Cut(line);
                continue;
            }
            if (line.empty()) break;  // end of this head
            // The continuation is skipped and not joined, so a folded header keeps the value of
            // its first line.
            if (line.front() == ' ' || line.front() == '\t') continue;  // folded continuation
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;  // not a header; ignored
            const std::string_view name = TrimBlanks(line.substr(0, colon));
            const std::string_view value = TrimBlanks(line.substr(colon + 1));
            // An empty Location names no target and does not count as a redirect.
            if (AsciiEqualsNoCase(name, "location") && !value.empty()) location = true;
            KeepHeader(facts, name, value);
        }
        if (status >= 100 && status <= 199) {
            head.Interim = status;
            // After "HTTP/1.1 100 Continue" and its blank line pos is 25, and parsing starts over
            // there. Interim stays set even if the final head is still incomplete.
            pos = lineStart;  // an interim reply; the final one follows
            continue;
        }
        head.State = THeadState::Complete;
        head.Status = status;
        head.HasLocation = location;
        // Counted from the start of the input, interim heads included, so bytes beyond Length came
        // after the final head.
        head.Length = lineStart;
        head.Facts = std::move(facts);
        return head;
    }
}

void ApplyReplyRule(const TReplyHead& head, bool throughHttpProxy, TProbeOutcome& outcome) {
    outcome.Status = head.Status;
    outcome.HasLocation = head.HasLocation;
    outcome.Reply = head.Facts;
    if (IsSuccessReply(head)) {
        outcome.Cause = TProbeCause::Ok;
        // A success through a proxy carries no evidence of who produced it, so the answerer stays
        // None; on a direct route it can be no one but the server.
        SetAnswer(outcome, throughHttpProxy ? TAnswerer::None : TAnswerer::Server,
                  throughHttpProxy ? TAnswerEvidence::None : TAnswerEvidence::Direct);
        return;
    }
    outcome.Cause = TProbeCause::HttpStatus;
    if (!throughHttpProxy) {
        SetAnswer(outcome, TAnswerer::Server, TAnswerEvidence::Direct);
        return;
    }
    const TReplyFacts& facts = head.Facts;
    TAnswerEvidence proxyEvidence = TAnswerEvidence::None;
    // The signs are tried in a fixed order and the first one wins: a 407 with X-Squid-Error counts
    // as ProxyErrorHeader, whether or not it has a challenge.
    if (facts.Find("X-Squid-Error") != nullptr) {
        proxyEvidence = TAnswerEvidence::ProxyErrorHeader;
    } else if (head.Status == 407) {
        if (facts.Find("Proxy-Authenticate") == nullptr) {
            // Relayed: the server's own 407.
            SetAnswer(outcome, TAnswerer::Server, TAnswerEvidence::ChallengeMissing);
            return;
        }
        proxyEvidence = TAnswerEvidence::ProxyChallenge;
    } else {
        const std::string* server = facts.Find("Server");
        const std::string* challenge = facts.Find("WWW-Authenticate");
        // The realm is consulted for a 401 alone, where a proxy may name itself in the challenge
        // and not in Server.
        if ((server != nullptr && NamesProxyProgram(*server)) ||
            (head.Status == 401 && challenge != nullptr && NamesProxyProgram(ChallengeRealm(*challenge))))
            proxyEvidence = TAnswerEvidence::ProxySoftware;
    }
    // With no sign of the proxy the cause stays HttpStatus and the answerer is open, which
    // SettleByDirectReply may resolve later.
    if (proxyEvidence == TAnswerEvidence::None) {
        SetAnswer(outcome, TAnswerer::Unknown, TAnswerEvidence::None);
        return;
    }
    outcome.Cause = ProxyReplyCause(head.Status);
    // AuthUnanswerable is read here and not set, so the caller must have settled it before
    // applying the rule.
    if (head.Status == 407 && outcome.AuthUnanswerable)
        outcome.Cause = TProbeCause::ProxyAuthUnsupported;
    outcome.AtProxy = true;
    SetAnswer(outcome, TAnswerer::Proxy, proxyEvidence);
}

TProbeCause ProxyReplyCause(int status) {
    // The login statuses are tested first; then 502 gives ProxyUpstreamFailed, and whatever is
    // left, such as 403, gives ProxyDenied.
    if (status == 401 || status == 407) return TProbeCause::ProxyAuthFailed;
    if (status >= 500) return TProbeCause::ProxyUpstreamFailed;
    return TProbeCause::ProxyDenied;
}

bool NamesProxyProgram(std::string_view text) {
    text = TrimBlanks(text);
    // Cuts out the first word, so "squid/5.7" is compared as "squid". The whole word must match:
    // "squidlike" does not, nor does a program named later in the text.
    std::size_t end = 0;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\t') ++end;
    const std::string_view word = text.substr(0, end);
    for (const char* program : {"squid", "tinyproxy", "privoxy", "polipo", "3proxy"}) {
        if (AsciiEqualsNoCase(word, program)) return true;
    }
    return false;
}

bool LooksLikeSocksReply(std::string_view bytes) {
    if (bytes.size() < 2) return false;
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    // 0x05 is the version byte that opens a SOCKS 5 reply. A SOCKS 4 reply opens with 0 and a code
    // from 90 to 93, so there the second byte is needed as well.
    if (first == 0x05) return true;
    return first == 0x00 && second >= 0x5A && second <= 0x5D;
}

void SettleByDirectReply(TProbeOutcome& throughProxy, const TProbeOutcome& direct) {
    // There is nothing to settle without an HTTP reply through the proxy, or when that reply was a
    // success. The check also guards the dereferences of Reply below.
    if (!throughProxy.Reply || throughProxy.Status == 0 || throughProxy.Cause == TProbeCause::Ok) return;
    // A proxy program's name or error header may be the server's own (a
    // cache in front of it); a proxy's challenge or SOCKS bytes never are.
    const bool open = throughProxy.AnsweredBy == TAnswerer::Unknown ||
                      (throughProxy.AnsweredBy == TAnswerer::Proxy &&
                       (throughProxy.Evidence == TAnswerEvidence::ProxySoftware ||
                        throughProxy.Evidence == TAnswerEvidence::ProxyErrorHeader));
    // Without a direct reply to compare with, the earlier judgement stands.
    if (!open || !direct.Reply || direct.Status == 0) return;
    const auto same = [&](const char* name) {
        const std::string* a = throughProxy.Reply->Find(name);
        const std::string* b = direct.Reply->Find(name);
        // A header missing on both sides counts as equal; one present on a single side is a
        // difference.
        return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
    };
    // The same status and the same telling headers on both routes mean the proxy merely relayed
    // the server's reply, so the blame moves off the proxy.
    if (direct.Status == throughProxy.Status && same("Server") && same("X-Squid-Error")) {
        throughProxy.Cause = TProbeCause::HttpStatus;
        throughProxy.AtProxy = false;
        SetAnswer(throughProxy, TAnswerer::Server, TAnswerEvidence::DirectRoute);
        return;
    }
    // The routes disagree, so the reply is put down to the proxy: a 403 through it against a 200
    // direct becomes ProxyDenied.
    throughProxy.Cause = ProxyReplyCause(throughProxy.Status);
    // The proxy's 407 to a probe that could send none of its logins stays
    // an unsupported login, as ReadReplyCause made it.
    if (throughProxy.Status == 407 && throughProxy.AuthUnanswerable) throughProxy.Cause = TProbeCause::ProxyAuthUnsupported;
    throughProxy.AtProxy = true;
    // An answer already ascribed to the proxy keeps its more specific evidence.
    if (throughProxy.AnsweredBy == TAnswerer::Unknown) SetAnswer(throughProxy, TAnswerer::Proxy, TAnswerEvidence::DirectRoute);
}

}  // namespace upcheck
