// The system's proxy as the user's Internet settings give it: the static
// proxy list taken apart, the entry a plain HTTP request takes, the bypass
// list, and the route that SystemProxyFromInternetSettings forms from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnose/f_InternetProxy.h"

using namespace upcheck;

namespace {

std::string Joined(const std::vector<TInternetProxyEntry>& entries) {
    std::string out;
    for (const TInternetProxyEntry& e : entries) out += "[" + e.Scheme + "|" + e.Address + "]";
    return out;
}

TInternetSettings Settings(std::string proxy, std::string bypass = "") {
    TInternetSettings s;
    s.Proxy = std::move(proxy);
    s.Bypass = std::move(bypass);
    return s;
}

}  // namespace

TEST(InternetProxy, TheProxyListSplitsIntoEntriesAndHttpTakesItsOwn) {
    struct TCase {
        const char* List;
        const char* Entries;  // as Joined shows them
        const char* ForHttp;  // the address HttpProxyEntry picks; nullptr: none (direct)
    } cases[] = {
        {"", "", nullptr},
        {"   ;; ; ", "", nullptr},
        {"a:1", "[|a:1]", "a:1"},
        {"http=a:1;https=b:2", "[http|a:1][https|b:2]", "a:1"},
        {"https=b:2;HTTP=a:1", "[https|b:2][http|a:1]", "a:1"},  // scheme in any case, the http entry wherever it is
        {"socks=c:3", "[socks|c:3]", "c:3"},
        {"https=b:2;socks=c:3", "[https|b:2][socks|c:3]", "c:3"},
        {"http=a:1;socks=c:3", "[http|a:1][socks|c:3]", "a:1"},
        {"socks=c:3;d:4", "[socks|c:3][|d:4]", "d:4"},  // one proxy for every protocol before socks=
        {"d:4;http=a:1", "[|d:4][http|a:1]", "a:1"},  // HTTP's own entry before the one for every protocol
        {"https=b:2", "[https|b:2]", nullptr},             // nothing for plain HTTP: direct
        {"ftp=f:21 https=b:2", "[ftp|f:21][https|b:2]", nullptr},  // blanks part entries too
        {" http=a:1 ;\thttps=b:2\r\n", "[http|a:1][https|b:2]", "a:1"},
        {"http=;a:1", "[|a:1]", "a:1"},                    // an empty address drops its entry
        {"http=a:1;http=e:5", "[http|a:1][http|e:5]", "a:1"},  // the first one counts
        {"http://a:1", "[|http://a:1]", "http://a:1"},
        {"[::1]:8080", "[|[::1]:8080]", "[::1]:8080"},
        {"=a:1", "[|a:1]", "a:1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.List);
        const std::vector<TInternetProxyEntry> entries = SplitInternetProxyList(c.List);
        EXPECT_EQ(Joined(entries), c.Entries);
        const TInternetProxyEntry* chosen = HttpProxyEntry(entries);
        if (c.ForHttp == nullptr) {
            EXPECT_EQ(chosen, nullptr);
        } else {
            ASSERT_NE(chosen, nullptr);
            EXPECT_EQ(chosen->Address, c.ForHttp);
        }
    }
}

TEST(InternetProxy, TheBypassListNamesLocalNamesAndPatterns) {
    struct TCase {
        const char* List;
        const char* Host;
        bool Names;
    } cases[] = {
        {"", "intranet", false},
        {"<local>", "intranet", true},
        {"<LOCAL>", "intranet", true},
        {"<local>", "update.invalid", false},
        {"<local>", "127.0.0.1", false},  // an address is no name, dots or not
        {"<local>", "::1", false},
        {"<local>", "[::1]", false},
        {"update.invalid", "UPDATE.Invalid", true},
        {"update.invalid", "a.update.invalid", false},  // no pattern: the host itself only
        {"*.corp.invalid", "update.corp.invalid", true},
        {"*.corp.invalid", "a.b.corp.invalid", true},
        {"*.corp.invalid", "corp.invalid", false},
        {"*.corp.invalid", "updatecorp.invalid", false},
        {"*corp.invalid", "updatecorp.invalid", true},
        {"10.1.*", "10.1.2.3", true},
        {"10.1.*", "10.10.2.3", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"*", "anything.invalid", true},
        {"up*.inv*d", "update.invalid", true},
        {"up*.inv*d", "update.invalid.x", false},
        {"a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // no blow-up on a failing pattern
        {"[::1]", "::1", true},
        {"::1", "[::1]", true},
        {"http://update.invalid", "update.invalid", true},
        {"https://update.invalid", "update.invalid", false},  // names HTTPS requests only
        {"other.invalid; <local> ;*.corp.invalid", "update.corp.invalid", true},
        {"other.invalid <local>", "intranet", true},  // blanks part entries too
        {";;", "update.invalid", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.List) + " / " + c.Host);
        EXPECT_EQ(InternetBypassNames(c.List, c.Host), c.Names);
    }
}

TEST(InternetProxy, TheSettingsGiveTheRouteForTheHost) {
    using K = TSystemProxy::TKind;
    struct TCase {
        const char* Name;
        TInternetSettings Settings;
        const char* Host;
        K Kind;
        const char* Shown;  // the proxy as shown, for kind Proxy; a part of Error for kind Invalid
        bool Socks4 = false;
    } cases[] = {
        {"no proxy", Settings(""), "update.invalid", K::None, ""},
        {"host:port", Settings("127.0.0.1:3128"), "update.invalid", K::Proxy, "http://127.0.0.1:3128"},
        {"http= before https=", Settings("http=127.0.0.1:1;https=127.0.0.1:2"), "update.invalid", K::Proxy,
         "http://127.0.0.1:1"},
        {"http:// written out", Settings("http://127.0.0.1:3128"), "update.invalid", K::Proxy, "http://127.0.0.1:3128"},
        {"HTTP:// in capitals", Settings("http=HTTP://127.0.0.1:3128/"), "update.invalid", K::Proxy,
         "http://127.0.0.1:3128"},
        {"port 80 by default", Settings("proxy.invalid"), "update.invalid", K::Proxy, "http://proxy.invalid:80"},
        {"IPv6", Settings("[::1]:8080"), "update.invalid", K::Proxy, "http://[::1]:8080"},
        {"only socks=: SOCKS 4", Settings("socks=127.0.0.1:1080"), "update.invalid", K::Proxy, "socks4://127.0.0.1:1080",
         true},
        {"socks= on port 1080 by default", Settings("https=b.invalid:2;socks=127.0.0.1"), "update.invalid", K::Proxy,
         "socks4://127.0.0.1:1080", true},
        {"only https=: direct", Settings("https=127.0.0.1:2"), "update.invalid", K::None, ""},
        {"bypassed by <local>", Settings("127.0.0.1:3128", "<local>"), "intranet", K::Bypassed, ""},
        {"<local> does not name a dotted host", Settings("127.0.0.1:3128", "<local>"), "update.invalid", K::Proxy,
         "http://127.0.0.1:3128"},
        {"bypassed by a pattern", Settings("socks=127.0.0.1:1080", "<local>;*.invalid"), "update.invalid", K::Bypassed,
         ""},
        {"port 0", Settings("127.0.0.1:0"), "update.invalid", K::Invalid, "port"},
        {"port 65536", Settings("http=127.0.0.1:65536"), "update.invalid", K::Invalid, "proxy entry http="},
        {"port not a number", Settings("127.0.0.1:x"), "update.invalid", K::Invalid, "port"},
        {"an empty port", Settings("127.0.0.1:"), "update.invalid", K::Invalid, "port"},
        {"IPv6 without brackets", Settings("::1:8080"), "update.invalid", K::Invalid, "no proxy address"},
        {"another scheme", Settings("https://127.0.0.1:3128"), "update.invalid", K::Invalid, "scheme"},
        {"a scheme on socks=", Settings("socks=socks5://127.0.0.1:1080"), "update.invalid", K::Invalid,
         "proxy entry socks="},
        {"user information", Settings("http=bob:secret@127.0.0.1:3128"), "update.invalid", K::Invalid,
         "user information"},
        {"a path", Settings("127.0.0.1:3128/pac"), "update.invalid", K::Invalid, "path"},
        {"a blank host", Settings("http=:3128"), "update.invalid", K::Invalid, "no proxy address"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSystemProxy found = SystemProxyFromInternetSettings(c.Host, c.Settings);
        EXPECT_EQ(found.Kind, c.Kind);
        EXPECT_EQ(found.Source, TSystemProxy::TSource::InternetSettings);
        EXPECT_EQ(found.SocksAsSocks4, c.Socks4);
        if (c.Kind == K::Proxy) {
            EXPECT_EQ(ProxyUrlShown(found.Url), c.Shown);
        }
        if (c.Kind == K::Invalid) {
            EXPECT_NE(found.Error.find(c.Shown), std::string::npos) << found.Error;
            EXPECT_NE(SystemProxyProblem(found).find("the user's Internet settings"), std::string::npos);
            EXPECT_EQ(found.Error.find("secret"), std::string::npos) << found.Error;
        } else {
            EXPECT_EQ(found.Error, "");
        }
    }
}

TEST(InternetProxy, AScriptIsNotedNotEvaluatedAndTheOriginIsKept) {
    TInternetSettings s = Settings("");
    s.AutoDetect = true;
    s.AutoConfigUrl = "http://bob:secret@wpad.invalid/proxy.pac";
    TSystemProxy found = SystemProxyFromInternetSettings("update.invalid", s);
    EXPECT_EQ(found.Kind, TSystemProxy::TKind::None);  // the rest of the settings: direct
    EXPECT_TRUE(found.AutoDetect);
    EXPECT_EQ(found.AutoConfigUrl, "http://bob:*@wpad.invalid/proxy.pac");

    s.Proxy = "127.0.0.1:3128";  // a static proxy beside the script is still the route
    s.Origin = TInternetSettings::TOrigin::Default;
    found = SystemProxyFromInternetSettings("update.invalid", s);
    EXPECT_EQ(found.Kind, TSystemProxy::TKind::Proxy);
    EXPECT_EQ(found.Source, TSystemProxy::TSource::WinHttpDefault);
    EXPECT_EQ(ProxyUrlShown(found.Url), "http://127.0.0.1:3128");

    s.Proxy = "127.0.0.1:0";
    found = SystemProxyFromInternetSettings("update.invalid", s);
    EXPECT_NE(SystemProxyProblem(found).find("WinHTTP's default proxy"), std::string::npos) << found.Error;

    TInternetSettings unreadable;
    unreadable.Origin = TInternetSettings::TOrigin::Unreadable;
    unreadable.Error = "the user's Internet settings cannot be read (error 5) nor WinHTTP's default proxy (error 5)";
    unreadable.Proxy = "127.0.0.1:3128";  // not taken from settings that could not be read
    found = SystemProxyFromInternetSettings("update.invalid", unreadable);
    EXPECT_EQ(found.Kind, TSystemProxy::TKind::Invalid);
    EXPECT_EQ(SystemProxyProblem(found), unreadable.Error);
}
