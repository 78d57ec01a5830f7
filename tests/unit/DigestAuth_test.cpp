#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/f_DigestAuth.h"

using namespace upcheck;

namespace {

// RFC 7616, section 3.9.1: the challenge (its algorithm set per case), the
// user, the password, the request and the client's nonce.
constexpr const char* kRealm = "http-auth@example.org";
constexpr const char* kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr const char* kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

TDigestChallenge RfcChallenge(const char* algorithm) {
    TDigestChallenge challenge;
    challenge.Realm = kRealm;
    challenge.Nonce = kNonce;
    challenge.Opaque = kOpaque;
    challenge.Algorithm = algorithm;
    challenge.Qop = "auth, auth-int";
    return challenge;
}

TDigestLogin RfcLogin() {
    TDigestLogin login;
    login.User = "Mufasa";
    login.Password = "Circle of Life";
    login.Method = "GET";
    login.Uri = "/dir/index.html";
    login.NonceCount = 1;
    login.Cnonce = kCnonce;
    return login;
}

std::string Value(const TDigestAnswer& answer) { return std::string(answer.Value.view()); }

// The response="..." of a value.
std::string ResponseOf(const TDigestAnswer& answer) {
    const std::string value = Value(answer);
    const std::size_t at = value.find("response=\"");
    if (at == std::string::npos) return "";
    const std::size_t from = at + 10;
    return value.substr(from, value.find('"', from) - from);
}

}  // namespace

// RFC 7616 section 3.9.1 states both responses; the value carries every
// parameter the proxy needs, opaque unchanged.
TEST(DigestAnswer, Rfc7616Examples) {
    const struct {
        const char* Algorithm;
        const char* Response;
    } cases[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto& c : cases) {
        const TDigestAnswer answer = BuildDigestAnswer(RfcChallenge(c.Algorithm), RfcLogin());
        ASSERT_EQ(answer.Verdict, TDigestVerdict::Ok) << c.Algorithm;
        EXPECT_EQ(Value(answer), std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                                             "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                             "uri=\"/dir/index.html\", algorithm=") +
                                     c.Algorithm + ", response=\"" + c.Response +
                                     "\", qop=auth, nc=00000001, "
                                     "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
                                     "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
    }
}

