// The command's proxy and server URLs: every form taken apart into its
// parts, every refusal with a reason that never quotes the password, the
// proxy shown again without its password, the settings a test gets from it,
// and the password's span for blanking and masking.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "diagnose/f_ProxyUrl.h"

using namespace upcheck;

namespace {

struct TGood {
    const char* Text;
    TProxyUrlForm Form;
    TProxyScheme Scheme;
    const char* Host;
    std::uint16_t Port;
    std::optional<std::string> User;
    std::optional<std::string> Password;
    const char* Shown;  // ProxyUrlShown
};

const TProxyUrlForm kOption = TProxyUrlForm::Option;
const TProxyUrlForm kEnv = TProxyUrlForm::Environment;

}  // namespace

TEST(ProxyUrl, EachFormIsTakenApart) {
    const std::vector<TGood> cases = {
        {"http://127.0.0.1:3128", kOption, TProxyScheme::Http, "127.0.0.1", 3128, std::nullopt, std::nullopt,
         "http://127.0.0.1:3128"},
        {"http://proxy.corp.invalid", kOption, TProxyScheme::Http, "proxy.corp.invalid", 80, std::nullopt, std::nullopt,
         "http://proxy.corp.invalid:80"},
        {"HTTP://Proxy_1.invalid:8080", kOption, TProxyScheme::Http, "Proxy_1.invalid", 8080, std::nullopt,
         std::nullopt, "http://Proxy_1.invalid:8080"},
        {"http://alice:secret@10.0.0.1:3128", kOption, TProxyScheme::Http, "10.0.0.1", 3128, "alice", "secret",
         "http://alice@10.0.0.1:3128"},
        {"http://alice@10.0.0.1:3128", kOption, TProxyScheme::Http, "10.0.0.1", 3128, "alice", std::nullopt,
         "http://alice@10.0.0.1:3128"},
        // Percent-decoded as they stand: ":" and "@" in the password, "@" in the user.
        {"http://ops%40corp:p%40ss%3Aw%2Frd%20%2550@[::1]:3128", kOption, TProxyScheme::Http, "[::1]", 3128, "ops@corp",
         "p@ss:w/rd %50", "http://ops%40corp@[::1]:3128"},
        // The last "@" ends the user information; a raw ":" in the password stays.
        {"http://u:a:b@c@127.0.0.1:1", kOption, TProxyScheme::Http, "127.0.0.1", 1, "u", "a:b@c",
         "http://u@127.0.0.1:1"},
        {"http://:only-password@127.0.0.1:1", kOption, TProxyScheme::Http, "127.0.0.1", 1, "", "only-password",
         "http://@127.0.0.1:1"},
        {"socks4://127.0.0.1:1080", kOption, TProxyScheme::Socks4, "127.0.0.1", 1080, std::nullopt, std::nullopt,
         "socks4://127.0.0.1:1080"},
        {"socks4://userid@127.0.0.1", kOption, TProxyScheme::Socks4, "127.0.0.1", 1080, "userid", std::nullopt,
         "socks4://userid@127.0.0.1:1080"},
        {"socks5://sockuser:S0cksPass@127.0.0.1:1081", kOption, TProxyScheme::Socks5, "127.0.0.1", 1081, "sockuser",
         "S0cksPass", "socks5://sockuser@127.0.0.1:1081"},
        {"SOCKS5H://[2001:db8::7]", kOption, TProxyScheme::Socks5h, "[2001:db8::7]", 1080, std::nullopt, std::nullopt,
         "socks5h://[2001:db8::7]:1080"},
        // The environment's form: http without a scheme, a lone "/" allowed.
        {"127.0.0.1:8888", kEnv, TProxyScheme::Http, "127.0.0.1", 8888, std::nullopt, std::nullopt,
         "http://127.0.0.1:8888"},
        {"http://u:p@proxy.invalid:3128/", kEnv, TProxyScheme::Http, "proxy.invalid", 3128, "u", "p",
         "http://u@proxy.invalid:3128"},
        {"socks5h://127.0.0.1:9050", kEnv, TProxyScheme::Socks5h, "127.0.0.1", 9050, std::nullopt, std::nullopt,
         "socks5h://127.0.0.1:9050"},
    };
    for (const TGood& c : cases) {
        SCOPED_TRACE(c.Text);
        const TProxyUrlParse parse = ParseProxyUrl(c.Text, c.Form);
        ASSERT_TRUE(parse.Url.has_value()) << parse.Error;
        EXPECT_EQ(parse.Error, "");
        const TProxyUrl& url = *parse.Url;
        EXPECT_EQ(url.Scheme, c.Scheme);
        EXPECT_EQ(url.Host, c.Host);
        EXPECT_EQ(url.Port, c.Port);
        EXPECT_EQ(url.HasUser, c.User.has_value());
        EXPECT_EQ(url.User, c.User.value_or(""));
        EXPECT_EQ(url.HasPassword, c.Password.has_value());
        EXPECT_EQ(url.Password, c.Password.value_or(""));
        EXPECT_EQ(ProxyUrlShown(url), c.Shown);
        if (c.Password && c.Password->size() >= 4) {
            EXPECT_EQ(ProxyUrlShown(url).find(*c.Password), std::string::npos);
        }
    }
}

