#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/f_HttpCodec.h"
#include "protocol/f_Ntlm.h"

using namespace upcheck;

namespace {

std::string Unhex(std::string_view hex) {
    std::string out;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    }
    return out;
}

std::string Hex(std::string_view bytes) { return std::string(HexLower(bytes).view()); }

std::array<std::uint8_t, 8> Eight(std::string_view hex) {
    const std::string bytes = Unhex(hex);
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
    return out;
}

// MS-NLMP 4.2.4 (NTLMv2 authentication), typed in from the document: user
// "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aaaaaaaaaaaaaaaa, time 0, and the
// CHALLENGE_MESSAGE of 4.2.4.3 with its target info (NetBIOS domain
// "Domain", NetBIOS computer "Server", MsvAvEOL).
constexpr std::string_view kNlmpChallenge =
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef"
    "00000000000000002400240044000000060070170000000f5300650072007600"
    "6500720002000c0044006f006d00610069006e0001000c005300650072007600"
    "6500720000000000";
constexpr std::string_view kNlmpTargetInfo =
    "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000";
constexpr std::string_view kNlmpNtowfV2 = "0c868a403bfd7a93a3001ef22ef02e3f";       // 4.2.4.1.1
constexpr std::string_view kNlmpSessionBaseKey = "8de40ccadbc14a82f15cb0ad0de95ca3";  // 4.2.4.1.2
constexpr std::string_view kNlmpLmv2 = "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa";  // 4.2.4.2.1
constexpr std::string_view kNlmpNtProofStr = "68cd0ab851e51c96aabc927bebef6a1c";      // 4.2.4.2.2
// 4.2.4.2.2: the client blob (temp) after NTProofStr.
constexpr std::string_view kNlmpTemp =
    "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000"
    "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000" "00000000";

// What squid's /usr/lib/squid/ntlm_fake_auth (Debian's squid 5) answered,
// run by its helper protocol: "YR TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=\n"
// (our NEGOTIATE) on its stdin gave "TT <this>". Its target name field
// points at offset 0xaaaaaaae of a 49-byte message, and the message ends
// inside its target info fields.
constexpr std::string_view kFakeAuthChallenge = "TlRMTVNTUAACAAAACQAJAK6qqqoHgggA+FJw13LOxvgAAAAAAAA6AFdPUktHUk9VUA==";

// The fields of an AUTHENTICATE message, read independently of the builder.
struct TAuthenticateFields {
    std::uint32_t Type = 0;
    std::uint32_t Flags = 0;
    std::string Lm, Nt, Domain, User, Workstation, SessionKey;
    bool InBounds = true;
};

