// Fuzz target: the user's proxy settings and the cipher key settings as the
// library reads them from INI files, and the proxy-field rule applied to them.
//
// The input is three parts separated by NUL bytes: the user configuration
// (user.ini), the deployment settings (upcheck.ini) and a clear password (the
// rest, up to 96 bytes; it may hold NUL bytes itself). Before user.ini is written, every "$E"
// in it is replaced by the clear password enciphered with the key values that
// upcheck.ini holds (or with fixed values when it holds none), so a line
// "ProxyPassword=(*)$E" stores a password that the library must give back.
//
// upcheck.ini goes into a temporary application folder (made once, removed at
// exit) and is read by the library from there (ReadProfileString); the user
// configuration is served by a host whose GetUserConfigParam looks the text up
// as the platform's host looks up its file (FindIniValue, else the default).
//
// Checked, against rules written out here independently of the library:
//   - the cipher keys are there exactly when all three settings are decimal
//     numbers 0..65535, and then equal their decimal text; a text of up to
//     320 bytes (the password part) enciphered with them deciphers to itself;
//   - each of the six plain proxy settings is the INI value or its default;
//   - the password is kept only when it starts with "(*)" and ProxyAuthor is
//     exactly "1", and deciphers only with key settings; a password that was
//     enciphered with those keys and fits in 255 characters comes back as it
//     was;
//   - ApplyProxyFields: UseProxy only for the exact text "1", ProxyType from
//     the trimmed, case-folded mode (0, 1 or 2), host/port/user/password
//     copied unchanged, ProxyNeedsLogin as the Boolean text says, and a text
//     that is not a Boolean raises std::invalid_argument after the fields
//     before it are set and before the ones after it;
//   - the report's view of the settings says the same, and nothing in it
//     depends on the password.
#include <stdlib.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "report/f_ReportJson.h"
#include "FuzzCheck.h"
#include "config/f_ProxyInfor.h"
#include "connect/f_ServerInfo.h"
#include "connect/f_TestReport.h"
#include "host/f_FrameKit.h"
#include "config/f_CipherKeys.h"
#include "platform/f_IniText.h"
#include "tests/unit/CipherEncoder.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

// Keys that encipher "$E" when upcheck.ini holds no valid key settings.
constexpr TCipherKeys kFallbackKeys{4660, 30583, 12345};

