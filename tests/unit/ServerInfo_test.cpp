/*
 * Checks how proxy settings that arrive as text become the fields of a TServerInfo.
 * NormalizeProxyMode reduces a mode text to "0", "1" or "2", and ApplyProxyFields fills a record
 * from seven texts, turning the mode into a proxy type. The fields are filled in a fixed order,
 * which shows when the authentication text is not accepted and std::invalid_argument leaves the
 * record partly filled. Each table case starts from a new record, so no result depends on the case
 * before it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "connect/f_ServerInfo.h"

using namespace upcheck;

// Letter case does not matter, and blanks and control characters around the text are dropped, so
// "\r\nsocket5\x01" gives "2". What remains must match as a whole: "socket 5", "02" and "socks5"
// fall back to "0" without an error.
TEST(NormalizeProxyMode, MapsTheSixKnownFormsAndDefaultsToHttp) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"0", "0"},          {"http", "0"},        {"HTTP", "0"},         {"Http", "0"},
        {"1", "1"},          {"socket4", "1"},     {"SOCKET4", "1"},      {"  Socket4\t", "1"},
        {"2", "2"},          {"socket5", "2"},     {" Socket5 ", "2"},    {"\r\nsocket5\x01", "2"},
        {"", "0"},           {"socks5", "0"},      {"socket", "0"},       {"3", "0"},
        {"socket 5", "0"},   {"02", "0"},          {"-1", "0"},           {"  ", "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeProxyMode(c.text), c.expected) << '"' << c.text << '"';
}

// Unlike the mode, this text is not trimmed: " 1" leaves the proxy off. A text that is not exactly
// "1" means off and raises nothing.
TEST(ProxyFieldRule, EnableIsOnlyTheExactTextOne) {
    const struct {
        const char* enable;
        bool on;
    } cases[] = {{"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {"01", false}, {"", false}};
    for (const auto& c : cases) {
        TServerInfo info;
        ApplyProxyFields(info, c.enable, "0", "proxy", "8080", "0", "u", "p");
        EXPECT_EQ(info.UseProxy, c.on) << '"' << c.enable << '"';
    }
}

TEST(ProxyFieldRule, ModeGivesProxyTypeAndTextsAreCopiedUnchanged) {
    const struct {
        const char* mode;
        std::uint8_t type;
    } cases[] = {{"0", kProxyHttp}, {"HTTP", kProxyHttp}, {"1", kProxySocks4}, {" Socket5 ", kProxySocks5},
                 {"socks5", kProxyHttp}, {"", kProxyHttp}};
    for (const auto& c : cases) {
        TServerInfo info;
        // Host, port, login name and password keep their blanks and letter case. The port is not
        // checked at this point either: " 3128x" is stored as it stands.
        ApplyProxyFields(info, "1", c.mode, " Proxy.Host ", " 3128x", "1", " User ", "p@ss word ");
        EXPECT_EQ(info.ProxyType, c.type) << c.mode;
        EXPECT_EQ(info.ProxyHost, " Proxy.Host ");
        EXPECT_EQ(info.ProxyPortText, " 3128x");
        EXPECT_TRUE(info.ProxyNeedsLogin);
        EXPECT_EQ(info.ProxyLoginName, " User ");
        EXPECT_EQ(info.ProxyLoginPassword, "p@ss word ");
    }
}

// The value of a number decides, not its spelling: "-0.0" and "0e999999" are zero and give false,
// while "1e-300" is tiny but still true. "99999999999999999999" exceeds a 64-bit integer and must
// not fail for that. The words true and false count in any letter case.
TEST(ProxyFieldRule, AuthenticationTextIsBooleanText) {
    const struct {
        const char* text;
        bool login;
    } cases[] = {
        {"0", false},   {"1", true},   {"-1", true},    {"+0", false},  {"42", true},  {"000", false},
        {"007", true},  {"99999999999999999999", true}, {"true", true}, {"TRUE", true}, {"True", true},
        {"tRuE", true}, {"false", false}, {"FALSE", false}, {"False", false},
        // Numbers with a fraction or an exponent: true unless zero.
        {"1.0", true}, {"0.0", false}, {"-2", true}, {"1e0", true}, {"1E0", true}, {"-0.0", false},
        {"+0.000", false}, {".5", true}, {"-.5", true}, {"5.", true}, {"0.", false}, {".0", false},
        {"0.0001", true}, {"1e-300", true}, {"4.9e-324", true}, {"1.7976931348623157e308", true},
        {"0e999999", false}, {"0.0e-5000", false}, {"12.5E+3", true}, {"2.5E-3", true}, {"2e-0", true}, {"-1e+10", true},
        {"0000000000000000000000000000000000000000000000000000000000000000.1", true},
    };
    for (const auto& c : cases) {
        TServerInfo info;
        ApplyProxyFields(info, "0", "0", "", "", c.text, "", "");
        EXPECT_EQ(info.ProxyNeedsLogin, c.login) << '"' << c.text << '"';
    }
}

// The limit for small numbers is what a double can tell from zero: "4.9e-324" is accepted in the
// test above, "2e-324" would round to zero and raises here.
TEST(ProxyFieldRule, OtherAuthenticationTextsRaiseAfterTheEarlierFields) {
    for (const char* bad : {"", " ", "yes", "no", "t", " 1", "1 ", "+", "-", "0x10", "$10", "truex", "on",
                            // blanks around a number, other notations, no number at all
                            " 1.0", "1.0 ", "\t0", "0\n", "0x1", "0X0", "0x1p0", "nan", "NaN", "-nan", "inf",
                            "+inf", "-Infinity", "infinity", ".", "-.", "e5", "1e", "1e+", "1e-", "1.2.3",
                            "1..0", "+-1", "--1", "++1", "1,0", "1_000", "1e5x", "0b1", "1 0", "1d0",
                            // a number a double cannot hold: too large, or not zero and too small
                            "1e999", "-1e999", "1.8e308", "1e-400", "-1e-400", "2e-324"}) {
        TServerInfo info;
        // A marker: the login name is filled after the authentication text is read, so this value
        // must survive the exception.
        info.ProxyLoginName = "before";
        EXPECT_THROW(ApplyProxyFields(info, "1", "2", "host", "1080", bad, "user", "pw"), std::invalid_argument)
            << '"' << bad << '"';
        // The fields read before the authentication text are already filled,
        // the ones after it are not.
        EXPECT_TRUE(info.UseProxy);
        EXPECT_EQ(info.ProxyType, kProxySocks5);
        EXPECT_EQ(info.ProxyHost, "host");
        EXPECT_EQ(info.ProxyPortText, "1080");
        EXPECT_EQ(info.ProxyLoginName, "before");
        EXPECT_TRUE(info.ProxyLoginPassword.empty());
    }
    // Raising does not depend on the proxy being enabled.
    TServerInfo off;
    // An empty authentication text raises even with the proxy off, so a caller without a proxy
    // still has to pass a valid text such as "0".
    EXPECT_THROW(ApplyProxyFields(off, "0", "0", "", "", "", "", ""), std::invalid_argument);
}

TEST(ServerInfo, NewRecordIsEmptyWithoutProxy) {
    const TServerInfo info;
    EXPECT_TRUE(info.Reserved1.empty() && info.Reserved2.empty() && info.ServerAddress.empty() &&
                info.ServerPortText.empty() && info.ProxyHost.empty() && info.ProxyPortText.empty() &&
                info.ProxyLoginName.empty() && info.ProxyLoginPassword.empty() && info.ServerAction.empty());
    EXPECT_FALSE(info.UseProxy);
    EXPECT_FALSE(info.ProxyNeedsLogin);
    // The type reads as HTTP even when no proxy is set, so UseProxy is the field that tells
    // whether there is one.
    EXPECT_EQ(info.ProxyType, kProxyHttp);
}