TEST(ProxyUrl, OtherTextsAreRefusedWithAReasonThatNeverQuotesThePassword) {
    const std::string password = "Zx9-SECRET-pw";
    struct TBad {
        std::string Text;
        TProxyUrlForm Form;
        const char* Reason;  // a part of the error text
    };
    const std::vector<TBad> cases = {
        {"", kOption, "empty"},
        {"127.0.0.1:3128", kOption, "no scheme"},
        {"https://u:" + password + "@127.0.0.1:3128", kOption, "\"https\" is not one of"},
        {"ftp://127.0.0.1", kEnv, "\"ftp\" is not one of"},
        {"http://u:" + password + "@127.0.0.1:3128/path", kOption, "path"},
        {"http://127.0.0.1:3128/", kOption, "path"},
        {"http://127.0.0.1:3128/x", kEnv, "path"},
        {"http://127.0.0.1:3128?q", kOption, "path, query"},
        {"http://127.0.0.1:3128#f", kOption, "path, query"},
        {"http://u:" + password + "%zz@127.0.0.1", kOption, "password holds a \"%\""},
        {"http://u:" + password + "%4@127.0.0.1", kOption, "password holds a \"%\""},
        {"http://u%g1:" + password + "@127.0.0.1", kOption, "user name holds a \"%\""},
        {"socks4://u:" + password + "@127.0.0.1", kOption, "SOCKS 4"},
        {"http://u:" + password + "@:3128", kOption, "host is empty"},
        {"http://u:" + password + "@127.0.0.1:0", kOption, "port"},
        {"http://127.0.0.1:65536", kOption, "port"},
        {"http://127.0.0.1:31x8", kOption, "port"},
        {"http://127.0.0.1:", kOption, "port"},
        {"http://pro xy:3128", kOption, "host holds"},
        {"http://::1:3128", kOption, "in brackets"},
        {"http://[::1:3128", kOption, "closing"},
        {"http://[not-v6]:3128", kOption, "no IPv6"},
        {"http://[::1]x", kOption, "only a port"},
        {"http://u:" + password + "@127.0.0.1\r\n:3128", kOption, "control character"},
        {"http://127.0.0.1:3128\x7f", kOption, "control character"},
    };
    for (const TBad& c : cases) {
        SCOPED_TRACE(c.Text);
        const TProxyUrlParse parse = ParseProxyUrl(c.Text, c.Form);
        EXPECT_FALSE(parse.Url.has_value());
        EXPECT_NE(parse.Error.find(c.Reason), std::string::npos) << parse.Error;
        EXPECT_EQ(parse.Error.find(password), std::string::npos) << parse.Error;
    }
}

