// NTLM and Negotiate through SSPI (platform/f_SecurityLogin_win32.cpp),
// driven round by round as the transport drives a session: the opening
// token, the challenge of a verifier that knows the password
// (tests/common/NtlmVerifier.h), the answer checked against it. Under Wine
// the NTLM package is Samba's ntlm_auth (Debian's winbind), which makes
// NTLMv2 responses with explicit credentials and has no logged-on user's
// credentials to offer.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/NtlmVerifier.h"
#include "platform/f_SecurityLogin.h"
#include "platform/f_Sspi_win32.h"
#include "protocol/f_HttpCodec.h"

using namespace upcheck;
using namespace upcheck::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each step of a package on the loopback takes milliseconds; this bound only
// keeps a broken package from holding the test.
constexpr auto kStepTime = 20s;

// The message inside a "NTLM <base64>" value, or "" when the value is not one.
std::string TokenOf(const TLoginStep& step, std::string_view scheme) {
    const std::string_view value = step.Value;
    if (value.size() <= scheme.size() + 1 || value.substr(0, scheme.size()) != scheme || value[scheme.size()] != ' ') {
        return {};
    }
    std::string bytes;
    if (!win32::DecodeToken68(value.substr(scheme.size() + 1), bytes)) return {};
    return bytes;
}

struct TNtlmCase {
    const char* Name;
    const char* User;      // as configured
    const char* Password;
    bool Accepted;
    const char* SentUser;    // the user name of the authenticate message
    const char* SentDomain;  // its domain; nullptr: the package's default (Samba's workgroup)
};

TEST(SspiNtlm, ExplicitCredentialsAreVerifiedAgainstThePassword) {
    const TNtlmCase cases[] = {
        {"right password", "alice", "Wonder land 7", true, "alice", nullptr},
        {"wrong password", "alice", "wonder land 7", false, "alice", nullptr},
        {"domain and user", "UPCHECK\\alice", "Wonder land 7", true, "alice", "UPCHECK"},
        {"wrong password with a domain", "UPCHECK\\alice", "Wonder land 8", false, "alice", "UPCHECK"},
        {"user principal name", "alice@upcheck.test", "Wonder land 7", true, "alice@upcheck.test", nullptr},
        {"wrong password with a principal name", "alice@upcheck.test", "Wonder land 77", false,
         "alice@upcheck.test", nullptr},
    };
    for (const TNtlmCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TLoginStart start = StartSystemLogin(TAuthScheme::Ntlm, TLoginIdentity{row.User, row.Password, "localhost"});
        ASSERT_NE(start.Session, nullptr) << start.WhyNot;
        EXPECT_EQ(start.Session->Scheme(), TAuthScheme::Ntlm);
        const TLoginStep opening = start.Session->Next({}, Clock::now() + kStepTime);
        ASSERT_EQ(opening.Kind, TLoginStep::TKind::Send) << opening.Reason;
        const std::string negotiate = TokenOf(opening, "NTLM");
        TNtlmVerifier verifier("Wonder land 7");
        const std::string challenge = verifier.Challenge(negotiate);
        ASSERT_FALSE(challenge.empty()) << "not a negotiate message: " << std::string(opening.Value);
        const TLoginStep answer =
            start.Session->Next(Base64Encode(challenge).view(), Clock::now() + kStepTime);
        ASSERT_EQ(answer.Kind, TLoginStep::TKind::Send) << answer.Reason;
        const TNtlmVerdict verdict = verifier.Verify(TokenOf(answer, "NTLM"));
        EXPECT_EQ(verdict.Accepted, row.Accepted) << verdict.Why;
        EXPECT_EQ(verdict.User, row.SentUser);
        if (row.SentDomain != nullptr) {
            EXPECT_EQ(verdict.Domain, row.SentDomain);
        }
        if (!row.Accepted) {
            EXPECT_EQ(verdict.Why, "NTProofStr does not match the password");
        }
        // The proxy refused the last token, or asked again: the login has
        // nothing more to give.
        const TLoginStep after = start.Session->Next("TlRMTVNTUAACAAAA", Clock::now() + kStepTime);
        EXPECT_EQ(after.Kind, TLoginStep::TKind::Failed);
        EXPECT_NE(after.Reason.find("refused the login"), std::string::npos) << after.Reason;
    }
}

// Without a user name the login is the logged-on user's. Wine's package
// makes the opening message with ntlm_auth's cached credentials, and has
// none to answer the challenge with (ntlm_auth asks for a password, which
// the package takes for a helper error): that step fails with the
// package's status.
TEST(SspiNtlm, TheLoggedOnUserGetsThePackagesReason) {
    TLoginStart start = StartSystemLogin(TAuthScheme::Ntlm, TLoginIdentity{"", "", "localhost"});
    ASSERT_NE(start.Session, nullptr) << start.WhyNot;
    const TLoginStep opening = start.Session->Next({}, Clock::now() + kStepTime);
    ASSERT_EQ(opening.Kind, TLoginStep::TKind::Send) << opening.Reason;
    TNtlmVerifier verifier("Wonder land 7");
    const std::string challenge = verifier.Challenge(TokenOf(opening, "NTLM"));
    ASSERT_FALSE(challenge.empty()) << "not a negotiate message: " << std::string(opening.Value);
    const TLoginStep answer = start.Session->Next(Base64Encode(challenge).view(), Clock::now() + kStepTime);
    ASSERT_EQ(answer.Kind, TLoginStep::TKind::Failed) << std::string(answer.Value);
    EXPECT_EQ(answer.Reason,
              "InitializeSecurityContext (NTLM, the logged-on user, HTTP/localhost): "
              "SEC_E_INVALID_TOKEN (0x80090308): a token was not valid");
}

