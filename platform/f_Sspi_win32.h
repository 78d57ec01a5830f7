// Pieces of the SSPI logins (f_SecurityLogin_win32.cpp) that need no
// security package: the names of the package's status codes and the
// decoding of a challenge's token68. Not part of the platform interface.
//
// Threads: plain functions, any number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace upcheck::win32 {

// The longest token68 of a proxy's challenge that a login decodes: an NTLM
// challenge takes a few hundred characters, a Kerberos reply a few thousand;
// a longer one is refused before anything is decoded.
inline constexpr std::size_t kMaxChallengeToken68 = 64 * 1024;

// "SEC_E_LOGON_DENIED" for a status the package can give, else "".
const char* SecurityStatusName(long status) noexcept;

// The status as the report shows it: its name and code and a few words,
// "SEC_E_LOGON_DENIED (0x8009030C): the logon was refused"; a status
// without a name gives "security status 0x........".
std::string SecurityStatusText(long status);

// Decodes the base64 of a token68 (RFC 7235: the alphabet of RFC 4648 with
// up to two '=' at the end, which may be left off) into `out`. False, with
// `out` empty, for an empty text, a text longer than kMaxChallengeToken68,
// a character outside the alphabet, '=' anywhere but at the end, or a
// length no encoding has.
bool DecodeToken68(std::string_view text, std::string& out);

}  // namespace upcheck::win32
