// The current user's proxy settings, read from section "NetWork" of the
// user's configuration through the host services.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/f_SecretText.h"
#include "config/f_CipherKeys.h"

namespace upcheck {

// What the reading did with the stored password: whether the password that
// goes out is the deciphered one, and if not, why it is empty. Not a
// setting; the report says it (never the password).
enum class TPasswordReading : std::uint8_t {
    Given,           // not read from the settings: the password as the caller gave it (the command's --proxy)
    Deciphered,      // ProxyAuthor is exactly "1" and the stored password was deciphered
    AuthorNotOne,    // ProxyAuthor is not exactly "1": the stored password is not read, none is sent
    NotStored,       // ProxyAuthor is "1", but ProxyPassword holds no enciphered password (no "(*)" marker, or nothing after it)
    NotDeciphered,   // ProxyAuthor is "1", but the keys to decipher it are missing (PasswordKeys says which)
    Undecipherable,  // ProxyAuthor is "1" and the keys are there, but the stored text does not decipher
};

// The seven settings as texts, in the order in which they are read. Apart from
// the password they hold what the configuration holds, unchanged; then what
// the reading found out about the password.
struct TProxyInfor {
    std::string ProxyEnable;    // "1" when the test goes through a proxy
    std::string ProxyMode;      // kind of proxy
    std::string ProxyServer;    // proxy host name or address
    std::string ProxyPort;      // proxy port as decimal text
    std::string ProxyAuthor;    // "1" when the proxy needs a login
    std::string ProxyUser;      // login name
    TSecretText ProxyPassword;  // clear password, or empty; wiped wherever a copy ends
    TPasswordReading PasswordReading = TPasswordReading::Given;
    // NotDeciphered: why the keys are missing, the upcheck.ini read or
    // looked for, and the key missing or invalid (null when none is named).
    TCipherKeysProblem PasswordKeys = TCipherKeysProblem::None;
    std::string PasswordKeysFile{};
    const char* PasswordKey = nullptr;
};

// The process-wide record of the settings as the last reading found them.
//
// Any number of threads may use it at the same time: a lock guards the
// record and is held only while a whole record is copied in or out, never
// across a call of the host or a wait, so a reading can never be torn and a
// nested test (started from the message pump) can never deadlock on it.
// A test works on its own copy (Get, or what LoadProxyInfor returns).
class TProxyInforRecord {
public:
    TProxyInfor Get() const;
    void Set(const TProxyInfor& value);
    // Overwrites the stored password in place, then empties it.
    void WipePassword() noexcept;
    // Overwrites the password, then empties every setting. With `onlyIfFree`,
    // does nothing while another thread holds the lock (for the library's
    // unload at the end of a process, where a thread stopped by the system
    // may have held it when it was stopped).
    void Clear(bool onlyIfFree = false) noexcept;

private:
    mutable std::mutex FLock;
    TProxyInfor FValue;
};

// The one record of the process. It is made at first use (in static
// storage) and never destroyed, so the library's load and unload hooks and
// any thread may use it whenever they run, whatever the order of the units'
// start and end.
TProxyInforRecord& ProxyInfor();

// The section of the user's configuration that holds the settings.
inline constexpr const char* kProxySection = "NetWork";
// The marker in front of a stored, enciphered password.
inline constexpr const char* kPasswordMarker = "(*)";

// Reads the settings into a record of this call's own, publishes that record
// to ProxyInfor() and returns it. The seven keys, each with its default, are
// asked of the host services in one request (GetUserConfigParams), so that
// they come from one state of the user's configuration. The password
// survives only when the stored value starts with the marker "(*)" and
// ProxyAuthor is exactly "1"; then the text after the marker, cut to 255
// characters, is deciphered. Catches nothing: an error of the host services,
// or an upcheck.ini that is there but cannot be read (DecryptStr), stops the
// reading and propagates, and ProxyInfor() keeps the previous reading.
// PasswordReading and the fields after it say what became of the password.
TProxyInfor LoadProxyInfor();

// Overwrites the password that ProxyInfor() holds, then empties every
// setting; with `onlyIfFree` as TProxyInforRecord::Clear.
void ClearProxyInfor(bool onlyIfFree = false) noexcept;

}  // namespace upcheck