// RFC 2617 section 3.5 (MD5 named by no algorithm parameter, qop=auth): no
// algorithm goes back either.
TEST(DigestAnswer, Rfc2617Example) {
    TDigestChallenge challenge;
    challenge.Realm = "testrealm@host.com";
    challenge.Nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    challenge.Opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    challenge.Qop = "auth,auth-int";
    TDigestLogin login;
    login.User = "Mufasa";
    login.Password = "Circle Of Life";
    login.Method = "GET";
    login.Uri = "/dir/index.html";
    login.Cnonce = "0a4f113b";
    const TDigestAnswer answer = BuildDigestAnswer(challenge, login);
    ASSERT_EQ(answer.Verdict, TDigestVerdict::Ok);
    EXPECT_EQ(Value(answer),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
              "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

// The -sess forms: HA1 = H(H(user:realm:password) ":" nonce ":" cnonce), the
// inner hash as lower-case hex (RFC 7616 section 3.4.2). No RFC states a
// response for them: these were computed from that definition with Python's
// hashlib (hashlib.md5 / hashlib.sha256 over the same texts), independently of
// this code. The last two rows are a proxied HEAD: the absolute-form target as
// the URI, the second request on the nonce.
TEST(DigestAnswer, SessionAlgorithms) {
    const struct {
        const char* Algorithm;
        const char* Method;
        const char* Uri;
        std::uint32_t Count;
        const char* Nc;
        const char* Response;
    } cases[] = {
        {"MD5-sess", "GET", "/dir/index.html", 1, "00000001", "e783283f46242139c486a698fec7211d"},
        {"SHA-256-sess", "GET", "/dir/index.html", 1, "00000001",
         "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
        {"md5-SESS", "HEAD", "http://update.example:8080/check", 2, "00000002", "eb06e16fd31418aa82ee6ee6a30cac37"},
        {"SHA-256-sess", "HEAD", "http://update.example:8080/check", 2, "00000002",
         "3de502983d5f99eab8fc48099eb89ff3aee7b4c4860d56394f0ba3f7afc2f75a"},
    };
    for (const auto& c : cases) {
        TDigestLogin login = RfcLogin();
        login.Method = c.Method;
        login.Uri = c.Uri;
        login.NonceCount = c.Count;
        const TDigestAnswer answer = BuildDigestAnswer(RfcChallenge(c.Algorithm), login);
        ASSERT_EQ(answer.Verdict, TDigestVerdict::Ok) << c.Algorithm;
        EXPECT_EQ(ResponseOf(answer), c.Response) << c.Algorithm << ' ' << c.Uri;
        EXPECT_NE(Value(answer).find(std::string("nc=") + c.Nc + ","), std::string::npos) << Value(answer);
        EXPECT_NE(Value(answer).find(std::string("uri=\"") + c.Uri + "\""), std::string::npos);
    }
    // The name goes back in its own spelling, whatever the proxy's case.
    const TDigestAnswer answer = BuildDigestAnswer(RfcChallenge("md5-SESS"), RfcLogin());
    EXPECT_NE(Value(answer).find(", algorithm=MD5-sess,"), std::string::npos) << Value(answer);
}

// Without a qop (RFC 2069): response = H(HA1 ":" nonce ":" HA2), and the
// value has no qop, nc or cnonce. The first row is RFC 2069's own example
// (password "CircleOfLife"); its response, like the others, was computed
// from the definition with Python's hashlib.
TEST(DigestAnswer, WithoutQop) {
    const struct {
        const char* Realm;
        const char* Nonce;
        const char* Password;
        const char* Algorithm;
        const char* Response;
    } cases[] = {
        {"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "CircleOfLife", "",
         "1949323746fe6a43ef61f9606e7febea"},
        {kRealm, kNonce, "Circle of Life", "MD5", "7b2cc3b30e75b4777ea31027084363fd"},
        {kRealm, kNonce, "Circle of Life", "SHA-256",
         "a1306b0595a6c7fe96c448631fb5cfbd5107bd1fe1da729d978dd7446b812363"},
    };
    for (const auto& c : cases) {
        TDigestChallenge challenge;
        challenge.Realm = c.Realm;
        challenge.Nonce = c.Nonce;
        challenge.Algorithm = c.Algorithm;
        TDigestLogin login = RfcLogin();
        login.Password = c.Password;
        login.Cnonce = {};  // not needed without a qop
        const TDigestAnswer answer = BuildDigestAnswer(challenge, login);
        ASSERT_EQ(answer.Verdict, TDigestVerdict::Ok) << c.Realm;
        EXPECT_EQ(ResponseOf(answer), c.Response) << c.Algorithm;
        const std::string value = Value(answer);
        EXPECT_EQ(value.find("qop="), std::string::npos) << value;
        EXPECT_EQ(value.find("nc="), std::string::npos) << value;
        EXPECT_EQ(value.find("cnonce="), std::string::npos) << value;
        EXPECT_EQ(value.find("opaque="), std::string::npos) << value;
    }
}

// A '"' or '\' in the user or the realm is escaped in the value, and the
// hashes take the texts unescaped (response computed with Python's hashlib
// over user 'a"b\c', realm 're"al\m'). Bytes above 0x7F pass unchanged.
TEST(DigestAnswer, QuotesAndBackslashesAreEscaped) {
    TDigestChallenge challenge;
    challenge.Realm = "re\"al\\m";
    challenge.Nonce = "n1";
    challenge.Qop = "auth";
    challenge.Opaque = "o\"p";
    TDigestLogin login;
    login.User = "a\"b\\c";
    login.Password = "pw";
    login.Uri = "http://h.example/";
    login.Cnonce = "c1";
    const TDigestAnswer answer = BuildDigestAnswer(challenge, login);
    ASSERT_EQ(answer.Verdict, TDigestVerdict::Ok);
    EXPECT_EQ(Value(answer),
              "Digest username=\"a\\\"b\\\\c\", realm=\"re\\\"al\\\\m\", nonce=\"n1\", uri=\"http://h.example/\", "
              "response=\"b89d8efb4cce3dfce9392d74bd0bf1f7\", qop=auth, nc=00000001, cnonce=\"c1\", "
              "opaque=\"o\\\"p\"");

    challenge.Realm = "r";
    challenge.Opaque.reset();
    login.User = "J\xC3\xA4s\xC3\xB8n Doe";
    login.Uri = "/";
    const TDigestAnswer utf8 = BuildDigestAnswer(challenge, login);
    ASSERT_EQ(utf8.Verdict, TDigestVerdict::Ok);
    EXPECT_NE(Value(utf8).find("username=\"J\xC3\xA4s\xC3\xB8n Doe\""), std::string::npos);
    EXPECT_EQ(ResponseOf(utf8), "b8759f9dd339d3ba0e4e6bf8f8a0bd10");
}

// userhash=true: the name goes as H(user ":" realm) (RFC 7616 section 3.4.4;
// computed with Python's hashlib), the response is made with the name itself.
TEST(DigestAnswer, UserHashWhenAsked) {
    const struct {
        const char* Algorithm;
        const char* UserHash;
        const char* Response;
    } cases[] = {
        {"MD5", "4238f3a16167373febb9bc4d43db9cc4", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6",
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto& c : cases) {
        TDigestChallenge challenge = RfcChallenge(c.Algorithm);
        challenge.Userhash = "TRUE";
        const TDigestAnswer answer = BuildDigestAnswer(challenge, RfcLogin());
        ASSERT_EQ(answer.Verdict, TDigestVerdict::Ok);
        const std::string value = Value(answer);
        EXPECT_EQ(value.rfind(std::string("Digest username=\"") + c.UserHash + "\", ", 0), 0u) << value;
        EXPECT_EQ(value.find("Mufasa"), std::string::npos) << value;
        EXPECT_EQ(ResponseOf(answer), c.Response);
        EXPECT_EQ(value.substr(value.size() - 15), ", userhash=true");
    }
    TDigestChallenge notAsked = RfcChallenge("MD5");
    notAsked.Userhash = "false";
    EXPECT_EQ(Value(BuildDigestAnswer(notAsked, RfcLogin())).find("userhash"), std::string::npos);
}

// What cannot be answered, or must not be sent, builds nothing. A control
// byte anywhere in what the value would carry (realm, nonce, opaque, user,
// URI, cnonce) is refused: a CR or LF there would start a header line of the
// proxy's or the user's making.
TEST(DigestAnswer, RefusedChallengesAndInputs) {
    const struct {
        const char* Name;
        void (*Change)(TDigestChallenge&, TDigestLogin&);
        TDigestVerdict Verdict;
    } cases[] = {
        {"as given", [](TDigestChallenge&, TDigestLogin&) {}, TDigestVerdict::Ok},
        {"SHA-512-256", [](TDigestChallenge& c, TDigestLogin&) { c.Algorithm = "SHA-512-256"; },
         TDigestVerdict::UnknownAlgorithm},
        {"unknown algorithm", [](TDigestChallenge& c, TDigestLogin&) { c.Algorithm = "MD5x"; },
         TDigestVerdict::UnknownAlgorithm},
        {"auth-int alone", [](TDigestChallenge& c, TDigestLogin&) { c.Qop = "auth-int"; }, TDigestVerdict::NoAuthQop},
        {"empty qop list", [](TDigestChallenge& c, TDigestLogin&) { c.Qop = ""; }, TDigestVerdict::NoAuthQop},
        {"qop token that only starts with auth", [](TDigestChallenge& c, TDigestLogin&) { c.Qop = "authx, auth-conf"; },
         TDigestVerdict::NoAuthQop},
        {"auth in any case, any place", [](TDigestChallenge& c, TDigestLogin&) { c.Qop = "auth-int,\tAUTH "; },
         TDigestVerdict::Ok},
        {"-sess without qop", [](TDigestChallenge& c, TDigestLogin&) { c.Algorithm = "MD5-sess"; c.Qop.reset(); },
         TDigestVerdict::SessWithoutQop},
        {"no nonce", [](TDigestChallenge& c, TDigestLogin&) { c.Nonce.clear(); }, TDigestVerdict::NoNonce},
        {"CR LF in the realm",
         [](TDigestChallenge& c, TDigestLogin&) { c.Realm = "r\r\nX-Injected: 1"; }, TDigestVerdict::ControlCharacter},
        {"LF in the nonce", [](TDigestChallenge& c, TDigestLogin&) { c.Nonce = "abc\ndef"; },
         TDigestVerdict::ControlCharacter},
        {"NUL in the opaque",
         [](TDigestChallenge& c, TDigestLogin&) { c.Opaque = std::string("o\0p", 3); }, TDigestVerdict::ControlCharacter},
        {"TAB in the realm", [](TDigestChallenge& c, TDigestLogin&) { c.Realm = "a\tb"; },
         TDigestVerdict::ControlCharacter},
        {"DEL in the nonce", [](TDigestChallenge& c, TDigestLogin&) { c.Nonce = "n\x7F"; },
         TDigestVerdict::ControlCharacter},
        {"CR LF in the user",
         [](TDigestChallenge&, TDigestLogin& l) { l.User = "u\r\nX-Injected: 1"; }, TDigestVerdict::ControlCharacter},
        {"CR LF in the user, sent hashed",
         [](TDigestChallenge& c, TDigestLogin& l) { c.Userhash = "true"; l.User = "u\r\n"; }, TDigestVerdict::Ok},
        {"LF in the URI", [](TDigestChallenge&, TDigestLogin& l) { l.Uri = "/a\nb"; }, TDigestVerdict::ControlCharacter},
        {"CR in the cnonce", [](TDigestChallenge&, TDigestLogin& l) { l.Cnonce = "c\r"; },
         TDigestVerdict::ControlCharacter},
        {"control bytes in the password", [](TDigestChallenge&, TDigestLogin& l) { l.Password = "p\r\n\x01"; },
         TDigestVerdict::Ok},
        {"empty URI", [](TDigestChallenge&, TDigestLogin& l) { l.Uri = {}; }, TDigestVerdict::BadRequest},
        {"empty method", [](TDigestChallenge&, TDigestLogin& l) { l.Method = {}; }, TDigestVerdict::BadRequest},
        {"empty cnonce", [](TDigestChallenge&, TDigestLogin& l) { l.Cnonce = {}; }, TDigestVerdict::BadRequest},
        {"count 0", [](TDigestChallenge&, TDigestLogin& l) { l.NonceCount = 0; }, TDigestVerdict::BadRequest},
        {"empty cnonce without qop",
         [](TDigestChallenge& c, TDigestLogin& l) { c.Qop.reset(); l.Cnonce = {}; }, TDigestVerdict::Ok},
    };
    for (const auto& c : cases) {
        TDigestChallenge challenge = RfcChallenge("MD5");
        TDigestLogin login = RfcLogin();
        c.Change(challenge, login);
        const TDigestAnswer answer = BuildDigestAnswer(challenge, login);
        EXPECT_EQ(answer.Verdict, c.Verdict) << c.Name << ": " << DigestVerdictName(answer.Verdict);
        if (answer.Verdict == TDigestVerdict::Ok) {
            EXPECT_EQ(Value(answer).rfind("Digest username=", 0), 0u) << c.Name;
            for (char ch : Value(answer)) {
                const auto b = static_cast<unsigned char>(ch);
                EXPECT_FALSE(b < 0x20 || b == 0x7F) << c.Name << ": a control byte in the value";
            }
        } else {
            EXPECT_TRUE(answer.Value.empty()) << c.Name;
        }
        // The challenge's own checks agree wherever the login plays no part.
        const TDigestVerdict alone = CheckDigestChallenge(challenge);
        if (alone != TDigestVerdict::Ok) {
            EXPECT_EQ(alone, answer.Verdict) << c.Name;
        }
    }
}

TEST(DigestAlgorithm, NamesInAnyCase) {
    const struct {
        const char* Name;
        std::optional<TDigestAlgorithm> Algorithm;
    } cases[] = {
        {"", TDigestAlgorithm::Md5},
        {"MD5", TDigestAlgorithm::Md5},
        {"md5", TDigestAlgorithm::Md5},
        {"MD5-sess", TDigestAlgorithm::Md5Sess},
        {"MD5-SESS", TDigestAlgorithm::Md5Sess},
        {"SHA-256", TDigestAlgorithm::Sha256},
        {"sha-256-Sess", TDigestAlgorithm::Sha256Sess},
        {"SHA-512-256", std::nullopt},
        {"SHA256", std::nullopt},
        {" MD5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseDigestAlgorithm(c.Name), c.Algorithm) << '"' << c.Name << '"';
        if (c.Algorithm) {
            EXPECT_EQ(ParseDigestAlgorithm(DigestAlgorithmName(*c.Algorithm)), c.Algorithm);
        }
    }
}

// After a Digest answer, a 407 whose challenge says stale=true (in any case)
// earns one retry with the new nonce; a second stale 407 ends the login, and a
// 407 that is not stale means the user name or password was refused.
TEST(DigestRetry, OneRetryOnStaleNeverMore) {
    const struct {
        unsigned Retries;
        const char* Stale;
        TDigestRetry Decision;
    } cases[] = {
        {0, "true", TDigestRetry::Retry},
        {0, "TRUE", TDigestRetry::Retry},
        {0, "True", TDigestRetry::Retry},
        {1, "true", TDigestRetry::StaleAgain},
        {2, "true", TDigestRetry::StaleAgain},
        {0, "false", TDigestRetry::Rejected},
        {0, "", TDigestRetry::Rejected},
        {1, "", TDigestRetry::Rejected},
        {0, "yes", TDigestRetry::Rejected},
        {0, "true ", TDigestRetry::Rejected},
    };
    for (const auto& c : cases) {
        TDigestChallenge challenge = RfcChallenge("MD5");
        challenge.Stale = c.Stale;
        EXPECT_EQ(DecideDigestRetry(c.Retries, challenge), c.Decision) << c.Retries << " \"" << c.Stale << '"';
    }
}
