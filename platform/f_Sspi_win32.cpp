// The security package's status codes by name, and the token68 decoder of
// the SSPI logins.
#include "platform/f_Sspi_win32.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace upcheck::win32 {

namespace {

// Both texts point at string literals, so an entry owns nothing and the table can be built at
// compile time.
struct TStatusName {
    long Status;
    const char* Name;
    const char* Words;
};

// #name takes the argument as spelled, before expansion: SEC_E_OK gives the text "SEC_E_OK", not
// its number. Passing the constant through another macro first would lose the name.
#define UPCHECK_STATUS(name, words) TStatusName{static_cast<long>(name), #name, words}

// The codes that AcquireCredentialsHandle, InitializeSecurityContext and
// CompleteAuthToken give for an outbound NTLM or Negotiate login.
constexpr std::array kStatusNames{
    UPCHECK_STATUS(SEC_E_OK, "done"),
    UPCHECK_STATUS(SEC_I_CONTINUE_NEEDED, "another round is needed"),
    UPCHECK_STATUS(SEC_I_COMPLETE_NEEDED, "the token must be completed"),
    UPCHECK_STATUS(SEC_I_COMPLETE_AND_CONTINUE, "the token must be completed, another round is needed"),
    UPCHECK_STATUS(SEC_I_INCOMPLETE_CREDENTIALS, "the credentials are incomplete"),
    UPCHECK_STATUS(SEC_E_INSUFFICIENT_MEMORY, "the security package ran out of memory"),
    UPCHECK_STATUS(SEC_E_INVALID_HANDLE, "a handle was not valid"),
    UPCHECK_STATUS(SEC_E_UNSUPPORTED_FUNCTION, "the security package does not do this"),
    UPCHECK_STATUS(SEC_E_TARGET_UNKNOWN, "the target name is not known to the domain"),
    UPCHECK_STATUS(SEC_E_INTERNAL_ERROR, "the security package failed inside"),
    UPCHECK_STATUS(SEC_E_SECPKG_NOT_FOUND, "the security package is not installed"),
    UPCHECK_STATUS(SEC_E_NOT_OWNER, "the caller does not own the credentials"),
    UPCHECK_STATUS(SEC_E_INVALID_TOKEN, "a token was not valid"),
    UPCHECK_STATUS(SEC_E_NO_IMPERSONATION, "impersonation is not allowed"),
    UPCHECK_STATUS(SEC_E_LOGON_DENIED, "the logon was refused"),
    UPCHECK_STATUS(SEC_E_UNKNOWN_CREDENTIALS, "the credentials were not recognised"),
    UPCHECK_STATUS(SEC_E_NO_CREDENTIALS, "no credentials are available"),
    UPCHECK_STATUS(SEC_E_MESSAGE_ALTERED, "the message was altered"),
    UPCHECK_STATUS(SEC_E_OUT_OF_SEQUENCE, "a message came out of sequence"),
    UPCHECK_STATUS(SEC_E_NO_AUTHENTICATING_AUTHORITY, "no domain controller or KDC could be reached"),
    UPCHECK_STATUS(SEC_E_CONTEXT_EXPIRED, "the login context has expired"),
    UPCHECK_STATUS(SEC_E_INCOMPLETE_MESSAGE, "the proxy's token was cut short"),
    UPCHECK_STATUS(SEC_E_BUFFER_TOO_SMALL, "a buffer was too small"),
    UPCHECK_STATUS(SEC_E_WRONG_PRINCIPAL, "the ticket is for another service name"),
    UPCHECK_STATUS(SEC_E_TIME_SKEW, "the clocks of this machine and the KDC differ too much"),
    UPCHECK_STATUS(SEC_E_UNTRUSTED_ROOT, "the authority is not trusted"),
    UPCHECK_STATUS(SEC_E_ILLEGAL_MESSAGE, "the message was not valid"),
    UPCHECK_STATUS(SEC_E_CERT_UNKNOWN, "the certificate is not known"),
    UPCHECK_STATUS(SEC_E_ENCRYPT_FAILURE, "encryption failed"),
    UPCHECK_STATUS(SEC_E_DECRYPT_FAILURE, "decryption failed"),
    UPCHECK_STATUS(SEC_E_ALGORITHM_MISMATCH, "no algorithm in common"),
    UPCHECK_STATUS(SEC_E_KDC_UNKNOWN_ETYPE, "the KDC does not know the encryption type"),
    UPCHECK_STATUS(SEC_E_NO_KERB_KEY, "no Kerberos key is available"),
    UPCHECK_STATUS(SEC_E_DOWNGRADE_DETECTED, "a downgrade of the login was detected"),
    UPCHECK_STATUS(SEC_E_DELEGATION_REQUIRED, "delegation is required"),
    UPCHECK_STATUS(SEC_E_NO_SPM, "the security service is not running"),
};

#undef UPCHECK_STATUS

// The result points into the static table, so it stays valid and is not to be freed; null means
// the code is not listed.
const TStatusName* FindStatus(long status) noexcept {
    for (const TStatusName& entry : kStatusNames) {
        if (entry.Status == status) return &entry;
    }
    return nullptr;
}

// The value of a base64 character, -1 for any other.
int Base64Value(char c) noexcept {
    // The ranges give 0 to 25, 26 to 51 and 52 to 61. '-', '_' and '=' give -1, so the URL-safe
    // alphabet and a misplaced '=' make DecodeToken68 fail.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// An unlisted code gives an empty string and not null, so the result can be used as text
// unchecked.
const char* SecurityStatusName(long status) noexcept {
    const TStatusName* entry = FindStatus(status);
    return entry != nullptr ? entry->Name : "";
}

std::string SecurityStatusText(long status) {
    char code[16];
    // Error codes are negative as a long; the cast and the mask print them as eight hex digits.
    // -2146893044 becomes 0x8009030C, which with the prefix and the terminating zero takes 11 of
    // the 16 bytes.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status) & 0xFFFFFFFFul);
    const TStatusName* entry = FindStatus(status);
    if (entry == nullptr) return std::string("security status ") + code;
    return std::string(entry->Name) + " (" + code + "): " + entry->Words;
}

bool DecodeToken68(std::string_view text, std::string& out) {
    // Cleared before any check, so a failure leaves `out` empty; `text` must therefore not be a
    // view into `out`.
    out.clear();
    if (text.empty() || text.size() > kMaxChallengeToken68) return false;
    std::size_t end = text.size();
    std::size_t padding = 0;
    // Strips two '=' at most. A third stays in the range to decode and fails there as an invalid
    // character.
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    // With its padding the text fills whole groups of four; without it the
    // last group holds two or three characters (one cannot carry a byte).
    if (end == 0 || (padding > 0 && text.size() % 4 != 0) || end % 4 == 1) return false;
    // An upper bound on the result: 6 characters reserve 5 bytes and make 4, 7 reserve 5 and make
    // 5.
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int value = Base64Value(text[i]);
        if (value < 0) {
            out.clear();
            return false;
        }
        // Only the low `count` bits are still pending; older ones move up and drop off the
        // unsigned value harmlessly. For "TW", 19 and 22 give 1238 with 12 bits: shifted right by
        // 4 that is 77, 'M', and 4 bits wait for the next character.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // Two or four bits may be left over after a short last group; they are dropped whatever their
    // value, so "TQ==" and "TR==" both give "M".
    return true;
}

}  // namespace upcheck::win32