// What the proxy sends is checked before the package sees it.
TEST(SspiNtlm, ABadChallengeEndsTheLogin) {
    struct TBadCase {
        const char* Name;
        std::string Token;
        const char* Reason;
    };
    const TBadCase cases[] = {
        {"no token", "", "the proxy's 407 carries no NTLM token to answer: it refused the login"},
        {"not base64", "TlRM*TVNT", "the proxy's NTLM token is not valid base64"},
        {"too long", std::string(win32::kMaxChallengeToken68 + 4, 'A'),
         "the proxy's NTLM token is longer than 65536 characters"},
    };
    for (const TBadCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TLoginStart start = StartSystemLogin(TAuthScheme::Ntlm, TLoginIdentity{"alice", "Wonder land 7", "localhost"});
        ASSERT_NE(start.Session, nullptr) << start.WhyNot;
        ASSERT_EQ(start.Session->Next({}, Clock::now() + kStepTime).Kind, TLoginStep::TKind::Send);
        const TLoginStep step = start.Session->Next(row.Token, Clock::now() + kStepTime);
        EXPECT_EQ(step.Kind, TLoginStep::TKind::Failed);
        EXPECT_EQ(step.Reason, row.Reason);
    }
    // A challenge before the opening token, and a deadline already past: no
    // call is made.
    TLoginStart start = StartSystemLogin(TAuthScheme::Ntlm, TLoginIdentity{"alice", "Wonder land 7", "localhost"});
    ASSERT_NE(start.Session, nullptr);
    EXPECT_EQ(start.Session->Next("TlRMTVNTUAACAAAA", Clock::now() + kStepTime).Reason,
              "the proxy sent a challenge token before the opening NTLM token");
    const TLoginStep late = start.Session->Next({}, Clock::now() - 1ms);
    EXPECT_EQ(late.Kind, TLoginStep::TKind::TimedOut);
    EXPECT_EQ(late.Reason, "the NTLM security call for HTTP/localhost did not end in time");
    EXPECT_EQ(start.Session->Next({}, Clock::now() + kStepTime).Kind, TLoginStep::TKind::Send);
}

TEST(SspiNtlm, OtherSchemesHaveNoSession) {
    for (TAuthScheme scheme : {TAuthScheme::Basic, TAuthScheme::Digest, TAuthScheme::Other}) {
        const TLoginStart start = StartSystemLogin(scheme, TLoginIdentity{"alice", "x", "localhost"});
        EXPECT_EQ(start.Session, nullptr);
        EXPECT_FALSE(start.WhyNot.empty());
    }
}

TEST(SspiStatus, NamesAndWords) {
    EXPECT_EQ(win32::SecurityStatusText(static_cast<long>(SEC_E_LOGON_DENIED)),
              "SEC_E_LOGON_DENIED (0x8009030C): the logon was refused");
    EXPECT_EQ(win32::SecurityStatusText(static_cast<long>(SEC_E_TARGET_UNKNOWN)),
              "SEC_E_TARGET_UNKNOWN (0x80090303): the target name is not known to the domain");
    EXPECT_EQ(win32::SecurityStatusText(static_cast<long>(SEC_E_NO_CREDENTIALS)),
              "SEC_E_NO_CREDENTIALS (0x8009030E): no credentials are available");
    EXPECT_EQ(std::string(win32::SecurityStatusName(static_cast<long>(SEC_I_CONTINUE_NEEDED))), "SEC_I_CONTINUE_NEEDED");
    EXPECT_EQ(win32::SecurityStatusText(0x80091234L), "security status 0x80091234");
    EXPECT_EQ(std::string(win32::SecurityStatusName(0x80091234L)), "");
}

TEST(SspiStatus, Token68Decoding) {
    struct TCase {
        std::string Text;
        bool Ok;
        std::string Bytes;
    };
    const TCase cases[] = {
        {"TlRMTVNTUAABAAAA", true, std::string("NTLMSSP\0\x01\0\0\0", 12)},
        {"YQ==", true, "a"},
        {"YQ", true, "a"},
        {"YWI=", true, "ab"},
        {"YWI", true, "ab"},
        {"YWJj", true, "abc"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"", false, ""},
        {"Y", false, ""},
        {"YQ=", false, ""},
        {"YQ===", false, ""},
        {"Y=Q=", false, ""},
        {"YW J", false, ""},
        {"YW-_", false, ""},
        {"====", false, ""},
        {std::string(win32::kMaxChallengeToken68, 'A'), true, std::string(win32::kMaxChallengeToken68 / 4 * 3, '\0')},
        {std::string(win32::kMaxChallengeToken68 + 4, 'A'), false, ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Text.substr(0, 20));
        std::string out = "left over";
        EXPECT_EQ(win32::DecodeToken68(row.Text, out), row.Ok);
        EXPECT_EQ(out, row.Bytes);
    }
}

}  // namespace
