// Fuzz target: the answer to a Digest challenge, from arbitrary challenge
// parameters, user, password, URI and cnonce. Beside the sanitizers it checks
// what the request relies on: an answer is one header value without a
// control byte (no CR or LF from the proxy or the user can start a header
// line), its quoted strings give back exactly the texts that went in (no
// parameter can break out of its quotes and add another), the response is
// the hex of the chosen hash, the challenge's own verdict agrees, and the
// same inputs give the same answer.
//
// The input: a flags byte (opaque sent, qop sent, userhash, stale), a byte
// picking the algorithm (one of the known names or the text of a field), a
// byte of stale retries, four bytes of nonce count, then the fields realm,
// nonce, opaque, qop, algorithm, user, password, method, URI and cnonce, each
// ended by a 0xFF byte.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/f_DigestAuth.h"
#include "protocol/f_Hash.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

// The parameters of a value "Digest name=value, name="quoted", ...", quoted
// strings unescaped. std::nullopt when it is not of that form.
std::optional<std::map<std::string, std::string>> ParseValue(std::string_view value) {
    constexpr std::string_view kScheme = "Digest ";
    if (value.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    value.remove_prefix(kScheme.size());
    std::map<std::string, std::string> params;
    while (!value.empty()) {
        const std::size_t eq = value.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        const std::string name(value.substr(0, eq));
        value.remove_prefix(eq + 1);
        std::string text;
        if (!value.empty() && value.front() == '"') {
            std::size_t i = 1;
            for (; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\') {
                    if (++i == value.size()) return std::nullopt;
                }
                text.push_back(value[i]);
            }
            if (i == value.size()) return std::nullopt;
            value.remove_prefix(i + 1);
        } else {
            const std::size_t end = value.find(',');
            text = std::string(value.substr(0, end));
            value.remove_prefix(end == std::string_view::npos ? value.size() : end);
        }
        if (!params.emplace(name, text).second) return std::nullopt;  // a parameter twice
        if (value.empty()) break;
        if (value.substr(0, 2) != ", ") return std::nullopt;
        value.remove_prefix(2);
    }
    return params;
}

bool IsLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const std::uint8_t flags = data[0];
    const std::uint8_t pick = data[1];
    const unsigned retries = data[2] % 4;
    const std::uint32_t count = static_cast<std::uint32_t>(data[3]) << 24 | static_cast<std::uint32_t>(data[4]) << 16 |
                                static_cast<std::uint32_t>(data[5]) << 8 | data[6];
    std::string_view rest(reinterpret_cast<const char*>(data) + 7, size - 7);

    std::vector<std::string_view> fields;
    while (fields.size() < 10) {
        const std::size_t end = rest.find('\xFF');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }

    TDigestChallenge challenge;
    challenge.Realm = fields[0];
    challenge.Nonce = fields[1];
    if (flags & 1) challenge.Opaque = std::string(fields[2]);
    if (flags & 2) challenge.Qop = std::string(fields[3]);
    static constexpr const char* kAlgorithms[] = {"", "MD5", "MD5-sess", "SHA-256", "sha-256-SESS"};
    challenge.Algorithm = pick % 6 < 5 ? std::string(kAlgorithms[pick % 6]) : std::string(fields[4]);
    if (flags & 4) challenge.Userhash = "true";
    if (flags & 8) challenge.Stale = (flags & 16) ? "TRUE" : "true";

    TSecretText password(fields[6]);
    TDigestLogin login;
    login.User = fields[5];
    login.Password = password;
    login.Method = fields[7];
    login.Uri = fields[8];
    login.Cnonce = fields[9];
    login.NonceCount = count;

    const TDigestAnswer answer = BuildDigestAnswer(challenge, login);
    const TDigestVerdict alone = CheckDigestChallenge(challenge);
    if (alone != TDigestVerdict::Ok) Check(answer.Verdict == alone, "the challenge's verdict and the answer's differ");
    Check(DigestVerdictName(answer.Verdict) != nullptr, "a verdict without a name");

    if (answer.Verdict != TDigestVerdict::Ok) {
        Check(answer.Value.empty(), "a refused answer carries a value");
    } else {
        const std::string_view value = answer.Value;
        for (char c : value) {
            const auto b = static_cast<unsigned char>(c);
            Check(b >= 0x20 && b != 0x7F, "a control byte in the value");
        }
        const auto params = ParseValue(value);
        Check(params.has_value(), "the value does not parse back");
        const auto& p = *params;
        auto is = [&p](const char* name, std::string_view expected) {
            const auto it = p.find(name);
            return it != p.end() && it->second == expected;
        };
        const bool sha256 = *ParseDigestAlgorithm(challenge.Algorithm) == TDigestAlgorithm::Sha256 ||
                            *ParseDigestAlgorithm(challenge.Algorithm) == TDigestAlgorithm::Sha256Sess;
        Check(is("realm", challenge.Realm) && is("nonce", challenge.Nonce) && is("uri", login.Uri),
              "realm, nonce or uri changed on the way");
        Check(challenge.Opaque ? is("opaque", *challenge.Opaque) : p.count("opaque") == 0, "opaque changed");
        if (challenge.Userhash.empty()) {
            Check(is("username", login.User) && p.count("userhash") == 0, "the user name changed");
        } else {
            const auto name = p.find("username");
            Check(name != p.end() && name->second.size() == (sha256 ? 64u : 32u) && IsLowerHex(name->second) &&
                      is("userhash", "true"),
                  "the hashed user name is no hash");
        }
        if (challenge.Qop) {
            Check(is("qop", "auth") && is("cnonce", login.Cnonce) && p.count("nc") == 1 && p.at("nc").size() == 8 &&
                      IsLowerHex(p.at("nc")),
                  "qop, nc or cnonce wrong");
        } else {
            Check(p.count("qop") == 0 && p.count("nc") == 0 && p.count("cnonce") == 0, "qop answer without a qop");
        }
        const auto response = p.find("response");
        Check(response != p.end() && response->second.size() == (sha256 ? 64u : 32u) && IsLowerHex(response->second),
              "the response is no hash");
        const TDigestAnswer again = BuildDigestAnswer(challenge, login);
        Check(again.Verdict == TDigestVerdict::Ok && again.Value == answer.Value, "the same inputs answer differently");
    }

    const TDigestRetry retry = DecideDigestRetry(retries, challenge);
    Check((retry == TDigestRetry::Retry) == (challenge.Stale.size() == 4 && retries == 0), "retry decided wrongly");

    // The hash states give the one-shot digest whatever the pieces.
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = pick % (size + 1);
    TMd5 md5;
    md5.Update(all.substr(0, cut));
    md5.Update(all.substr(cut));
    Check(md5.Final() == Md5(all), "MD5 in pieces differs");
    TSha256 sha;
    sha.Update(all.substr(0, cut));
    sha.Update(all.substr(cut));
    Check(sha.Final() == Sha256(all), "SHA-256 in pieces differs");
    return 0;
}