std::uint32_t Le(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

TAuthenticateFields ReadAuthenticate(std::string_view m) {
    TAuthenticateFields f;
    if (m.size() < 64 || m.substr(0, 8) != std::string_view("NTLMSSP\0", 8)) {
        f.InBounds = false;
        return f;
    }
    f.Type = Le(m, 8, 4);
    auto field = [&](std::size_t at, std::string& out) {
        const std::uint32_t length = Le(m, at, 2), max = Le(m, at + 2, 2), offset = Le(m, at + 4, 4);
        if (length != max || offset < 64 || offset + length > m.size()) {
            f.InBounds = false;
            return;
        }
        out = std::string(m.substr(offset, length));
    };
    field(12, f.Lm);
    field(20, f.Nt);
    field(28, f.Domain);
    field(36, f.User);
    field(44, f.Workstation);
    field(52, f.SessionKey);
    f.Flags = Le(m, 60, 4);
    return f;
}

std::string Utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// A CHALLENGE message built from its parts, for the malformation table.
std::string Challenge(std::uint32_t flags, std::string_view targetName, std::string_view targetInfo) {
    std::string m("NTLMSSP\0", 8);
    auto put16 = [&m](unsigned v) {
        m.push_back(static_cast<char>(v & 0xFF));
        m.push_back(static_cast<char>(v >> 8 & 0xFF));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put32(2);
    put16(static_cast<unsigned>(targetName.size()));
    put16(static_cast<unsigned>(targetName.size()));
    put32(48);
    put32(flags);
    m += Unhex("0123456789abcdef");
    m.append(8, '\0');
    put16(static_cast<unsigned>(targetInfo.size()));
    put16(static_cast<unsigned>(targetInfo.size()));
    put32(static_cast<std::uint32_t>(48 + targetName.size()));
    m.append(targetName);
    m.append(targetInfo);
    return m;
}

void Patch32(std::string& m, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
}
void Patch16(std::string& m, std::size_t at, unsigned v) {
    m[at] = static_cast<char>(v & 0xFF);
    m[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

constexpr std::uint32_t kUnicodeAndInfo = kNtlmFlagUnicode | kNtlmFlagNtlm | kNtlmFlagTargetInfo;

// A session's sources: a fixed time and fixed client challenge, counting calls.
struct TFixedSources {
    std::uint64_t Time = 0;
    std::uint8_t Fill = 0xaa;
    bool RandomWorks = true;
    int NowCalls = 0;

    TNtlmSources Make() {
        return TNtlmSources{[this] {
                                ++NowCalls;
                                return Time;
                            },
                            [this](std::span<std::uint8_t> out) {
                                for (auto& b : out) b = Fill;
                                return RandomWorks;
                            }};
    }
};

// The message a step carries, after "NTLM ".
std::string MessageOf(const TLoginStep& step) {
    const std::string_view value = step.Value;
    if (value.substr(0, 5) != "NTLM ") return {};
    const std::optional<std::string> bytes = Base64Decode(value.substr(5), 1 << 16);
    return bytes ? *bytes : std::string();
}

}  // namespace

// MS-NLMP 4.2.4: NTOWFv2, the LMv2 and NTLMv2 responses and the session base
// key of the document's example.
TEST(Ntlm, MsNlmpNtlmV2Vectors) {
    const std::optional<TMd5Digest> key = NtlmOwfV2("Password", "User", "Domain");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(Hex(key->View()), kNlmpNtowfV2);
    // The user is upper-cased, the domain is not.
    EXPECT_EQ(Hex(NtlmOwfV2("Password", "USER", "Domain")->View()), kNlmpNtowfV2);
    EXPECT_NE(Hex(NtlmOwfV2("Password", "User", "DOMAIN")->View()), kNlmpNtowfV2);

    const TNtlmV2Response response = ComputeNtlmV2Response(*key, Eight("0123456789abcdef"), Eight("aaaaaaaaaaaaaaaa"),
                                                           0, Unhex(kNlmpTargetInfo), false);
    EXPECT_EQ(Hex(std::string_view(response.NtResponse).substr(0, 16)), kNlmpNtProofStr);
    EXPECT_EQ(Hex(std::string_view(response.NtResponse).substr(16)), kNlmpTemp);
    EXPECT_EQ(Hex(response.LmResponse), kNlmpLmv2);
    EXPECT_EQ(Hex(response.SessionBaseKey.View()), kNlmpSessionBaseKey);

    // With an MsvAvTimestamp in the challenge the LM response is Z(24).
    const TNtlmV2Response zero = ComputeNtlmV2Response(*key, Eight("0123456789abcdef"), Eight("aaaaaaaaaaaaaaaa"), 0,
                                                       Unhex(kNlmpTargetInfo), true);
    EXPECT_EQ(zero.LmResponse, std::string(24, '\0'));
    EXPECT_EQ(zero.NtResponse, response.NtResponse);
}

// The CHALLENGE_MESSAGE of 4.2.4.3 reads back to its fields, and the
// AUTHENTICATE answering it carries the document's responses and names.
TEST(Ntlm, MsNlmpChallengeAndAuthenticate) {
    const TNtlmChallengeDecode decoded = DecodeNtlmChallenge(Unhex(kNlmpChallenge));
    ASSERT_EQ(decoded.Error, TNtlmChallengeError::Ok) << NtlmChallengeErrorName(decoded.Error);
    const TNtlmChallenge& c = decoded.Challenge;
    EXPECT_EQ(c.Flags, 0xe28a8233u);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(c.ServerChallenge.data()), 8)), "0123456789abcdef");
    EXPECT_EQ(c.TargetName, Utf16("Server"));
    EXPECT_EQ(Hex(c.TargetInfo), kNlmpTargetInfo);
    EXPECT_FALSE(c.Timestamp.has_value());

    TNtlmCredentials credentials;
    ASSERT_EQ(MakeNtlmCredentials("Domain\\User", "Password", credentials), TNtlmAnswerError::Ok);
    const TNtlmAuthenticate answer = BuildNtlmAuthenticate(c, credentials, Eight("aaaaaaaaaaaaaaaa"), 0);
    ASSERT_EQ(answer.Error, TNtlmAnswerError::Ok) << NtlmAnswerErrorName(answer.Error);
    const TAuthenticateFields f = ReadAuthenticate(answer.Message);
    ASSERT_TRUE(f.InBounds);
    EXPECT_EQ(f.Type, 3u);
    EXPECT_EQ(Hex(f.Lm), kNlmpLmv2);
    EXPECT_EQ(Hex(f.Nt), std::string(kNlmpNtProofStr) + std::string(kNlmpTemp));
    EXPECT_EQ(f.Domain, Utf16("Domain"));
    EXPECT_EQ(f.User, Utf16("User"));
    EXPECT_EQ(f.Workstation, "");
    EXPECT_EQ(f.SessionKey, "");
    // What both sides share of Unicode, NTLM, always-sign, extended session
    // security and target info: no key exchange, signing, sealing or version.
    EXPECT_EQ(f.Flags, kNtlmFlagUnicode | kNtlmFlagNtlm | kNtlmFlagAlwaysSign | kNtlmFlagExtendedSessionSecurity |
                           kNtlmFlagTargetInfo);
}

