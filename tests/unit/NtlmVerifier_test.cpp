// The tests' NTLM verifier (tests/common/NtlmVerifier.h), which the Windows
// tests check SSPI's NTLM logins against: its NTOWFv2 and NTProofStr are
// those of MS-NLMP's published example, and it accepts an authenticate
// message made with its password and refuses every one that differs in the
// password, the names it was made for, the challenge or the blob.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/NtlmVerifier.h"
#include "protocol/f_Hash.h"

using namespace upcheck;
using namespace upcheck::test;

namespace {

std::string Hex(std::string_view bytes) { return std::string(HexLower(bytes).view()); }

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

void Put16(std::string& out, std::size_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, std::size_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// MS-NLMP 4.2.4.1.1, 4.2.4.2.2: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa..aa,
// time 0, the target information "Domain" and "Server".
std::string ExampleBlob() {
    std::string blob = Bytes({1, 1, 0, 0, 0, 0, 0, 0});
    blob.append(8, '\0');                    // time
    blob.append(8, static_cast<char>(0xaa)); // client challenge
    blob.append(4, '\0');
    std::string info;
    Put16(info, 2);
    Put16(info, 12);
    info += Utf16Le("Domain");
    Put16(info, 1);
    Put16(info, 12);
    info += Utf16Le("Server");
    info.append(4, '\0');
    blob += info;
    blob.append(4, '\0');
    return blob;
}

std::string ServerChallenge() { return Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}); }

// An authenticate message as a client makes it, for `password`.
std::string Authenticate(std::string_view user, std::string_view domain, std::string_view password,
                         std::string_view challenge, const std::string& blob) {
    const std::string nt = NtProofStr(NtOwfV2(password, user, domain), challenge, blob) + blob;
    const std::string domainBytes = Utf16Le(domain);
    const std::string userBytes = Utf16Le(user);
    const std::string workstation = Utf16Le("CLIENT");
    const std::string lm(24, '\0');
    std::string message("NTLMSSP\0", 8);
    Put32(message, 3);
    std::size_t offset = 64;
    for (const std::string* field : {&lm, &nt, &domainBytes, &userBytes, &workstation}) {
        Put16(message, field->size());
        Put16(message, field->size());
        Put32(message, offset);
        offset += field->size();
    }
    Put16(message, 0);  // no session key
    Put16(message, 0);
    Put32(message, offset);
    Put32(message, 0x00000001 | 0x00000200 | 0x00080000);  // Unicode, NTLM, extended session security
    for (const std::string* field : {&lm, &nt, &domainBytes, &userBytes, &workstation}) message += *field;
    return message;
}

std::string Negotiate() {
    std::string message("NTLMSSP\0", 8);
    Put32(message, 1);
    Put32(message, 0x00000001 | 0x00000200);
    message.append(16, '\0');
    return message;
}

TEST(NtlmVerifier, MatchesThePublishedExample) {
    EXPECT_EQ(Hex(NtOwfV2("Password", "User", "Domain")), "0c868a403bfd7a93a3001ef22ef02e3f");
    EXPECT_EQ(Hex(NtProofStr(NtOwfV2("Password", "User", "Domain"), ServerChallenge(), ExampleBlob())),
              "68cd0ab851e51c96aabc927bebef6a1c");
}

TEST(NtlmVerifier, ChallengeCarriesItsNonceAndTargetInformation) {
    TNtlmVerifier verifier("Password");
    EXPECT_EQ(verifier.Challenge("NTLMSSP"), "");
    EXPECT_EQ(verifier.Challenge(std::string("NTLMSSP\0\x02\0\0\0", 12) + std::string(8, '\0')), "");
    const std::string challenge = verifier.Challenge(Negotiate());
    ASSERT_GE(challenge.size(), 56u);
    EXPECT_EQ(challenge.substr(0, 12), std::string("NTLMSSP\0\x02\0\0\0", 12));
    EXPECT_EQ(challenge.substr(24, 8), ServerChallenge());
    EXPECT_NE(challenge.find(Utf16Le("proxy.upcheck.test")), std::string::npos);
}

struct TVerifyCase {
    const char* Name;
    std::string Message;
    bool Accepted;
    const char* Why;
};

TEST(NtlmVerifier, AcceptsOnlyTheRightResponse) {
    TNtlmVerifier verifier("Password");
    ASSERT_FALSE(verifier.Challenge(Negotiate()).empty());
    const std::string blob = ExampleBlob();
    const std::string right = Authenticate("User", "Domain", "Password", ServerChallenge(), blob);
    std::string alteredBlob = right;
    alteredBlob[64 + 24 + 16 + 9] ^= 1;  // a byte of the time inside the NT response's blob
    std::string otherUser = Authenticate("User", "Domain", "Password", ServerChallenge(), blob);
    // The same response under another user's name.
    otherUser.replace(otherUser.size() - Utf16Le("CLIENT").size() - Utf16Le("User").size(), Utf16Le("User").size(),
                      Utf16Le("Uzer"));
    std::string outside = right;
    outside[20 + 4] = static_cast<char>(0xF0);  // the NT response's offset far past the end
    std::string ntlmV1 = Authenticate("User", "Domain", "Password", ServerChallenge(), blob);
    ntlmV1[64 + 24 + 16] = 0;  // the blob's version byte
    const TVerifyCase cases[] = {
        {"right password", right, true, ""},
        {"user in other letter case", Authenticate("USER", "Domain", "Password", ServerChallenge(), blob), true, ""},
        {"wrong password", Authenticate("User", "Domain", "Passwort", ServerChallenge(), blob), false,
         "NTProofStr does not match the password"},
        {"empty password", Authenticate("User", "Domain", "", ServerChallenge(), blob), false,
         "NTProofStr does not match the password"},
        {"other challenge", Authenticate("User", "Domain", "Password", Bytes({1, 2, 3, 4, 5, 6, 7, 8}), blob), false,
         "NTProofStr does not match the password"},
        {"blob altered", alteredBlob, false, "NTProofStr does not match the password"},
        {"other user name", otherUser, false, "NTProofStr does not match the password"},
        {"field outside", outside, false, "a field lies outside the message"},
        {"not NTLMv2", ntlmV1, false, "not an NTLMv2 response (84 bytes)"},
        {"negotiate message", Negotiate() + std::string(40, '\0'), false,
         "message type 1, not an authenticate message"},
        {"short", right.substr(0, 40), false, "not an NTLM message"},
    };
    for (const TVerifyCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const TNtlmVerdict verdict = verifier.Verify(row.Message);
        EXPECT_EQ(verdict.Accepted, row.Accepted);
        EXPECT_EQ(verdict.Why, row.Why);
    }
    const TNtlmVerdict accepted = verifier.Verify(right);
    EXPECT_EQ(accepted.User, "User");
    EXPECT_EQ(accepted.Domain, "Domain");
    EXPECT_EQ(accepted.Workstation, "CLIENT");
}

}  // namespace
