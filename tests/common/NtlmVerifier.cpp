/*
 * Plays the server's half of an NTLMv2 login in memory: Challenge builds the type 2 message byte
 * by byte, and Verify parses the type 3 reply and recomputes its proof from the known password.
 * The two are tied by FChallenge, which a successful Challenge stores and Verify reads, so
 * Challenge has to come first. Integers pass through small little-endian helpers, and the hashing
 * through NtOwfV2 and NtProofStr. Malformed input is reported by an empty string or by a verdict
 * with its reason, not by an exception.
 */
#include "common/NtlmVerifier.h"

#include <cstddef>
#include <utility>

#include "protocol/f_Hash.h"

namespace upcheck::test {

namespace {

// The explicit length keeps the NUL at the end, which is part of the signature; built from the
// literal alone, the view would stop after seven characters.
constexpr std::string_view kSignature{"NTLMSSP\0", 8};

constexpr std::uint32_t kUnicode = 0x00000001;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNtlm = 0x00000200;
constexpr std::uint32_t kAlwaysSign = 0x00008000;
constexpr std::uint32_t kTargetTypeServer = 0x00020000;
constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kTargetInfo = 0x00800000;
constexpr std::uint32_t kVersion = 0x02000000;
constexpr std::uint32_t k128 = 0x20000000;
constexpr std::uint32_t k56 = 0x80000000;

// Works from the highest byte down, so 01 02 00 00 gives 0x201. The caller must make sure that
// four bytes exist at `at`. The cast to uint8_t keeps a char of 0x80 or more from being
// sign-extended.
std::uint32_t Le32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::uint16_t Le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

void Put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void Put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A field of a message: its bytes, or false when its length and offset
// point outside the message.
bool Field(std::string_view message, std::size_t at, std::string_view& out) {
    // The eight bytes are a length (2), the allocated length (2, not read) and an offset (4).
    if (message.size() < at + 8) return false;
    const std::size_t length = Le16(message, at);
    const std::size_t offset = Le32(message, at + 4);
    // Checking the offset first keeps the subtraction from wrapping. In a message of 100 bytes,
    // offset 90 with length 20 is refused (20 > 10), while offset 100 with length 0 is a valid
    // empty field.
    if (offset > message.size() || length > message.size() - offset) return false;
    out = message.substr(offset, length);
    return true;
}

void AvPair(std::string& out, std::uint16_t id, std::string_view value) {
    Put16(out, id);
    // The length counts bytes, not characters: "PROXY" in UTF-16 is written as 10.
    Put16(out, static_cast<std::uint16_t>(value.size()));
    out.append(value);
}

std::string AsciiUpper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

}  // namespace

std::string Utf16Le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

std::string FromUtf16Le(std::string_view bytes) {
    std::string out;
    // A single byte left over at the end is dropped, and empty input gives an empty string.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const std::uint16_t unit = Le16(bytes, i);
        out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return out;
}

std::string NtOwfV2(std::string_view password, std::string_view user, std::string_view domain) {
    const TMd4Digest ntHash = Md4(Utf16Le(password));
    // Only the user is upper-cased; the domain enters the hash as given, so its case matters.
    return std::string(HmacMd5(ntHash.View(), Utf16Le(AsciiUpper(user) + std::string(domain))).View());
}

std::string NtProofStr(std::string_view ntOwfV2, std::string_view serverChallenge, std::string_view blob) {
    THmacMd5 mac(ntOwfV2);
    mac.Update(serverChallenge);
    mac.Update(blob);
    return std::string(mac.Final().View());
}

TNtlmVerifier::TNtlmVerifier(std::string password) : FPassword(std::move(password)) {}

std::string TNtlmVerifier::Challenge(std::string_view negotiate, const std::array<std::uint8_t, 8>& serverChallenge) {
    // The size test comes first so that the reads after it stay inside the message. A refusal
    // returns before FChallenge is touched, so an earlier challenge stays in force.
    if (negotiate.size() < 16 || negotiate.substr(0, 8) != kSignature || Le32(negotiate, 8) != 1) return {};
    FChallenge = serverChallenge;
    const std::string targetName = Utf16Le("UPCHECK");
    std::string targetInfo;
    AvPair(targetInfo, 2, Utf16Le("UPCHECK"));                // NetBIOS domain name
    AvPair(targetInfo, 1, Utf16Le("PROXY"));                  // NetBIOS computer name
    AvPair(targetInfo, 4, Utf16Le("upcheck.test"));           // DNS domain name
    AvPair(targetInfo, 3, Utf16Le("proxy.upcheck.test"));     // DNS computer name
    AvPair(targetInfo, 0, {});                                // end of the list
    const std::uint32_t flags = kUnicode | kRequestTarget | kNtlm | kAlwaysSign | kTargetTypeServer |
                                kExtendedSessionSecurity | kTargetInfo | kVersion | k128 | k56;
    // The fixed part: signature 8, type 4, target name field 8, flags 4, challenge 8, reserved 8,
    // target info field 8, version 8.
    constexpr std::uint32_t kHeader = 56;
    std::string message(kSignature);
    Put32(message, 2);
    Put16(message, static_cast<std::uint16_t>(targetName.size()));
    Put16(message, static_cast<std::uint16_t>(targetName.size()));
    Put32(message, kHeader);
    Put32(message, flags);
    for (std::uint8_t byte : FChallenge) message.push_back(static_cast<char>(byte));
    message.append(8, '\0');  // reserved
    Put16(message, static_cast<std::uint16_t>(targetInfo.size()));
    Put16(message, static_cast<std::uint16_t>(targetInfo.size()));
    // The target info follows the name: 56 + 14 bytes of "UPCHECK" puts it at offset 70.
    Put32(message, kHeader + static_cast<std::uint32_t>(targetName.size()));
    message.append("\x06\x01\xb1\x1d\x00\x00\x00\x0f", 8);  // version 6.1 build 7601, NTLM revision 15
    message += targetName;
    message += targetInfo;
    return message;
}

TNtlmVerdict TNtlmVerifier::Verify(std::string_view authenticate) const {
    TNtlmVerdict verdict;
    // 64 bytes reach to the end of the flags at offset 60, so the fixed reads below stay in range.
    if (authenticate.size() < 64 || authenticate.substr(0, 8) != kSignature) {
        verdict.Why = "not an NTLM message";
        return verdict;
    }
    if (Le32(authenticate, 8) != 3) {
        verdict.Why = "message type " + std::to_string(Le32(authenticate, 8)) + ", not an authenticate message";
        return verdict;
    }
    std::string_view nt, domain, user, workstation;
    if (!Field(authenticate, 20, nt) || !Field(authenticate, 28, domain) || !Field(authenticate, 36, user) ||
        !Field(authenticate, 44, workstation)) {
        verdict.Why = "a field lies outside the message";
        return verdict;
    }
    if ((Le32(authenticate, 60) & kUnicode) == 0) {
        verdict.Why = "names not in UTF-16";
        return verdict;
    }
    // Filled in before the proof is checked, so that a later refusal still tells who tried to log
    // in.
    verdict.User = FromUtf16Le(user);
    verdict.Domain = FromUtf16Le(domain);
    verdict.Workstation = FromUtf16Le(workstation);
    // An NTLMv2 response is NTProofStr (16 bytes) and a blob that starts
    // with its version 1.1 and holds at least a time and a client nonce.
    if (nt.size() < 16 + 28 || nt[16] != 1 || nt[17] != 1) {
        verdict.Why = "not an NTLMv2 response (" + std::to_string(nt.size()) + " bytes)";
        return verdict;
    }
    const std::string key = NtOwfV2(FPassword, verdict.User, verdict.Domain);
    const std::string_view challenge(reinterpret_cast<const char*>(FChallenge.data()), FChallenge.size());
    // The first 16 bytes are the client's proof and the rest is the blob it was computed over.
    if (NtProofStr(key, challenge, nt.substr(16)) != nt.substr(0, 16)) {
        verdict.Why = "NTProofStr does not match the password";
        return verdict;
    }
    verdict.Accepted = true;
    return verdict;
}

}  // namespace upcheck::test