// The NEGOTIATE message: signature, type 1, the flags, empty domain and
// workstation.
TEST(Ntlm, NegotiateMessage) {
    const std::string m = MakeNtlmNegotiateMessage();
    EXPECT_EQ(Hex(m), "4e544c4d53535000" "01000000" "07820800" "0000000000000000" "0000000000000000");
    EXPECT_EQ(Le(m, 12, 4), kNtlmFlagUnicode | kNtlmFlagOem | kNtlmFlagRequestTarget | kNtlmFlagNtlm |
                                kNtlmFlagAlwaysSign | kNtlmFlagExtendedSessionSecurity);
}

// Every malformation of a CHALLENGE gets its own reason, and nothing is read
// outside the message (AddressSanitizer checks the reads: each case is a
// fresh heap block of exactly its bytes).
TEST(Ntlm, MalformedChallenges) {
    const std::string name = Utf16("Server");
    const std::string info = Unhex(kNlmpTargetInfo);
    const std::string good = Challenge(kUnicodeAndInfo, name, info);
    ASSERT_EQ(DecodeNtlmChallenge(good).Error, TNtlmChallengeError::Ok);

    struct TCase {
        const char* What;
        std::string Message;
        TNtlmChallengeError Error;
    };
    std::vector<TCase> cases;
    auto add = [&cases](const char* what, std::string m, TNtlmChallengeError e) {
        cases.push_back(TCase{what, std::move(m), e});
    };
    using E = TNtlmChallengeError;
    add("empty", "", E::TooShort);
    add("cut inside the server challenge", good.substr(0, 31), E::TooShort);
    add("over the cap", good + std::string(kMaxNtlmChallengeBytes, 'x'), E::TooLong);
    {
        std::string m = good;
        m[7] = 'X';
        add("signature without its NUL", m, E::BadSignature);
    }
    add("another protocol", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", E::BadSignature);
    {
        std::string m = good;
        Patch32(m, 8, 3);
        add("an AUTHENTICATE", m, E::WrongType);
        Patch32(m, 8, 0x02000000);
        add("type in the wrong byte order", m, E::WrongType);
    }
    {
        std::string m = good;
        Patch32(m, 16, static_cast<std::uint32_t>(m.size() - 2));
        add("target name runs past the end (the name is dropped, not read)", m, E::Ok);
        Patch32(m, 16, 0xFFFFFFF8u);
        add("target name offset wraps with its length (dropped)", m, E::Ok);
        Patch32(m, 16, static_cast<std::uint32_t>(m.size() + 1));
        Patch16(m, 12, 0);
        add("empty target name far away (not read)", m, E::Ok);
    }
    {
        std::string m = good;
        Patch32(m, 44, static_cast<std::uint32_t>(m.size() + 1));
        add("target info starts past the end", m, E::TargetInfoOutside);
        Patch32(m, 44, 0xFFFFFFFFu);
        add("target info offset at the top", m, E::TargetInfoOutside);
        Patch32(m, 44, 48 + 12);
        Patch16(m, 40, 0xFFFF);
        add("target info length past the end", m, E::TargetInfoOutside);
    }
    add("target info flag, message ends before its fields", Challenge(kUnicodeAndInfo, "", info).substr(0, 40),
        E::TargetInfoMissing);
    add("no target info flag, no target info fields", Challenge(kNtlmFlagUnicode, "", "").substr(0, 32), E::Ok);
    add("AV list without MsvAvEOL", Challenge(kUnicodeAndInfo, name, info.substr(0, info.size() - 4)), E::AvEolMissing);
    add("AV list cut inside a pair header", Challenge(kUnicodeAndInfo, name, info.substr(0, info.size() - 2)),
        E::AvPairOutside);
    add("AV pair value longer than the list", Challenge(kUnicodeAndInfo, name, Unhex("02000c00440000000000")),
        E::AvPairOutside);
    add("AV pair length 0xFFFF", Challenge(kUnicodeAndInfo, name, Unhex("0100ffff00000000")), E::AvPairOutside);
    add("MsvAvEOL with a value", Challenge(kUnicodeAndInfo, name, Unhex("0000020041000000")), E::AvEolNotEmpty);
    add("MsvAvTimestamp of four bytes", Challenge(kUnicodeAndInfo, name, Unhex("070004000102030400000000")),
        E::BadTimestamp);
    add("bytes after MsvAvEOL are dropped", Challenge(kUnicodeAndInfo, name, info + "junk"), E::Ok);
    {
        const std::optional<std::string> fake = Base64Decode(kFakeAuthChallenge, 4096);
        ASSERT_TRUE(fake.has_value());
        add("squid's ntlm_fake_auth (its target name dropped)", *fake, E::Ok);
    }

    for (const TCase& c : cases) {
        // A block of its own, of exactly the message's size.
        const std::vector<char> block(c.Message.begin(), c.Message.end());
        const TNtlmChallengeDecode d = DecodeNtlmChallenge(std::string_view(block.data(), block.size()));
        EXPECT_EQ(NtlmChallengeErrorName(d.Error), std::string(NtlmChallengeErrorName(c.Error))) << c.What;
        if (d.Error != TNtlmChallengeError::Ok) {
            EXPECT_TRUE(d.Challenge.TargetName.empty() && d.Challenge.TargetInfo.empty()) << c.What;
        }
    }
}

// What the decoder keeps of a well-formed challenge: the target info up to
// MsvAvEOL and the first MsvAvTimestamp.
TEST(Ntlm, ChallengeTimestampAndTargetInfo) {
    const std::string info = Unhex("02000c0044006f006d00610069006e00" "07000800" "0011223344556677" "07000800"
                                   "ffffffffffffffff" "00000000");
    const TNtlmChallengeDecode d = DecodeNtlmChallenge(Challenge(kUnicodeAndInfo, Utf16("D"), info + "tail"));
    ASSERT_EQ(d.Error, TNtlmChallengeError::Ok);
    EXPECT_EQ(d.Challenge.TargetInfo, info);
    ASSERT_TRUE(d.Challenge.Timestamp.has_value());
    EXPECT_EQ(*d.Challenge.Timestamp, 0x7766554433221100ull);
    EXPECT_EQ(d.Challenge.TargetName, Utf16("D"));
}

// The session's rounds: NEGOTIATE, then AUTHENTICATE for the proxy's
// challenge, then Failed when the proxy asks again.
TEST(Ntlm, SessionRounds) {
    TFixedSources sources;
    const auto session = MakeNtlmSession(TLoginIdentity{"Domain\\User", "Password", "proxy.example"}, sources.Make());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->Scheme(), TAuthScheme::Ntlm);
    const auto deadline = std::chrono::steady_clock::now();

    const TLoginStep first = session->Next("", deadline);
    ASSERT_EQ(first.Kind, TLoginStep::TKind::Send) << first.Reason;
    EXPECT_EQ(MessageOf(first), MakeNtlmNegotiateMessage());
    EXPECT_EQ(std::string_view(first.Value), "NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=");

    const TLoginStep second = session->Next(std::string_view(Base64Encode(Unhex(kNlmpChallenge))), deadline);
    ASSERT_EQ(second.Kind, TLoginStep::TKind::Send) << second.Reason;
    const TAuthenticateFields f = ReadAuthenticate(MessageOf(second));
    ASSERT_TRUE(f.InBounds);
    EXPECT_EQ(f.Type, 3u);
    EXPECT_EQ(Hex(f.Lm), kNlmpLmv2);
    EXPECT_EQ(Hex(f.Nt), std::string(kNlmpNtProofStr) + std::string(kNlmpTemp));
    EXPECT_EQ(f.User, Utf16("User"));
    EXPECT_EQ(f.Domain, Utf16("Domain"));
    EXPECT_EQ(sources.NowCalls, 1) << "no MsvAvTimestamp: the time comes from the source";
    for (char c : std::string_view(second.Value)) EXPECT_TRUE(c >= 0x20 && c < 0x7F);

    const TLoginStep third = session->Next(std::string_view(Base64Encode(Unhex(kNlmpChallenge))), deadline);
    EXPECT_EQ(third.Kind, TLoginStep::TKind::Failed);
    EXPECT_TRUE(third.Value.empty());
    EXPECT_NE(third.Reason.find("refused"), std::string::npos) << third.Reason;
}

