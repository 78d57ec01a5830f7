// Diagnosis: what a probe's outcome means in words, and the one sentence a
// report ends with that names the likely reason and the next step. The
// system's own messages stay as they are; these texts are the report's.
#pragma once

#include <string>
#include <string_view>

#include "protocol/f_ProbeOutcome.h"
#include "report/f_Words.h"

namespace upcheck {

struct TTestReport;

// The language of the command's text: Chinese when the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty starts with "zh", English
// otherwise (null for a variable that is not set).
TLanguage LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang);

// The cause in a few words: "connection refused", "连接被拒绝", "HTTP 404".
std::string CauseWords(const TProbeOutcome& outcome, TLanguage language);

// The reply in a few words: "403 Filtered", "503 Service Unavailable,
// X-Squid-Error: ERR_CONNECT_FAIL 111", "302 Found, Location: /new",
// "bytes 05 ff"; texts as received (the text report escapes them).
std::string ReplySummary(const TProbeOutcome& outcome);

// "05 ff": bytes in hex, a blank between.
std::string HexBytes(std::string_view bytes);

// Who made the reply and on what evidence, e.g. "the proxy 127.0.0.1:3128
// (the reply names a proxy program)"; empty when no reply was judged.
std::string AnsweredByWords(const TProbeOutcome& outcome, const std::string& proxy, TLanguage language);

// What the HTTP proxy's 407 offered and what the probe sent, in words:
// "offered digest, ntlm; sent basic", with the offers not answered and why;
// empty when the probe met no login challenge.
std::string ProxyLoginWords(const TProbeOutcome& outcome, TLanguage language);

// "Digest, NTLM": offered scheme names as the hint shows them.
std::string OfferedSchemesText(const TProbeOutcome& outcome);

// One sentence: the likely reason the test ended as it did and what to check
// next, e.g. "The proxy 127.0.0.1:3128 rejected the user name or password
// (407); check ProxyUser and ProxyPassword." Texts from the settings are
// quoted as they are (the text report escapes them).
std::string ProbeHint(const TTestReport& report, TLanguage language);

// What login went to the proxy, in words: "none (ProxyAuthor is "0")",
// "user alice with the deciphered password", "user alice with an empty
// password: ..."; empty when the report holds no login state (the test
// went direct, or the settings were not read). Never the password.
std::string LoginWords(const TTestReport& report, TLanguage language);

// Why the login is what it is, as a clause ("ProxyAuthor is "true", not
// exactly "1""); empty when there is nothing to explain (the password went
// out) or no login state.
std::string LoginReason(const TTestReport& report, TLanguage language);

// --diagnose's fact of whether the chosen server answers over IPv6
// (TTestReport::Ipv6Direct), as a sentence; empty when the report has none.
std::string Ipv6FactWords(const TTestReport& report, TLanguage language);

// The user settings that were read or looked for, in words:
// "/home/u/.config/upcheck/user.ini (HOME), found", "...: not found, the
// defaults (direct) were used", "FrameKit.dll"; and the application folder
// with what chose it. Empty when the report does not know.
std::string SettingsWords(const TTestReport& report, TLanguage language);
std::string AppFolderWords(const TTestReport& report, TLanguage language);

}  // namespace upcheck
