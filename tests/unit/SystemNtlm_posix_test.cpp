// NTLM as the system's logins give it on POSIX (StartSystemLogin: the
// library's own NTLMv2 with the kernel's random bytes and the clock),
// answered to a server that knows the password (tests/common/NtlmVerifier.h)
// and checked by it: the right password is accepted, a wrong one refused,
// whatever form the user name has.
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/NtlmVerifier.h"
#include "platform/f_SecurityLogin.h"
#include "protocol/f_HttpCodec.h"

using namespace upcheck;
using namespace upcheck::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The message inside a "NTLM <base64>" value, or "" when the value is not one.
std::string TokenOf(const TLoginStep& step) {
    const std::string_view value = step.Value;
    if (value.substr(0, 5) != "NTLM ") return {};
    const auto bytes = Base64Decode(value.substr(5), 4096);
    return bytes ? std::string(*bytes) : std::string();
}

struct TNtlmCase {
    const char* Name;
    const char* User;  // as configured
    const char* Password;
    bool Accepted;
    const char* SentUser;    // the user name of the authenticate message
    const char* SentDomain;  // its domain
};

// One login through the verifier; the AUTHENTICATE message it answered.
std::string LogIn(const TNtlmCase& row, TNtlmVerdict& verdict) {
    TLoginStart start = StartSystemLogin(TAuthScheme::Ntlm, TLoginIdentity{row.User, row.Password, "localhost"});
    if (start.Session == nullptr) {
        ADD_FAILURE() << start.WhyNot;
        return {};
    }
    EXPECT_EQ(start.Session->Scheme(), TAuthScheme::Ntlm);
    const TLoginStep opening = start.Session->Next({}, Clock::now() + 5s);
    EXPECT_EQ(opening.Kind, TLoginStep::TKind::Send) << opening.Reason;
    TNtlmVerifier verifier("Wonder land 7");
    const std::string challenge = verifier.Challenge(TokenOf(opening));
    EXPECT_FALSE(challenge.empty()) << "not a negotiate message: " << std::string(opening.Value);
    const TLoginStep answer = start.Session->Next(Base64Encode(challenge).view(), Clock::now() + 5s);
    EXPECT_EQ(answer.Kind, TLoginStep::TKind::Send) << answer.Reason;
    const std::string authenticate = TokenOf(answer);
    verdict = verifier.Verify(authenticate);
    // The proxy asked again: the login has nothing more to give.
    const TLoginStep after = start.Session->Next("TlRMTVNTUAACAAAA", Clock::now() + 5s);
    EXPECT_EQ(after.Kind, TLoginStep::TKind::Failed);
    return authenticate;
}

}  // namespace

TEST(SystemNtlm, TheAnswerIsVerifiedAgainstThePasswordForEachFormOfTheUserName) {
    const TNtlmCase cases[] = {
        {"right password", "alice", "Wonder land 7", true, "alice", ""},
        {"wrong password", "alice", "wonder land 7", false, "alice", ""},
        {"domain and user", "UPCHECK\\alice", "Wonder land 7", true, "alice", "UPCHECK"},
        {"wrong password with a domain", "UPCHECK\\alice", "Wonder land 8", false, "alice", "UPCHECK"},
        {"user principal name", "alice@upcheck.test", "Wonder land 7", true, "alice@upcheck.test", ""},
        {"wrong password with a principal name", "alice@upcheck.test", "Wonder land 77", false,
         "alice@upcheck.test", ""},
    };
    for (const TNtlmCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TNtlmVerdict verdict;
        LogIn(row, verdict);
        EXPECT_EQ(verdict.Accepted, row.Accepted) << verdict.Why;
        EXPECT_EQ(verdict.User, row.SentUser);
        EXPECT_EQ(verdict.Domain, row.SentDomain);
        if (!row.Accepted) {
            EXPECT_EQ(verdict.Why, "NTProofStr does not match the password");
        }
    }
}

// Each login draws a client challenge of its own: two logins of the same
// user to the same challenge answer differently, and both are accepted.
TEST(SystemNtlm, EachLoginHasAClientChallengeOfItsOwn) {
    const TNtlmCase row{"right password", "alice", "Wonder land 7", true, "alice", ""};
    TNtlmVerdict first, second;
    const std::string a = LogIn(row, first);
    const std::string b = LogIn(row, second);
    EXPECT_TRUE(first.Accepted) << first.Why;
    EXPECT_TRUE(second.Accepted) << second.Why;
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, b);
}

TEST(SystemNtlm, WithoutAUserNameThereIsNoSession) {
    const TLoginStart start = StartSystemLogin(TAuthScheme::Ntlm, TLoginIdentity{"", "", "localhost"});
    EXPECT_EQ(start.Session, nullptr);
    EXPECT_NE(start.WhyNot.find("user name"), std::string::npos) << start.WhyNot;
}