// A challenge with MsvAvTimestamp: the blob carries the proxy's time, not
// ours, and the LM response is zeros.
TEST(Ntlm, SessionUsesTheChallengesTimestamp) {
    TFixedSources sources;
    sources.Time = 0x0102030405060708ull;
    const auto session = MakeNtlmSession(TLoginIdentity{"user", "pw", ""}, sources.Make());
    const auto deadline = std::chrono::steady_clock::now();
    ASSERT_EQ(session->Next("", deadline).Kind, TLoginStep::TKind::Send);
    const std::string info = Unhex("07000800" "8877665544332211" "00000000");
    const TLoginStep step = session->Next(std::string_view(Base64Encode(Challenge(kUnicodeAndInfo, "", info))), deadline);
    ASSERT_EQ(step.Kind, TLoginStep::TKind::Send) << step.Reason;
    const TAuthenticateFields f = ReadAuthenticate(MessageOf(step));
    ASSERT_TRUE(f.InBounds);
    EXPECT_EQ(f.Lm, std::string(24, '\0'));
    ASSERT_GE(f.Nt.size(), 16u + 16u);
    EXPECT_EQ(Hex(f.Nt.substr(16 + 8, 8)), "8877665544332211");
    EXPECT_EQ(f.Domain, "");
    EXPECT_EQ(f.User, Utf16("user"));
    EXPECT_EQ(sources.NowCalls, 0);
}

