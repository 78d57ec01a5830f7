// The server side of an NTLM login, for tests: it answers a client's
// negotiate message with a challenge and checks the client's authenticate
// message against a password it knows, as a proxy's domain controller
// would. Only NTLMv2 is accepted (NTProofStr = HMAC-MD5(NTOWFv2, server
// challenge ‖ blob), NTOWFv2 = HMAC-MD5(MD4(UTF-16LE(password)),
// UTF-16LE(upper-case user ‖ domain))); the user and domain are those the
// authenticate message names. Names and password are ASCII (the upper case
// of the user is ASCII's).
//
// What it checks is what tells a right password from a wrong one; it does
// not check the MIC, the session key or the time stamp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace upcheck::test {

struct TNtlmVerdict {
    bool Accepted = false;
    std::string Why;     // when refused: which check failed
    std::string User;    // as the authenticate message names them (ASCII of UTF-16)
    std::string Domain;
    std::string Workstation;
};

class TNtlmVerifier {
public:
    // `password` is the one the server knows.
    explicit TNtlmVerifier(std::string password);

    // The challenge message (type 2) for a negotiate message (type 1):
    // empty when `negotiate` is not one. The server challenge is fixed per
    // verifier (`serverChallenge`).
    std::string Challenge(std::string_view negotiate,
                          const std::array<std::uint8_t, 8>& serverChallenge = kDefaultChallenge);

    // Checks an authenticate message (type 3) against the last challenge.
    TNtlmVerdict Verify(std::string_view authenticate) const;

    static constexpr std::array<std::uint8_t, 8> kDefaultChallenge{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

private:
    std::string FPassword;
    std::array<std::uint8_t, 8> FChallenge{};
};

// NTOWFv2 and NTProofStr as bytes, for the checks above and for a table
// against published values.
std::string NtOwfV2(std::string_view password, std::string_view user, std::string_view domain);
std::string NtProofStr(std::string_view ntOwfV2, std::string_view serverChallenge, std::string_view blob);

// ASCII text as UTF-16LE bytes, and back (non-ASCII units become '?').
std::string Utf16Le(std::string_view ascii);
std::string FromUtf16Le(std::string_view bytes);

}  // namespace upcheck::test