TEST(ProxyUrl, SettingsOfATestComeFromTheUrlWithThePasswordAsItStands) {
    struct TCase {
        const char* Text;
        const char* PasswordIfNone;
        TProxyInfor Expected;
    } cases[] = {
        {"http://127.0.0.1:3128", "", {"1", "0", "127.0.0.1", "3128", "0", "", ""}},
        {"http://alice:(*)notdeciphered@h.invalid:8080", "env", {"1", "0", "h.invalid", "8080", "1", "alice", "(*)notdeciphered"}},
        {"http://alice@h.invalid", "from-env", {"1", "0", "h.invalid", "80", "1", "alice", "from-env"}},
        {"http://alice:@h.invalid", "from-env", {"1", "0", "h.invalid", "80", "1", "alice", ""}},
        {"socks4://id@10.1.1.1:1080", "from-env", {"1", "1", "10.1.1.1", "1080", "1", "id", ""}},
        {"socks5://u:p@[::1]:1080", "", {"1", "2", "[::1]", "1080", "1", "u", "p"}},
        {"socks5h://u@10.1.1.1:1080", "pw", {"1", "2", "10.1.1.1", "1080", "1", "u", "pw"}},
        {"socks5h://10.1.1.1:1080", "pw", {"1", "2", "10.1.1.1", "1080", "0", "", ""}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        const TProxyUrlParse parse = ParseProxyUrl(c.Text);
        ASSERT_TRUE(parse.Url) << parse.Error;
        const TProxyInfor got = ProxyInforFromUrl(*parse.Url, c.PasswordIfNone);
        EXPECT_EQ(got.ProxyEnable, c.Expected.ProxyEnable);
        EXPECT_EQ(got.ProxyMode, c.Expected.ProxyMode);
        EXPECT_EQ(got.ProxyServer, c.Expected.ProxyServer);
        EXPECT_EQ(got.ProxyPort, c.Expected.ProxyPort);
        EXPECT_EQ(got.ProxyAuthor, c.Expected.ProxyAuthor);
        EXPECT_EQ(got.ProxyUser, c.Expected.ProxyUser);
        EXPECT_EQ(got.ProxyPassword, c.Expected.ProxyPassword);
    }
}

TEST(ProxyUrl, PasswordSpanAndMaskCoverTheUserInformationOnly) {
    struct TCase {
        std::string Text;
        std::optional<std::string> Password;  // what the span covers
        std::string Masked;
    };
    const std::vector<TCase> cases = {
        {"http://alice:secret@127.0.0.1:3128", "secret", "http://alice:*@127.0.0.1:3128"},
        {"--proxy=socks5://u:p%40ss@h.invalid", "p%40ss", "--proxy=socks5://u:*@h.invalid"},
        {"http://u:a:b@c@h.invalid/x@y", "a:b@c", "http://u:*@h.invalid/x@y"},
        {"http://u:@h.invalid", "", "http://u:*@h.invalid"},
        {"http://alice@127.0.0.1:3128", std::nullopt, "http://alice@127.0.0.1:3128"},
        {"http://127.0.0.1:3128/a:b@c", std::nullopt, "http://127.0.0.1:3128/a:b@c"},
        {"no url here: a:b@c", std::nullopt, "no url here: a:b@c"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        const auto span = UrlPasswordSpan(c.Text);
        ASSERT_EQ(span.has_value(), c.Password.has_value());
        if (span) {
            EXPECT_EQ(c.Text.substr(span->first, span->second - span->first), *c.Password);
        }
        EXPECT_EQ(MaskUrlPasswords(c.Text), c.Masked);
    }
    // Several URLs in one message, as an argument parser may quote them.
    EXPECT_EQ(MaskUrlPasswords("The following arguments were not expected: http://a:one@h socks5h://b:two@k \"x\""),
              "The following arguments were not expected: http://a:*@h socks5h://b:*@k \"x\"");
}

TEST(ServerUrl, TheFormsOfOneServerAndTheRefusals) {
    struct TCase {
        const char* Text;
        std::optional<TCommuniServer> Expected;
        const char* Reason;
    } cases[] = {
        {"http://127.0.0.1:8080/update/check", TCommuniServer{"127.0.0.1", 8080, "update/check"}, ""},
        {"http://update.invalid", TCommuniServer{"update.invalid", 80, ""}, ""},
        {"HTTP://update.invalid/", TCommuniServer{"update.invalid", 80, ""}, ""},
        {"http://[::1]:81/a?b=c", TCommuniServer{"[::1]", 81, "a?b=c"}, ""},
        {"http://h.invalid/%E6%9B%B4", TCommuniServer{"h.invalid", 80, "%E6%9B%B4"}, ""},
        {"https://h.invalid/", std::nullopt, "must start with http://"},
        {"h.invalid:80/", std::nullopt, "must start with http://"},
        {"http://u:p@h.invalid/", std::nullopt, "user name or password"},
        {"http://h.invalid:0/", std::nullopt, "port"},
        {"http:///x", std::nullopt, "host is empty"},
        {"http://h.invalid/a#b", std::nullopt, "fragment"},
        {"http://h.invalid/a b", std::nullopt, "space"},
        {"http://h.invalid/a\r\nX-Injected: 1", std::nullopt, "control character"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        const TServerUrlParse parse = ParseServerUrl(c.Text);
        ASSERT_EQ(parse.Server.has_value(), c.Expected.has_value()) << parse.Error;
        if (c.Expected) {
            EXPECT_EQ(parse.Server->Address, c.Expected->Address);
            EXPECT_EQ(parse.Server->Port, c.Expected->Port);
            EXPECT_EQ(parse.Server->Action, c.Expected->Action);
        } else {
            EXPECT_NE(parse.Error.find(c.Reason), std::string::npos) << parse.Error;
        }
    }
}