// Challenges of proxies that send less than a current one: squid's
// ntlm_fake_auth (a target name field that points outside the message, no
// target info) and a challenge without target info. The name is dropped,
// and the NTLMv2 answer's blob carries an AV list of MsvAvEOL alone.
TEST(Ntlm, ChallengesWithoutTargetInfoAreAnswered) {
    const std::optional<std::string> fake = Base64Decode(kFakeAuthChallenge, 4096);
    ASSERT_TRUE(fake.has_value());
    const TNtlmChallengeDecode decoded = DecodeNtlmChallenge(*fake);
    ASSERT_EQ(decoded.Error, TNtlmChallengeError::Ok);
    EXPECT_TRUE(decoded.Challenge.TargetNameUnreadable);
    EXPECT_TRUE(decoded.Challenge.TargetName.empty());
    EXPECT_TRUE(decoded.Challenge.TargetInfo.empty());
    const std::string tokens[] = {std::string(kFakeAuthChallenge),
                                  std::string(Base64Encode(Challenge(kNtlmFlagUnicode, "", "")).view())};
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        TFixedSources sources;
        const auto session = MakeNtlmSession(TLoginIdentity{"DOMAIN\\user", "pw", ""}, sources.Make());
        ASSERT_EQ(session->Next("", std::chrono::steady_clock::now()).Kind, TLoginStep::TKind::Send);
        const TLoginStep answer = session->Next(token, std::chrono::steady_clock::now());
        ASSERT_EQ(answer.Kind, TLoginStep::TKind::Send) << answer.Reason;
        const TAuthenticateFields f = ReadAuthenticate(MessageOf(answer));
        ASSERT_TRUE(f.InBounds);
        EXPECT_EQ(f.Domain, Utf16("DOMAIN"));
        EXPECT_EQ(f.User, Utf16("user"));
        // NTProofStr (16), then the blob: header 8, time 8, client challenge 8,
        // 4 reserved, the AV list (MsvAvEOL: 4 zero bytes), 4 reserved.
        ASSERT_EQ(f.Nt.size(), 16u + 28u + 4u + 4u);
        EXPECT_EQ(Hex(f.Nt.substr(16 + 16, 8)), "aaaaaaaaaaaaaaaa");
        EXPECT_EQ(Hex(f.Nt.substr(16 + 28)), "0000000000000000");
    }
}