// The bytes of a text field, whatever text type holds them.
template <typename Text>
std::string Bytes(const Text& text) {
    return std::string(text.data(), text.size());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A key setting: digits only, at least one, value 0..65535.
std::optional<std::uint16_t> ExpectedKey(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    for (char c : *text)
        if (!IsDigit(c)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool AllDigits(std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; }

// The Boolean text of ProxyAuthor: true/false in any letter case, or a
// decimal number, true unless zero: an optional sign, a mantissa of digits
// with at most one '.' and at least one digit, an optional exponent ('e' or
// 'E', an optional sign, at least one digit), nothing around it, and a value
// that a double holds without becoming infinite or zero.
std::optional<bool> ExpectedBoolean(const std::string& text) {
    std::string_view rest(text);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    const std::size_t e = rest.find_first_of("eE");
    const std::string_view mantissa = rest.substr(0, e);
    std::string_view exponent = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    const std::size_t dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    bool number = AllDigits(whole) && AllDigits(fraction) && !(whole.empty() && fraction.empty());
    if (number && e != std::string_view::npos) {
        if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
        number = !exponent.empty() && AllDigits(exponent);
    }
    if (number) {
        double value = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
        return whole.find_first_not_of('0') != std::string_view::npos ||
               fraction.find_first_not_of('0') != std::string_view::npos;
    }
    std::string lower;
    for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    if (lower == "true") return true;
    if (lower == "false") return false;
    return std::nullopt;
}

// The proxy type a mode text stands for: trimmed of bytes up to 0x20 at both
// ends, compared without regard to ASCII case.
std::uint8_t ExpectedType(const std::string& mode) {
    std::size_t first = 0, last = mode.size();
    while (first < last && static_cast<unsigned char>(mode[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(mode[last - 1]) <= 0x20) --last;
    std::string lower;
    for (std::size_t i = first; i < last; ++i) {
        const char c = mode[i];
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    if (lower == "1" || lower == "socket4") return kProxySocks4;
    if (lower == "2" || lower == "socket5") return kProxySocks5;
    return kProxyHttp;
}

std::string ReplaceAll(std::string_view text, std::string_view what, const std::string& with) {
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t hit = text.find(what, at);
        if (hit == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, hit - at)).append(with);
        at = hit + what.size();
    }
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) ||
        std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// The application folder of this process (it holds upcheck.ini), removed
// when the process ends.
class TAppFolder {
public:
    TAppFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "upcheck-fuzz-proxy-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        Path = pattern + "/";
        CipherFile = Path + kCipherSettingsFileName;
    }
    ~TAppFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    std::string Path;
    std::string CipherFile;
    std::string Written = "\x01not written\x01";  // what upcheck.ini holds now
};

// Host services whose user configuration is an INI text in memory, read as
// the platform's host reads its file (FindIniValue, the default when absent).
class TFuzzHost final : public IHostServices {
public:
    std::string AppPath;
    std::string UserText;
    std::string GetAppPath() override { return AppPath; }
    std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) override {
        return FindIniValue(UserText, section, key).value_or(defaultValue);
    }
    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return SplitColumn(text, index, separator);
    }
};

// A copy of the process-wide record of the proxy settings, whether the
// record is an object or reached through an accessor that hands out copies.
inline TProxyInfor Snapshot(const TProxyInfor& record) { return record; }
template <typename Accessor>
auto Snapshot(Accessor record) -> decltype(record().Get()) {
    return record().Get();
}

struct TKeyDefault {
    const char* Key;
    const char* Default;
};

constexpr TKeyDefault kDefaults[] = {{"ProxyEnable", "0"}, {"ProxyMode", "0"}, {"ProxyServer", ""},
                                     {"ProxyPort", "80"},  {"ProxyAuthor", "0"}, {"ProxyUser", ""},
                                     {"ProxyPassword", ""}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t firstNul = input.find('\0');
    if (firstNul == std::string_view::npos) return 0;
    const std::size_t secondNul = input.find('\0', firstNul + 1);
    if (secondNul == std::string_view::npos) return 0;
    const std::string_view userPattern = input.substr(0, firstNul);
    const std::string_view cipherText = input.substr(firstNul + 1, secondNul - firstNul - 1);
    // Up to 96 bytes: past the 83 that fit into 255 enciphered characters.
    const std::string clear(input.substr(secondNul + 1, 96));
    // A prefix 10..99 chosen by the password's bytes.
    int prefix = 10;
    for (char c : clear) prefix = (prefix * 31 + static_cast<unsigned char>(c)) % 90;
    prefix += 10;

    static TAppFolder folder;
    static TFuzzHost host;
    host.AppPath = folder.Path;
    ScopedHostServices scoped(host);
    if (folder.Written != cipherText) {
        WriteFile(folder.CipherFile, cipherText);
        folder.Written = std::string(cipherText);
    }

    // The key settings.
    const std::optional<TCipherKeys> keys = LoadCipherKeys();
    {
        const auto base = ExpectedKey(FindIniValue(cipherText, kCipherSettingsSection, kBaseKeySetting));
        const auto multiplier = ExpectedKey(FindIniValue(cipherText, kCipherSettingsSection, kKeyMultiplierSetting));
        const auto addend = ExpectedKey(FindIniValue(cipherText, kCipherSettingsSection, kKeyAddendSetting));
        Check(keys.has_value() == (base && multiplier && addend), "key settings taken or refused wrongly");
        if (keys) {
            Check(keys->BaseKey == *base && keys->KeyMultiplier == *multiplier && keys->KeyAddend == *addend,
                  "a key setting differs from its decimal text");
        }
    }

    // The cipher itself, past one chunk of the encoding layer (300 bytes):
    // what is enciphered with the keys deciphers with them.
    if (keys) {
        const std::string longer(input.substr(secondNul + 1, 320));
        Check(Bytes(TCrypt(*keys).Decrypt(cipher_testing::Encipher(longer, *keys, prefix))) == longer,
              "deciphering an enciphered text does not give it back");
    }

    const bool placed = userPattern.find("$E") != std::string_view::npos;
    const std::string enciphered =
        placed ? cipher_testing::Encipher(clear, keys ? *keys : kFallbackKeys, prefix) : std::string();
    const std::string userText = ReplaceAll(userPattern, "$E", enciphered);
    host.UserText = userText;

    LoadProxyInfor();
    const TProxyInfor settings = Snapshot(ProxyInfor);
    const std::string enable = Bytes(settings.ProxyEnable);
    const std::string mode = Bytes(settings.ProxyMode);
    const std::string server = Bytes(settings.ProxyServer);
    const std::string port = Bytes(settings.ProxyPort);
    const std::string author = Bytes(settings.ProxyAuthor);
    const std::string user = Bytes(settings.ProxyUser);
    const std::string password = Bytes(settings.ProxyPassword);

    // The settings as read from the text, with their defaults.
    std::string expected[7];
    for (std::size_t i = 0; i < 7; ++i)
        expected[i] = FindIniValue(userText, kProxySection, kDefaults[i].Key).value_or(kDefaults[i].Default);
    Check(enable == expected[0] && mode == expected[1] && server == expected[2] && port == expected[3] &&
              author == expected[4] && user == expected[5],
          "a proxy setting is not its INI value or default");

    // The password rule.
    const std::string& stored = expected[6];
    const bool marked = stored.compare(0, 3, "(*)") == 0;
    if (!marked || author != "1" || !keys) {
        Check(password.empty(), "a password kept without the marker, ProxyAuthor \"1\" or key settings");
    } else {
        Check(password.size() <= 255, "a password longer than 255 bytes");
        if (placed && stored == "(*)" + enciphered && enciphered.size() <= 255)
            Check(password == clear, "an enciphered password does not decipher to its clear text");
        else
            Check(password == Bytes(TCrypt(*keys).Decrypt(stored.substr(3, 255))).substr(0, 255),
                  "the password is not the deciphering of the stored text");
    }

    // The proxy-field rule, on a record whose fields show what was set.
    TServerInfo info;
    info.UseProxy = enable != "1";
    info.ProxyType = 0xEE;
    info.ProxyHost = "host-untouched";
    info.ProxyPortText = "port-untouched";
    info.ProxyNeedsLogin = true;
    info.ProxyLoginName = "user-untouched";
    info.ProxyLoginPassword = std::string("password-untouched");
    const std::optional<bool> login = ExpectedBoolean(author);
    bool raised = false;
    try {
        ApplyProxyFields(info, enable, mode, server, port, author, user, password);
    } catch (const std::invalid_argument&) {
        raised = true;
    }
    Check(raised == !login.has_value(), "ProxyAuthor raised for a Boolean text or took one that is not");
    Check(info.UseProxy == (enable == "1"), "UseProxy not exactly for the text \"1\"");
    Check(info.ProxyType <= kProxySocks5, "ProxyType out of range");
    Check(info.ProxyType == ExpectedType(mode), "ProxyType not the type of the mode text");
    Check(info.ProxyHost == server && info.ProxyPortText == port, "proxy host or port changed on the way");
    if (raised) {
        Check(info.ProxyNeedsLogin && info.ProxyLoginName == "user-untouched" &&
                  Bytes(info.ProxyLoginPassword) == "password-untouched",
              "fields after ProxyAuthor were set although it raised");
    } else {
        Check(info.ProxyNeedsLogin == *login, "ProxyNeedsLogin differs from the Boolean text");
        Check(info.ProxyLoginName == user && Bytes(info.ProxyLoginPassword) == password,
              "login name or password changed on the way");
        Check(password.empty() || info.ProxyNeedsLogin, "a password kept although no login is needed");
    }

    // The report's view of the same settings.
    TTestReport report;
    TReportObserver observer(report);
    observer.ProxyLoaded(settings);
    Check(report.Proxy.Enabled == (enable == "1"), "the report's proxy switch differs");
    static constexpr TProxyScheme kTypes[] = {TProxyScheme::Http, TProxyScheme::Socks4, TProxyScheme::Socks5};
    Check(report.Proxy.Type == kTypes[ExpectedType(mode)], "the report's proxy type differs");
    Check(report.Proxy.Login == login, "the report's login flag differs");
    Check(report.Proxy.Host == server && report.Proxy.Port == port && report.Proxy.User == user,
          "the report's proxy texts differ");
    // Nothing in the report depends on the password's bytes: only on whether
    // there is one (the login state says so), so another password of another
    // length gives the same report.
    TProxyInfor withoutPassword = settings;
    const std::string_view given = withoutPassword.ProxyPassword;
    withoutPassword.ProxyPassword = given.empty() ? std::string() : std::string(given == "x" ? "yy" : "x");
    TTestReport other;
    TReportObserver otherObserver(other);
    otherObserver.ProxyLoaded(withoutPassword);
    Check(ReportToJson(report) == ReportToJson(other), "the report changes with the password");
    return 0;
}