// Steps that cannot be made fail with their reason, and carry no value.
TEST(Ntlm, SessionFailures) {
    const auto deadline = std::chrono::steady_clock::now();
    const std::string nlmp = std::string(Base64Encode(Unhex(kNlmpChallenge)).view());
    struct TCase {
        const char* What;
        TLoginIdentity Identity;
        bool RandomWorks;
        std::string Token;  // for the second round; empty: the first round must fail
        const char* Reason; // a part of the reason
    };
    const TCase cases[] = {
        {"no user name (no logged-on user here)", {"", "", ""}, true, "", "user name"},
        {"a domain but no user", {"DOMAIN\\", "pw", ""}, true, "", "user name"},
        {"user not UTF-8", {"us\xC0\xAFr", "pw", ""}, true, "", "user_not_utf8"},
        {"password not UTF-8", {"user", "p\xED\xA0\x80w", ""}, true, "", "password_not_utf8"},
        {"no challenge in the 407", {"user", "pw", ""}, true, "-", "no NTLM challenge"},
        {"challenge not base64", {"user", "pw", ""}, true, "TlRMTVNT*UAAC", "not base64"},
        {"challenge too long", {"user", "pw", ""}, true, std::string(6000, 'A'), "too_long"},
        {"no random bytes", {"user", "pw", ""}, false, nlmp, "random"},
        {"OEM only", {"user", "pw", ""}, true,
         std::string(Base64Encode(Challenge(kNtlmFlagOem | kNtlmFlagTargetInfo, "", Unhex("00000000"))).view()),
         "not_unicode"},
    };
    for (const TCase& c : cases) {
        TFixedSources sources;
        sources.RandomWorks = c.RandomWorks;
        const auto session = MakeNtlmSession(c.Identity, sources.Make());
        TLoginStep step = session->Next("", deadline);
        if (!c.Token.empty()) {
            ASSERT_EQ(step.Kind, TLoginStep::TKind::Send) << c.What;
            step = session->Next(c.Token == "-" ? std::string_view() : std::string_view(c.Token), deadline);
        }
        EXPECT_EQ(step.Kind, TLoginStep::TKind::Failed) << c.What;
        EXPECT_TRUE(step.Value.empty()) << c.What;
        EXPECT_NE(step.Reason.find(c.Reason), std::string::npos) << c.What << ": " << step.Reason;
    }
}

// The forms of a configured user name: what goes into the message's user
// and domain fields, and the key made of them.
TEST(Ntlm, UserNameForms) {
    const struct {
        const char* Configured;
        const char* User;
        const char* Domain;
    } cases[] = {
        {"Domain\\User", "User", "Domain"},
        {"CORP\\alice", "alice", "CORP"},
        {"alice@corp.example", "alice@corp.example", ""},  // a UPN goes whole, with an empty domain
        {"alice", "alice", ""},
        {"\\alice", "alice", ""},
        {"CORP\\a\\b", "a\\b", "CORP"},  // the first backslash splits
    };
    const std::string challenge = Unhex(kNlmpChallenge);
    for (const auto& c : cases) {
        const TNtlmUserName split = SplitNtlmUserName(c.Configured);
        EXPECT_EQ(split.User, c.User) << c.Configured;
        EXPECT_EQ(split.Domain, c.Domain) << c.Configured;

        TNtlmCredentials credentials;
        ASSERT_EQ(MakeNtlmCredentials(c.Configured, "Password", credentials), TNtlmAnswerError::Ok) << c.Configured;
        EXPECT_EQ(credentials.OwfV2, *NtlmOwfV2("Password", c.User, c.Domain)) << c.Configured;
        const TNtlmAuthenticate answer = BuildNtlmAuthenticate(DecodeNtlmChallenge(challenge).Challenge, credentials,
                                                               Eight("aaaaaaaaaaaaaaaa"), 0);
        ASSERT_EQ(answer.Error, TNtlmAnswerError::Ok) << c.Configured;
        const TAuthenticateFields f = ReadAuthenticate(answer.Message);
        EXPECT_EQ(f.User, Utf16(c.User)) << c.Configured;
        EXPECT_EQ(f.Domain, Utf16(c.Domain)) << c.Configured;
    }
    TNtlmCredentials none;
    EXPECT_EQ(MakeNtlmCredentials("CORP\\", "pw", none), TNtlmAnswerError::NoUser);
    EXPECT_EQ(MakeNtlmCredentials("", "pw", none), TNtlmAnswerError::NoUser);
}

// UTF-8 to UTF-16LE: what is well-formed converts (with the upper case of
// the user name where asked), what is not is refused.
TEST(Ntlm, Utf8ToUtf16) {
    const struct {
        const char* Utf8;
        bool Upper;
        const char* Hex;  // nullptr: refused
    } cases[] = {
        {"", false, ""},
        {"Ab", false, "41006200"},
        {"Ab", true, "41004200"},
        {"\xC3\xA9", false, "e900"},              // é
        {"\xC3\xA9\xC3\xBF", true, "c9007801"},   // é ÿ -> É Ÿ
        {"\xD0\xB4\xCE\xB1", true, "14049103"},   // д α -> Д Α
        {"\xE4\xB8\xAD", true, "2d4e"},           // 中: no case
        {"\xF0\x9F\x98\x80", false, "3dd800de"},  // U+1F600: a surrogate pair
        {"\xC3\xB7", true, "f700"},               // ÷ has no upper case
        {"\x80", false, nullptr},                 // a stray continuation byte
        {"\xC0\xAF", false, nullptr},             // overlong "/"
        {"\xE0\x80\xAF", false, nullptr},         // overlong "/" in three bytes
        {"\xED\xA0\x80", false, nullptr},         // a surrogate
        {"\xF4\x90\x80\x80", false, nullptr},     // past U+10FFFF
        {"\xE4\xB8", false, nullptr},             // cut short
        {"a\xE4" "b", false, nullptr},            // continuation missing
        {"\xFF", false, nullptr},
    };
    for (const auto& c : cases) {
        TSecretText out("kept");
        const bool ok = Utf8ToUtf16Le(c.Utf8, out, c.Upper);
        if (c.Hex == nullptr) {
            EXPECT_FALSE(ok) << Hex(c.Utf8);
            EXPECT_TRUE(out.empty()) << Hex(c.Utf8);
        } else {
            ASSERT_TRUE(ok) << Hex(c.Utf8);
            EXPECT_EQ(Hex(out), Hex("kept") + c.Hex) << Hex(c.Utf8);
        }
    }
}
