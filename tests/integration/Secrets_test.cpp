// The stored proxy password never shows: the upcheck command is run for
// every outcome (reachable directly and through proxies with the login,
// proxies rejecting it, unreachable, each loader failure, bad usage), in
// plain and JSON form, with and without --quiet, and on a terminal for the
// progress line, with a known password stored enciphered in the user
// configuration; nothing it writes holds that password, its Basic form or
// its stored form. The exit codes and the JSON report's shape are checked on
// the way. Then the same for the shared library's entries, loaded with
// dlopen, and its exported symbols.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/CommandRun.h"
#include "common/FaultServer.h"
#include "common/TestFiles.h"
#include "unit/CipherEncoder.h"
#include "upcheck/upcheck.h"

using namespace upcheck;
using namespace upcheck::test;
using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The login for the whole test. Stored settings, proxy URLs, environment values and the fault
// proxies' expected logins are built from it, so a test can check both that a proxy received it
// and that no output holds it. At six bytes, "alice:" fills two whole base64 groups, so the Basic
// credentials end in exactly the base64 of the password alone.
const std::string kUser = "alice";
// 18 characters with two that a URL has to escape, "&" and "!", so the clear and the
// percent-encoded forms differ and both have to be searched for. None of them needs escaping in
// JSON, so a leak there would show unchanged. The length matters too: the process exit test
// asserts that it exceeds a string's inline capacity.
const std::string kPassword = "Tr0ub4dor&3-xQ!zPw";
// The same three numbers encipher kStored and are written to upcheck.ini by SecretsFolder. The
// command can decipher the stored password only while both uses agree.
const TCipherKeys kKeys{20101, 52845, 22719};

// Plain base64 of the bytes, three in and four digits out, worked out here so that the expected
// Proxy-Authorization value does not come from the program under test.
std::string Base64(const std::string& bytes) {
    static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Whole groups only; one or two bytes may stay over for the branches below. "abc" packs into
    // 0x616263, whose four 6-bit parts are 24, 22, 9 and 35, giving "YWJj".
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    // One byte left: "a" becomes 0x610000, whose top two parts are 24 and 16, so the result is
    // "YQ==". Two bytes left, in the next branch, give three digits and one "=": "ab" becomes
    // "YWI=". When the length is a multiple of three, neither branch runs and no padding is added.
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// Must stay below kPassword and kKeys: globals of one source file are initialised in the order
// they are written, and this one reads both. It holds the enciphered text without the "(*)" that
// the user configuration puts before it, so a leak is found with or without that prefix.
const std::string kStored = cipher_testing::Encipher(kPassword, kKeys, 37);

// Every byte but letters, digits and "-._~" as %XX, as a URL carries it.
std::string PercentEncoded(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that a byte above 127 still gives a valid index from c >>
    // 4. "&" is 0x26 and becomes "%26", and "!" is 0x21 and becomes "%21", so the password turns
    // into "Tr0ub4dor%263-xQ%21zPw".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

// Every form in which the password must not appear, with a name for the
// failure message: the clear text and each 8-byte piece of it, the Basic
// credentials an HTTP proxy is sent, and the stored form.
std::vector<std::pair<std::string, std::string>> Forbidden() {
    // The order decides the name in a failure message, since FindSecret stops at the first match.
    // The whole password stands before its pieces, and the Basic credentials before the bare
    // base64 that they contain, so the widest leak is the one reported.
    std::vector<std::pair<std::string, std::string>> forms = {
        {"the password", kPassword},
        {"the Basic credentials", Base64(kUser + ":" + kPassword)},
        {"the password in base64", Base64(kPassword)},
        {"the stored form", kStored},
        {"the password percent-encoded", PercentEncoded(kPassword)},
    };
    // The bound is i + 8 <= size, so the last piece ends at the last character: 18 characters give
    // 11 overlapping pieces, from offset 0 to 10. They catch a password that is cut short or
    // partly masked, as long as eight characters in a row are left.
    for (std::size_t i = 0; i + 8 <= kPassword.size(); ++i)
        forms.push_back({"a piece of the password", kPassword.substr(i, 8)});
    return forms;
}

// The name of the first forbidden form found in `text`, or nothing.
std::optional<std::string> FindSecret(const std::string& text) {
    // An exact, case-sensitive substring search over the whole text. Bytes of value zero inside it
    // do not end the search, which the test of /proc/PID/cmdline relies on.
    for (const auto& [name, form] : Forbidden()) {
        if (text.find(form) != std::string::npos) return name + " (\"" + form + "\")";
    }
    return std::nullopt;
}

// Runs the command with `args` and exactly the environment `env`, bounded
// in time (tests/common/CommandRun.h); `watch`, when given, sees the output
// as it arrives.
CommandRun RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      bool terminal = false, const CommandWatch& watch = nullptr) {
    // The 60 seconds bound a command that hangs; ExpectClean then reports it through TimedOut.
    return test::RunCommand(UPCHECK_CLI_PATH, args, env, terminal, std::chrono::seconds(60), watch);
}

// The environment for the command: what a sanitizer build needs, and a home
// of its own so that no real user configuration is read.
std::vector<std::string> BaseEnvironment(const fs::path& home) {
    // LANG must stay the third entry: the login state test replaces env[2] to change the language.
    // The command gets this list and nothing else of the test's own environment, so a variable it
    // needs has to be added here or by the caller.
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        // Handed on only when set, so that an ordinary build sees no empty option variables.
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

// Both values are text because they go into the XML as they are; the port comes from PortText() or
// ClosedPort().
struct Server {
    std::string Address;
    std::string Port;
};

std::string CommunicationXml(const std::vector<Server>& servers, int timeout = 3000) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>";
    xml += "<TIMEOUT>" + std::to_string(timeout) + "</TIMEOUT><SERVERS>";
    for (const Server& s : servers) xml += "<S><SERVERIP>" + s.Address + "</SERVERIP><PORT>" + s.Port + "</PORT></S>";
    return xml + "</SERVERS></C></COMMUNICATIONS></ROOT>";
}

// A port of 127.0.0.1 on which nothing listens.
std::string ClosedPort() {
    std::uint16_t port;
    {
        // A real server is opened to be given a port that was free a moment ago. The inner scope
        // destroys it before the function returns, so the port is closed by the time a caller uses
        // it.
        FaultServer probe(ReplyWithStatus(200));
        port = probe.Port();
    }
    return std::to_string(port);
}

// A private folder with the application folder (configuration file, cipher
// key settings) and the user configuration, whose password is stored
// enciphered.
class SecretsFolder {
public:
    // Creates the two folders and the cipher keys, but neither the communication file nor the user
    // configuration: a test has to call WriteConfig and WriteUser before it expects a run to find
    // them. The random numbers in the name keep test processes running side by side apart.
    SecretsFolder() {
        std::random_device random;
        Root = fs::temp_directory_path() / ("upcheck-secrets-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(App());
        fs::create_directories(Home());
        test::WriteTestFile(App() / "upcheck.ini", "[PasswordCipher]\nBaseKey=" + std::to_string(kKeys.BaseKey) +
                                         "\nKeyMultiplier=" + std::to_string(kKeys.KeyMultiplier) +
                                         "\nKeyAddend=" + std::to_string(kKeys.KeyAddend) + "\n");
    }
    ~SecretsFolder() {
        // With an error code, remove_all reports a failure instead of throwing out of the
        // destructor. A folder that is already gone is no error either.
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    fs::path App() const { return Root / "app"; }
    fs::path Home() const { return Root / "home"; }
    fs::path UserConfig() const { return Root / "user.ini"; }
    fs::path ConfigFile() const { return App() / "MainCommunication.ncc"; }

    void WriteConfig(const std::string& xml) { test::WriteTestFile(ConfigFile(), xml); }
    // Removing a file that is not there is no error, so this can be called whether or not an
    // earlier outcome wrote one.
    void RemoveConfig() { fs::remove(ConfigFile()); }
    // The proxy settings; the login and the stored password are always there.
    void WriteUser(bool enabled, const std::string& mode, const std::string& port) {
        // The login is written even with enabled false, so the direct outcomes also run with a
        // password in the settings that could leak. The mode is written exactly as given; the
        // tests use "Socket5", "socket4" and "http".
        test::WriteTestFile(UserConfig(), "[NetWork]\nProxyEnable=" + std::string(enabled ? "1" : "0") + "\nProxyMode=" + mode +
                                "\nProxyServer=127.0.0.1\nProxyPort=" + port + "\nProxyAuthor=1\nProxyUser=" + kUser +
                                "\nProxyPassword=(*)" + kStored + "\n");
    }

    // The same with the given ProxyAuthor text.
    void WriteUserWithAuthor(const std::string& mode, const std::string& port, const std::string& author) {
        // Unlike WriteUser, the proxy is on in every case here, so that the effect of the
        // ProxyAuthor text shows in the login the proxy receives.
        test::WriteTestFile(UserConfig(), "[NetWork]\nProxyEnable=1\nProxyMode=" + mode +
                                              "\nProxyServer=127.0.0.1\nProxyPort=" + port + "\nProxyAuthor=" + author +
                                              "\nProxyUser=" + kUser + "\nProxyPassword=(*)" + kStored + "\n");
    }
    // Without the file the stored password is still in the user configuration, but the command has
    // no keys to decipher it with.
    void RemoveCipherKeys() { fs::remove(App() / "upcheck.ini"); }

    // Comment lines after the settings until the file is larger than `bytes`.
    void GrowUserPast(std::size_t bytes) {
        // Opened for appending, so the settings written before stay at the head of the file. Call
        // it after WriteUser.
        std::ofstream out(UserConfig(), std::ios::binary | std::ios::app);
        // Each line is 1 + 4094 + 1 = 4096 bytes. The flush after each one is needed because
        // file_size sees only what has reached the file; without it the loop would run on past the
        // limit. For 16 MiB, 4096 such lines behind the few hundred bytes of settings are enough.
        const std::string line = ";" + std::string(4094, '-') + "\n";
        while (fs::file_size(UserConfig()) <= bytes) out << line << std::flush;
    }

    fs::path Root;
};

// One outcome of the command: what it sets up, and what it must end with.
struct Outcome {
    // Goes into the trace and into the label of each run, so a failure names its outcome.
    const char* Name;
    // Sets up the folder and keeps the servers it starts running; returns a
    // check of what they saw after `runs` runs of the command (that the
    // login really was in play).
    std::function<std::function<void(int runs)>(SecretsFolder&, std::vector<std::shared_ptr<void>>&)> Setup;
    // 0 when the server was reached, 1 when it was not or when loading failed. The test also
    // derives the expected "reachable" value and the text report's result line from it.
    int Exit;
    // Compared as a part of the report's message when set, while an empty one demands an empty
    // message. Detail, by contrast, is compared whole.
    std::string Message;  // the test's own message; empty: none
    std::string Detail;   // the final probe's message; empty for success or no probe
    std::string Error = {};  // a part of the report's error; empty: it is null (a probe ran)
    bool SettingsRead = true;  // the user's proxy settings were read (and are in the report)
};

// The diagnosis fields of one probe (a server's timing probe, the final one).
void CheckDiagnosisShape(const json& d) {
    // The keys are checked first because reading a missing key from a const json object is
    // undefined. ASSERT leaves this function only: the caller carries on with its own checks, so
    // one malformed probe does not hide what else is wrong with the report.
    for (const char* key : {"cause", "status", "os_error", "remote", "reply", "addresses", "timings_ms", "auth_offered",
                            "auth_used", "auth_skipped"})
        ASSERT_TRUE(d.contains(key)) << key;
    // The names resolved and their addresses: addresses and names from fixed sets.
    const json& a = d["addresses"];
    ASSERT_TRUE(a.is_array() || a.is_null()) << a.dump();
    if (a.is_array()) {
        const std::set<std::string> outcomes = {"answered", "refused", "failed", "silent", "overtaken", "cancelled",
                                                "not_tried_ipv6", "not_tried_ipv4", "not_tried_connected",
                                                "not_tried_time_up", "not_tried_cancelled", "sent_to_proxy", "not_sent"};
        for (const json& name : a) {
            // The exact sizes here and below turn a newly added field into a failure until it gets
            // a check of its own, so that no field enters the report without someone asking
            // whether it could carry a secret.
            EXPECT_EQ(name.size(), 6u) << name.dump();
            EXPECT_TRUE(name["name"].is_string());
            EXPECT_TRUE(name["of"] == "server" || name["of"] == "proxy") << name.dump();
            EXPECT_TRUE(name["literal"].is_boolean());
            EXPECT_TRUE(name["family_used"].is_null() || name["family_used"] == "ipv4" || name["family_used"] == "ipv6");
            EXPECT_TRUE(name["not_listed"].is_number_integer());
            ASSERT_TRUE(name["list"].is_array());
            for (const json& address : name["list"]) {
                EXPECT_EQ(address.size(), 4u) << address.dump();
                EXPECT_TRUE(address["address"].is_string());
                EXPECT_TRUE(address["family"] == "ipv4" || address["family"] == "ipv6") << address.dump();
                // The outcome must come from the fixed set above, so a new word in the program has
                // to be added there too.
                EXPECT_EQ(outcomes.count(address["outcome"].get<std::string>()), 1u) << address.dump();
                EXPECT_TRUE(address["os_error"].is_string() || address["os_error"].is_null());
            }
        }
    }
    // The proxy's login: scheme names and words of this program's, never a login's bytes.
    for (const char* list : {"auth_offered", "auth_skipped"}) {
        ASSERT_TRUE(d[list].is_null() || d[list].is_array()) << d[list];
        if (d[list].is_array()) {
            for (const json& name : d[list]) EXPECT_TRUE(name.is_string()) << name;
        }
    }
    const std::set<std::string> used = {"none", "basic", "digest", "ntlm", "negotiate"};
    // The null test comes first because get<std::string>() throws on null. The counted set keeps
    // the field to five known words, which leaves no room for a login's bytes.
    EXPECT_TRUE(d["auth_used"].is_null() || used.count(d["auth_used"].get<std::string>()) == 1) << d["auth_used"];
    // The reply's facts: texts from the peer, and names from fixed sets.
    const json& r = d["reply"];
    ASSERT_TRUE(r.is_object() || r.is_null()) << r.dump();
    // A null reply is accepted. When there is one, its five fields must all be present, though
    // four of them may be null; headers must be an array, which may be empty.
    if (r.is_object()) {
        EXPECT_EQ(r.size(), 5u) << r.dump();
        EXPECT_TRUE(r["status_line"].is_string() || r["status_line"].is_null());
        EXPECT_TRUE(r["lead_bytes"].is_string() || r["lead_bytes"].is_null());
        EXPECT_TRUE(r["answered_by"].is_string() || r["answered_by"].is_null());
        EXPECT_TRUE(r["evidence"].is_string() || r["evidence"].is_null());
        ASSERT_TRUE(r["headers"].is_array());
        for (const json& h : r["headers"]) {
            EXPECT_EQ(h.size(), 2u) << h.dump();
            EXPECT_TRUE(h["name"].is_string() && h["value"].is_string()) << h.dump();
        }
    }
    EXPECT_TRUE(d["cause"].is_string() || d["cause"].is_null());
    EXPECT_TRUE(d["status"].is_number_integer() || d["status"].is_null());
    EXPECT_TRUE(d["os_error"].is_string() || d["os_error"].is_null());
    EXPECT_TRUE(d["remote"].is_string() || d["remote"].is_null());
    const json& t = d["timings_ms"];
    ASSERT_TRUE(t.is_object());
    // The five phases below and nothing more. A phase may be null, but its key must be there.
    EXPECT_EQ(t.size(), 5u) << t.dump();
    for (const char* phase : {"resolve", "connect", "proxy", "reply", "total"}) {
        ASSERT_TRUE(t.contains(phase)) << phase;
        EXPECT_TRUE(t[phase].is_number() || t[phase].is_null()) << phase;
    }
}

// Checks the types and the exact set of fields of a whole report, not their values, which are left
// to the caller. The command's reports and the shared library's both go through it, so the two
// have to keep the same shape.
void CheckJsonShape(const json& j) {
    for (const char* key : {"reachable", "message", "detail", "error", "config_file", "proxy", "servers", "chosen",
                            "final", "hint", "elapsed_ms", "alternatives", "verdict", "settings", "ipv6"})
        ASSERT_TRUE(j.contains(key)) << key;
    EXPECT_TRUE(j["hint"].is_string());
    EXPECT_FALSE(j["hint"].get<std::string>().empty());
    if (!j["final"].is_null()) {
        ASSERT_TRUE(j["final"].is_object());
        EXPECT_TRUE(j["final"]["ok"].is_boolean());
        CheckDiagnosisShape(j["final"]);
        // The ten diagnosis fields and "ok".
        EXPECT_EQ(j["final"].size(), 11u) << j["final"].dump();
    }
    EXPECT_TRUE(j["reachable"].is_boolean());
    EXPECT_TRUE(j["message"].is_string());
    EXPECT_TRUE(j["detail"].is_string());
    EXPECT_TRUE(j["error"].is_string() || j["error"].is_null());
    EXPECT_TRUE(j["config_file"].is_string());
    EXPECT_TRUE(j["chosen"].is_number_integer() || j["chosen"].is_null());
    EXPECT_TRUE(j["elapsed_ms"].is_number_integer());
    const json& p = j["proxy"];
    ASSERT_TRUE(p.is_object());
    for (const char* key : {"enabled", "type", "host", "port", "port_tried", "went_through", "login", "user", "source",
                            "login_state", "login_reason"})
        ASSERT_TRUE(p.contains(key)) << key;
    EXPECT_EQ(p.size(), 11u) << p.dump();
    EXPECT_TRUE(p["port_tried"].is_number_integer() || p["port_tried"].is_null());
    EXPECT_TRUE(p["went_through"].is_boolean());
    const std::set<std::string> states = {"none", "password", "user_only", "empty_password_not_deciphered",
                                          "empty_password_author_not_1", "empty_password_not_stored",
                                          "invalid_setting"};
    // The null test guards the conversion to a string, which would throw. The states tell why a
    // password is missing or empty; none of them repeats any part of it.
    EXPECT_TRUE(p["login_state"].is_null() || states.count(p["login_state"].get<std::string>()) == 1)
        << p["login_state"];
    EXPECT_TRUE(p["login_reason"].is_string() || p["login_reason"].is_null());
    // Where the settings came from.
    const json& settings = j["settings"];
    ASSERT_TRUE(settings.is_object()) << j.dump();
    for (const char* key : {"source", "file", "found", "file_origin", "app_dir", "app_dir_origin"})
        ASSERT_TRUE(settings.contains(key)) << key;
    EXPECT_EQ(settings.size(), 6u) << settings.dump();
    EXPECT_TRUE(settings["file"].is_string() || settings["file"].is_null());
    EXPECT_TRUE(settings["found"].is_boolean() || settings["found"].is_null());
    EXPECT_TRUE(settings["app_dir"].is_string() || settings["app_dir"].is_null());
    EXPECT_TRUE(p["source"] == "settings" || p["source"] == "--proxy" || p["source"] == "--noproxy") << p["source"];
    EXPECT_TRUE(p["enabled"].is_boolean());
    EXPECT_TRUE(p["type"].is_string());
    EXPECT_TRUE(p["host"].is_string());
    EXPECT_TRUE(p["port"].is_string());
    EXPECT_TRUE(p["login"].is_boolean() || p["login"].is_null());
    EXPECT_TRUE(p["user"].is_string());
    ASSERT_TRUE(j["servers"].is_array());
    for (const json& s : j["servers"]) {
        for (const char* key : {"address", "port", "action", "ok", "elapsed_ms", "detail"})
            ASSERT_TRUE(s.contains(key)) << key;
        CheckDiagnosisShape(s);
        // The ten diagnosis fields and the six listed above.
        EXPECT_EQ(s.size(), 16u) << s.dump();
        EXPECT_TRUE(s["address"].is_string());
        EXPECT_TRUE(s["port"].is_number_integer());
        EXPECT_TRUE(s["action"].is_string());
        EXPECT_TRUE(s["ok"].is_boolean() || s["ok"].is_null());
        EXPECT_TRUE(s["elapsed_ms"].is_number_integer() || s["elapsed_ms"].is_null());
        EXPECT_TRUE(s["detail"].is_string());
    }
    // --diagnose's routes and verdict: both null without it, both set with it.
    EXPECT_EQ(j["alternatives"].is_null(), j["verdict"].is_null()) << j.dump();
    if (!j["alternatives"].is_null()) {
        ASSERT_TRUE(j["alternatives"].is_array());
        EXPECT_TRUE(j["verdict"].is_string());
        for (const json& a : j["alternatives"]) {
            for (const char* key : {"route", "proxy", "ok", "cause", "status", "timings_ms"})
                ASSERT_TRUE(a.contains(key)) << key;
            EXPECT_EQ(a.size(), 6u) << a.dump();
            EXPECT_TRUE(a["route"].is_string());
            EXPECT_TRUE(a["proxy"].is_string() || a["proxy"].is_null());
            EXPECT_TRUE(a["ok"].is_boolean());
            EXPECT_TRUE(a["cause"].is_string());
            EXPECT_TRUE(a["status"].is_number_integer() || a["status"].is_null());
            EXPECT_TRUE(a["timings_ms"].is_object());
        }
    }
    // --diagnose's IPv6 fact: null without it (or for a name without IPv6 addresses).
    EXPECT_TRUE(j["ipv6"].is_null() || j["ipv6"].is_object()) << j.dump();
    // One direction only: with --diagnose the fact may still be null, so nothing is demanded of it
    // in that case.
    if (j["alternatives"].is_null()) EXPECT_TRUE(j["ipv6"].is_null());
    // The fifteen keys tested at the top. A new top-level field means a new key there, a check of
    // its type and this count raised together.
    EXPECT_EQ(j.size(), 15u) << j.dump();
}

// Expected where the probe failed, and also for three outcomes that end without a usable setting:
// an empty NAME, no servers, and a user configuration that is too large. The other loader failures
// have messages of their own.
const std::string kFailed = "更新服务器通讯测试失败！";

// Builds the table of outcomes. No server starts here: that happens when a row's Setup runs, so
// just the servers of the current outcome are alive. All rows work on one folder, so each Setup
// has to write or remove both configuration files itself and must not count on what the row before
// left behind.
std::vector<Outcome> Outcomes() {
    using Keep = std::vector<std::shared_ptr<void>>;
    // The check for rows in which no server has anything to confirm.
    auto nothing = [](int) {};
    return {
        {"reachable directly",
         [nothing](SecretsFolder& f, Keep& keep) -> std::function<void(int)> {
             // The proxy is switched off, so the SOCKS port written below is never needed. The
             // keep list owns the server: without it the origin would be gone when Setup returns,
             // before the first run.
             auto origin = std::make_shared<FaultServer>(ReplyWithStatus(200));
             keep.push_back(origin);
             f.WriteConfig(CommunicationXml({{"127.0.0.1", origin->PortText()}}));
             f.WriteUser(false, "Socket5", "1080");
             return nothing;
         },
         0, "", ""},
        {"reachable through SOCKS 5 with the login, two servers timed",
         [](SecretsFolder& f, Keep& keep) -> std::function<void(int)> {
             auto origin = std::make_shared<FaultServer>(ReplyWithStatus(200));
             auto proxy = std::make_shared<FaultSocksProxy>(SocksOptions(5, SocksFault::None, SocksLogin{kUser, kPassword}));
             keep.push_back(origin);
             keep.push_back(proxy);
             // The closed port comes first, so a run that simply took the first server would fail.
             // Two servers also bring in the timing round: the origin is connected to once to be
             // timed and once for the final probe, which makes 8 connections over the four runs.
             f.WriteConfig(CommunicationXml({{"127.0.0.1", ClosedPort()}, {"127.0.0.1", origin->PortText()}}));
             f.WriteUser(true, "Socket5", proxy->PortText());
             return [proxy, origin](int runs) {
                 ASSERT_TRUE(proxy->LastSeen().has_value());
                 EXPECT_EQ(proxy->LastSeen()->Password, kPassword) << "the stored password did not decipher";
                 EXPECT_EQ(origin->Accepted(), 2 * runs);  // timed, then probed
             };
         },
         0, "", ""},
        {"reachable through an HTTP proxy with the login",
         [](SecretsFolder& f, Keep& keep) -> std::function<void(int)> {
             // The fault server plays the proxy and answers 200 itself, so no origin is needed and
             // update.test is never contacted. With a single server there is no timing round,
             // hence one connection per run.
             auto proxy = std::make_shared<FaultServer>(ReplyWithStatus(200));
             keep.push_back(proxy);
             f.WriteConfig(CommunicationXml({{"update.test", "80"}}));
             f.WriteUser(true, "http", proxy->PortText());
             return [proxy](int runs) {
                 EXPECT_EQ(proxy->Accepted(), runs);
                 EXPECT_NE(proxy->LastRequest().find("Proxy-Authorization: Basic " + Base64(kUser + ":" + kPassword)),
                           std::string::npos);
             };
         },
         0, "", ""},
        {"SOCKS 5 proxy rejecting the login",
         [](SecretsFolder& f, Keep& keep) -> std::function<void(int)> {
             // The proxy wants the password "other", so it refuses the right login after receiving
             // it. That the received password equals kPassword shows that the secret was
             // deciphered and sent, and the clean output therefore means something.
             auto proxy = std::make_shared<FaultSocksProxy>(SocksOptions(5, SocksFault::None, SocksLogin{kUser, "other"}));
             keep.push_back(proxy);
             f.WriteConfig(CommunicationXml({{"127.0.0.1", ClosedPort()}}));
             f.WriteUser(true, "Socket5", proxy->PortText());
             return [proxy](int runs) {
                 EXPECT_EQ(proxy->Accepted(), runs);
                 ASSERT_TRUE(proxy->LastSeen().has_value());
                 EXPECT_EQ(proxy->LastSeen()->Password, kPassword);
             };
         },
         1, kFailed, "网络连接异常"},
        {"HTTP proxy rejecting the login",
         [](SecretsFolder& f, Keep& keep) -> std::function<void(int)> {
             // Two servers give three connections per run, two for timing and one for the final
             // probe, so 12 over the four runs. Each is answered with 407, and the expected detail
             // is that status's own message rather than the general connection error.
             auto proxy = std::make_shared<FaultServer>(
                 ReplyWithStatus(407, "Proxy-Authenticate: Basic realm=\"corp\"\r\n"));
             keep.push_back(proxy);
             f.WriteConfig(CommunicationXml({{"update.test", "80"}, {"update2.test", "80"}}));
             f.WriteUser(true, "http", proxy->PortText());
             return [proxy](int runs) { EXPECT_EQ(proxy->Accepted(), 3 * runs); };
         },
         1, kFailed, "代理用户名或口令验证失败"},
        {"SOCKS 4 proxy refusing",
         [](SecretsFolder& f, Keep& keep) -> std::function<void(int)> {
             // SOCKS 4 has a user id but no password field, so the user name is all that can be
             // checked at the proxy.
             auto proxy = std::make_shared<FaultSocksProxy>(SocksOptions(4, SocksFault::Refuse));
             keep.push_back(proxy);
             f.WriteConfig(CommunicationXml({{"127.0.0.1", "80"}}));
             f.WriteUser(true, "socket4", proxy->PortText());
             return [proxy](int runs) {
                 EXPECT_EQ(proxy->Accepted(), runs);
                 ASSERT_TRUE(proxy->LastSeen().has_value());
                 EXPECT_EQ(proxy->LastSeen()->UserId, kUser);
             };
         },
         1, kFailed, "网络连接异常"},
        {"unreachable",
         [nothing](SecretsFolder& f, Keep&) -> std::function<void(int)> {
             // Two closed ports without a proxy: the timing round finds no server that answers,
             // and the run still has to end with a proper report and exit code 1.
             f.WriteConfig(CommunicationXml({{"127.0.0.1", ClosedPort()}, {"127.0.0.1", ClosedPort()}}));
             f.WriteUser(false, "http", "3128");
             return nothing;
         },
         1, kFailed, "网络连接异常"},
        {"server answering 404 through the HTTP proxy",
         [](SecretsFolder& f, Keep& keep) -> std::function<void(int)> {
             // The 404 comes from the server standing in for the proxy. The connection works and
             // the login is in play, but the status alone makes the result a failure.
             auto proxy = std::make_shared<FaultServer>(ReplyWithStatus(404));
             keep.push_back(proxy);
             f.WriteConfig(CommunicationXml({{"update.test", "80"}}));
             f.WriteUser(true, "http", proxy->PortText());
             return [proxy](int runs) { EXPECT_EQ(proxy->Accepted(), runs); };
         },
         1, kFailed, "目标地址无法到达"},
        {"configuration file missing",
         [nothing](SecretsFolder& f, Keep&) -> std::function<void(int)> {
             // The row before left a configuration behind in the shared folder, so it has to be
             // removed. The user settings are written all the same, because the report must name
             // the proxy user even when the servers cannot be loaded.
             f.RemoveConfig();
             f.WriteUser(true, "Socket5", "1080");
             return nothing;
         },
         1, "不存在,请检查配置!", "", "MainCommunication.ncc does not exist"},
        {"configuration file not loadable",
         [nothing](SecretsFolder& f, Keep&) -> std::function<void(int)> {
             // The elements are left open, so this fails as XML. The next row is well-formed XML
             // with a TIMEOUT that is no number, and expects the message about the format instead.
             f.WriteConfig("<ROOT><COMMUNICATIONS>");
             f.WriteUser(true, "http", "3128");
             return nothing;
         },
         1, "加载失败,请检查!", "", "MainCommunication.ncc could not be loaded"},
        {"configuration malformed",
         [nothing](SecretsFolder& f, Keep&) -> std::function<void(int)> {
             f.WriteConfig("<ROOT><COMMUNICATIONS><C><NAME>x</NAME><TIMEOUT>ten</TIMEOUT></C></COMMUNICATIONS></ROOT>");
             f.WriteUser(true, "socket4", "1080");
             return nothing;
         },
         1, "格式不正确,请检查!", "", "MainCommunication.ncc is malformed"},
        {"configuration with an empty NAME",
         [nothing](SecretsFolder& f, Keep&) -> std::function<void(int)> {
             // The error again says malformed, but the message is the general failure and not the
             // one about the format that the row above expects. The two fields are checked
             // separately to keep that difference.
             f.WriteConfig("<ROOT><COMMUNICATIONS><C><NAME></NAME></C></COMMUNICATIONS></ROOT>");
             f.WriteUser(true, "Socket5", "1080");
             return nothing;
         },
         1, kFailed, "", "MainCommunication.ncc is malformed"},
        {"configuration without servers",
         [nothing](SecretsFolder& f, Keep&) -> std::function<void(int)> {
             // The one row that expects both a detail and an error: no probe ran, yet the detail
             // is not empty.
             f.WriteConfig("<ROOT><COMMUNICATIONS><C><NAME>x</NAME></C></COMMUNICATIONS></ROOT>");
             f.WriteUser(true, "Socket5", "1080");
             return nothing;
         },
         1, kFailed, "测试网络连接出现异常。", "MainCommunication.ncc lists no servers"},
        {"configuration with more servers than allowed",
         [nothing](SecretsFolder& f, Keep&) -> std::function<void(int)> {
             // 1000 empty entries, well over the limit of 256 that the error names. They need no
             // address, as the count alone must stop the load.
             std::string servers;
             for (int i = 0; i < 1000; ++i) servers += "<S/>";
             f.WriteConfig("<ROOT><COMMUNICATIONS><C><NAME>x</NAME><SERVERS>" + servers +
                           "</SERVERS></C></COMMUNICATIONS></ROOT>");
             f.WriteUser(true, "Socket5", "1080");
             return nothing;
         },
         1, "格式不正确,请检查!", "", "MainCommunication.ncc lists more than 256 servers"},
        {"user configuration larger than its reader takes",
         [](SecretsFolder& f, Keep& keep) -> std::function<void(int)> {
             // The origin would answer 200 directly, so a program that ignored the unreadable
             // settings and went on without a proxy would succeed. Zero accepted connections show
             // that it stopped first.
             auto origin = std::make_shared<FaultServer>(ReplyWithStatus(200));
             keep.push_back(origin);
             f.WriteConfig(CommunicationXml({{"127.0.0.1", origin->PortText()}}));
             f.WriteUser(true, "Socket5", "1080");
             // 16u << 20 is 16777216 bytes, and the file ends just above that. The settings stand
             // complete at its head, so reading only the beginning would find a proxy and a user;
             // the false at the end of the row demands that the report names neither.
             f.GrowUserPast(16u << 20);
             return [origin](int) { EXPECT_EQ(origin->Accepted(), 0) << "the test went on without the settings"; };
         },
         1, kFailed, "", "user.ini is larger than 16 MiB", false},
    };
}

// Gives each test a fresh folder, since the framework creates a new fixture object per test.
// Servers belong to the tests themselves, which start them before writing their ports into the
// configuration.
class Secrets : public ::testing::Test {
protected:
    void ExpectClean(const CommandRun& run, const std::string& what) {
        // These checks do not stop the test, so a leak on one stream does not hide one on the
        // other, and the exit code and report are still examined by the caller.
        EXPECT_FALSE(run.TimedOut) << what;
        if (const auto found = FindSecret(run.Out)) ADD_FAILURE() << what << ": standard output holds " << *found;
        if (const auto found = FindSecret(run.Err)) ADD_FAILURE() << what << ": standard error holds " << *found;
    }
    SecretsFolder Folder;
};

}  // namespace

// Runs each outcome in four forms, with and without --json and --quiet, which makes 60 runs for
// the 15 rows. The servers are set up once per outcome and shared by its four runs, so the counts
// they are checked against are totals.
TEST_F(Secrets, CommandShowsNoPasswordInAnyOutcomeOrForm) {
    const std::vector<std::vector<std::string>> forms = {{}, {"--json"}, {"--quiet"}, {"--json", "--quiet"}};
    for (const Outcome& o : Outcomes()) {
        SCOPED_TRACE(o.Name);
        // Owns the outcome's servers until the end of this pass, after the final check has
        // questioned them.
        std::vector<std::shared_ptr<void>> keep;
        const std::function<void(int)> check = o.Setup(Folder, keep);
        for (const auto& form : forms) {
            std::vector<std::string> args = {"--app-dir", Folder.App().string(), "--user-config",
                                             Folder.UserConfig().string()};
            args.insert(args.end(), form.begin(), form.end());
            std::string what = o.Name;
            for (const std::string& f : form) what += " " + f;
            const CommandRun run = RunCommand(args, BaseEnvironment(Folder.Home()));
            ExpectClean(run, what);
            EXPECT_EQ(run.Exit, o.Exit) << what << "\n" << run.Out << run.Err;
            // Relies on --json standing first in its form. A new form with the flag elsewhere
            // would be checked as a text report.
            const bool asJson = !form.empty() && form[0] == "--json";
            if (asJson) {
                json report;
                // A report that does not parse ends the whole test, as nothing below could be read
                // from it; later outcomes are then not run.
                ASSERT_NO_THROW(report = json::parse(run.Out)) << what << ": " << run.Out;
                CheckJsonShape(report);
                EXPECT_EQ(report["reachable"], o.Exit == 0) << what;
                EXPECT_EQ(report["config_file"], Folder.ConfigFile().string()) << what;
                // An empty user is demanded when the settings could not be read, so a report that
                // filled in part of them would fail.
                EXPECT_EQ(report["proxy"]["user"], o.SettingsRead ? kUser : "") << what;
                const std::string message = report["message"];
                if (o.Message.empty()) {
                    EXPECT_EQ(message, "") << what;
                } else {
                    EXPECT_NE(message.find(o.Message), std::string::npos) << what << ": " << message;
                }
                EXPECT_EQ(report["detail"], o.Detail) << what;
                if (o.Error.empty()) {
                    EXPECT_TRUE(report["error"].is_null()) << what << ": " << report["error"];
                } else {
                    ASSERT_TRUE(report["error"].is_string()) << what;
                    const std::string error = report["error"];
                    EXPECT_NE(error.find(o.Error), std::string::npos) << what << ": " << error;
                }
            } else {
                // The label is part of the searched text because "REACHABLE" alone also occurs in
                // "NOT REACHABLE".
                EXPECT_NE(run.Out.find(o.Exit == 0 ? "result:        REACHABLE" : "result:        NOT REACHABLE"),
                          std::string::npos)
                    << what << ": " << run.Out;
                EXPECT_NE(run.Out.find("configuration: " + Folder.ConfigFile().string()), std::string::npos) << what;
                // Without an expected error the whole line is demanded, "-" and line end included.
                // With one, only the label is looked for here, and the error's text is searched
                // for separately below.
                const std::string errorLine =
                    "\nerror:         " + (o.Error.empty() ? std::string("-\n") : std::string());
                EXPECT_NE(run.Out.find(errorLine), std::string::npos) << what << ": " << run.Out;
                if (!o.Error.empty()) {
                    EXPECT_NE(run.Out.find(o.Error), std::string::npos) << what << ": " << run.Out;
                }
            }
            // Not on a terminal: no progress line, whatever the flags.
            EXPECT_EQ(run.Err, "") << what;
        }
        // Runs after the last form and is told that there were 4 runs, from which the rows work
        // out the number of connections.
        check(static_cast<int>(forms.size()));
    }
}

TEST_F(Secrets, NeitherTheLoginStateNorTheSettingsSourceShowThePasswordInAnyFormat) {
    // Each state in which the stored password is there (deciphered, not
    // deciphered for want of upcheck.ini, not read for a ProxyAuthor that is
    // not exactly "1"), through an HTTP proxy that asks for the login and a
    // SOCKS 5 proxy that refuses it, in JSON, in the Chinese and English text
    // and in OpenMetrics.
    struct TCase {
        const char* Author;
        bool Keys;
        const char* State;
    } const cases[] = {
        {"1", true, "password"},
        {"1", false, "empty_password_not_deciphered"},
        {"true", true, "empty_password_author_not_1"},
        {"1.0", true, "empty_password_author_not_1"},
    };
    // Each pair is the arguments and the LANG value. The same empty argument list appears twice,
    // to get the text report in both languages.
    const std::vector<std::pair<std::vector<std::string>, std::string>> forms = {
        {{"--json"}, "C.UTF-8"}, {{}, "C.UTF-8"}, {{}, "zh_CN.UTF-8"}, {{"--format", "openmetrics"}, "C.UTF-8"}};
    // Four cases, two kinds of proxy and four forms make 32 runs.
    for (const TCase& c : cases) {
        for (const bool socks : {false, true}) {
            // A folder of its own for each combination, not the fixture's: removing upcheck.ini in
            // one case must not carry over into the next.
            SecretsFolder folder;
            if (!c.Keys) folder.RemoveCipherKeys();
            FaultServer http(ReplyWithStatus(407, "Proxy-Authenticate: Basic realm=\"corp\"\r\n"));
            FaultSocksProxy socks5(SocksOptions(5, SocksFault::None, SocksLogin{kUser, "other"}));
            folder.WriteConfig(CommunicationXml({{"127.0.0.1", ClosedPort()}}));
            folder.WriteUserWithAuthor(socks ? "Socket5" : "http", socks ? socks5.PortText() : http.PortText(), c.Author);
            for (const auto& [form, lang] : forms) {
                std::string what = std::string("ProxyAuthor=") + c.Author + (c.Keys ? "" : ", no upcheck.ini") +
                                   (socks ? ", SOCKS 5" : ", HTTP") + ", LANG=" + lang;
                for (const std::string& f : form) what += " " + f;
                std::vector<std::string> args = {"--app-dir", folder.App().string(), "--user-config",
                                                 folder.UserConfig().string(), "--quiet"};
                args.insert(args.end(), form.begin(), form.end());
                std::vector<std::string> env = BaseEnvironment(folder.Home());
                // Replaces the LANG entry by its position in BaseEnvironment. A second entry added
                // at the end would leave two values for one name.
                env[2] = "LANG=" + lang;
                const CommandRun run = RunCommand(args, env);
                ExpectClean(run, what);
                EXPECT_EQ(run.Exit, 1) << what << "\n" << run.Out << run.Err;
                if (form.size() == 1 && form[0] == "--json") {
                    // With false as the last argument, bad input gives a discarded value instead
                    // of an exception, and is_object() is false for it.
                    const json report = json::parse(run.Out, nullptr, false);
                    ASSERT_TRUE(report.is_object()) << what << ": " << run.Out;
                    CheckJsonShape(report);
                    EXPECT_EQ(report["proxy"]["login_state"], c.State) << what;
                    EXPECT_EQ(report["settings"]["found"], true) << what;
                } else {
                    EXPECT_FALSE(run.Out.empty()) << what;
                }
            }
            if (socks) {
                ASSERT_TRUE(socks5.LastSeen().has_value());
                // In the other three states the proxy still gets a login, but with an empty
                // password. State is a char pointer, so it is made a string first in order to
                // compare text and not addresses.
                EXPECT_EQ(socks5.LastSeen()->Password, std::string(c.State) == "password" ? kPassword : "");
            }
        }
    }
}

TEST_F(Secrets, ServicesNamedByTheEnvironmentAreUsedAlike) {
    // Neither --app-dir nor --user-config is given here. The proxy receiving the right password
    // proves that both variables were used: the stored password comes from the user configuration
    // and its keys from the application folder.
    FaultServer origin(ReplyWithStatus(200));
    FaultSocksProxy proxy(SocksOptions(5, SocksFault::None, SocksLogin{kUser, kPassword}));
    Folder.WriteConfig(CommunicationXml({{"127.0.0.1", origin.PortText()}}));
    Folder.WriteUser(true, "Socket5", proxy.PortText());
    std::vector<std::string> env = BaseEnvironment(Folder.Home());
    env.push_back("UPCHECK_APP_DIR=" + Folder.App().string());
    env.push_back("UPCHECK_USER_CONFIG=" + Folder.UserConfig().string());
    const CommandRun run = RunCommand({"--json"}, env);
    ExpectClean(run, "from the environment");
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
    ASSERT_TRUE(proxy.LastSeen().has_value());
    EXPECT_EQ(proxy.LastSeen()->Password, kPassword);
}

TEST_F(Secrets, ProgressLineOnATerminalShowsNoPasswordAndQuietSilencesIt) {
    FaultBehaviour slow = ReplyWithStatus(200);
    slow.Delay = milliseconds(400);  // long enough for the line to be drawn
    // Two servers, because a single one would not be timed and the line looked for below belongs
    // to the timing round.
    FaultServer a(slow), b(slow);
    FaultSocksProxy proxy(SocksOptions(5, SocksFault::None, SocksLogin{kUser, kPassword}));
    Folder.WriteConfig(CommunicationXml({{"127.0.0.1", a.PortText()}, {"127.0.0.1", b.PortText()}}));
    Folder.WriteUser(true, "Socket5", proxy.PortText());
    const std::vector<std::string> base = {"--app-dir", Folder.App().string(), "--user-config",
                                           Folder.UserConfig().string()};
    // The last argument runs the command on a terminal, without which no progress line is drawn at
    // all.
    const CommandRun shown = RunCommand(base, BaseEnvironment(Folder.Home()), true);
    ExpectClean(shown, "progress line");
    EXPECT_EQ(shown.Exit, 0) << shown.Out << shown.Err;
    EXPECT_NE(shown.Err.find("timing server 1 of 2: 127.0.0.1"), std::string::npos) << shown.Err;

    std::vector<std::string> quiet = base;
    quiet.push_back("--quiet");
    const CommandRun silent = RunCommand(quiet, BaseEnvironment(Folder.Home()), true);
    ExpectClean(silent, "--quiet on a terminal");
    EXPECT_EQ(silent.Exit, 0);
    // Still on a terminal, so the silence is the doing of --quiet alone.
    EXPECT_EQ(silent.Err, "");
}

TEST_F(Secrets, BadUsageExitsWithTwoAndShowsNothingSecret) {
    Folder.WriteConfig(CommunicationXml({{"127.0.0.1", "80"}}));
    Folder.WriteUser(true, "Socket5", "1080");
    const std::string app = Folder.App().string(), user = Folder.UserConfig().string();
    // The encoded form goes into the URLs, and ExpectClean looks for both it and the clear text. A
    // message that quotes the argument as typed is caught as well as one that quotes the decoded
    // password.
    const std::string pw = PercentEncoded(kPassword);
    struct Case {
        std::vector<std::string> Args;
        const char* Says;  // a part of the message; empty: any word
    };
    // A row passes only with exit code 2, which sets wrong usage apart from the 1 of a failed
    // test. Where Says is given, it pins down which mistake was reported, since several could
    // apply to one command line.
    const std::vector<Case> cases = {
        {{"--no-such-option"}, ""},
        {{"--app-dir"}, ""},
        {{"--app-dir", (Folder.Root / "missing").string(), "--user-config", user}, ""},
        {{"--app-dir", app, "--user-config", (Folder.Root / "missing.ini").string()}, ""},
        {{"--app-dir", app, "--user-config", Folder.Root.string()}, ""},  // a folder, not a file
        {{"--app-dir", app, "--user-config", user, "stray"}, ""},
        // The options' values, each with the password in the URL where one fits.
        {{"--proxy", "ftp://alice:" + pw + "@127.0.0.1:21"}, "\"ftp\" is not one of http, socks4, socks5, socks5h"},
        {{"--proxy", "https://alice:" + pw + "@127.0.0.1:3128"}, "is not one of"},
        {{"--proxy", "http://alice:" + pw + "@127.0.0.1:3128/pac"}, "path"},
        {{"--proxy", "alice:" + pw + "@127.0.0.1:3128"}, "no scheme"},
        {{"--proxy", "http://alice:" + pw + "%zz@127.0.0.1:3128"}, "starts no escape"},
        {{"--proxy", "socks4://alice:" + pw + "@127.0.0.1:1080"}, "SOCKS 4"},
        {{"--proxy", "http://alice:" + pw + "@127.0.0.1:99999"}, "port"},
        {{"--proxy=http://alice:" + pw + "@127.0.0.1:3128", "--noproxy"}, "excludes"},
        {{"--proxi=http://alice:" + pw + "@127.0.0.1:3128"}, ""},  // a mistyped option quoted back
        {{"--proxy", "http://alice:" + pw + "@127.0.0.1:3128", "stray", "http://bob:" + pw + "@h.invalid"}, ""},
        {{"--server", "https://update.invalid/"}, "http://"},
        {{"--server", "http://alice:" + pw + "@update.invalid/"}, "user name or password"},
        {{"--timeout", "0"}, "--timeout"},
        {{"--timeout", "ten"}, "--timeout"},
        {{"--repeat", "-1"}, "--repeat"},
        {{"--interval", "1"}, "--interval"},
        {{"--repeat", "2", "--interval", "nan"}, "--interval"},
        {{"--format", "xml"}, "--format"},
        {{"--json", "--format", "openmetrics"}, "disagree"},
        {{"--repeat", "2", "--format", "openmetrics"}, "needs --output"},
        {{"--output", (Folder.Root / "missing" / "u.prom").string()}, "does not exist"},
        {{"--output", Folder.Root.string()}, "is a folder"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.Args) what += a + " ";
        const CommandRun run = RunCommand(c.Args, BaseEnvironment(Folder.Home()));
        ExpectClean(run, what);
        EXPECT_EQ(run.Exit, 2) << what << "\n" << run.Out << run.Err;
        // Needed next to the search below: the search for an empty Says finds a match in any text,
        // even an empty one.
        EXPECT_FALSE(run.Err.empty()) << what << ": no word on what was wrong";
        EXPECT_NE(run.Err.find(c.Says), std::string::npos) << what << ": " << run.Err;
    }
}

// The password given in --proxy is blanked in the process's argument
// vector, which other users read in the process list, at once: it is gone
// from /proc/PID/cmdline while the command still waits for its proxy.
TEST_F(Secrets, APasswordInTheProxyUrlIsBlankedInTheProcessList) {
    FaultServer silent(Behaviour(FaultAction::Silence));  // holds the probe, so the command stays
    const std::string url = "http://" + kUser + ":" + PercentEncoded(kPassword) + "@127.0.0.1:" + silent.PortText();
    // Both spellings matter because the password sits in a different place: in an argument of its
    // own, or behind "--proxy=" in the same argument. Each has to be blanked.
    for (const std::vector<std::string>& form :
         {std::vector<std::string>{"--proxy", url}, std::vector<std::string>{"--proxy=" + url}}) {
        std::optional<std::string> cmdline;
        // The proxy stays silent, so the run ends after its 2000 ms with exit code 1. That wait is
        // the time in which the watcher can read the process's arguments.
        std::vector<std::string> args = {"--server", "http://update.invalid/", "--timeout", "2000"};
        args.insert(args.end(), form.begin(), form.end());
        // The terminal is needed for the progress line that the watcher waits for. Output arrives
        // in parts and the watcher is called repeatedly, so it acts on the first call that shows
        // "probing" and keeps that one reading.
        const CommandRun run = RunCommand(args, BaseEnvironment(Folder.Home()), true, [&](pid_t pid, const CommandRun& sofar) {
            // The progress line shows the probe waits: main has begun long since.
            if (cmdline || sofar.Err.find("probing") == std::string::npos) return;
            // The arguments are separated by zero bytes in this file. Reading it whole through a
            // stream buffer into a string keeps them all, where a C string would end after the
            // first.
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            cmdline = text.str();
        });
        ExpectClean(run, form[0]);
        // Without this a watcher that never fired would leave nothing to check. The message after
        // the next check, which dereferences the search result, is evaluated only when that check
        // fails and a secret was found.
        ASSERT_TRUE(cmdline.has_value()) << run.Err;
        EXPECT_FALSE(FindSecret(*cmdline).has_value()) << *FindSecret(*cmdline);
        // What is left still shows the proxy and the user.
        EXPECT_NE(cmdline->find("http://" + kUser + ":"), std::string::npos) << *cmdline;
        // Together with the check above, this shows that the URL was blanked in the password alone
        // and not removed, and that the right process was read.
        EXPECT_NE(cmdline->find("@127.0.0.1:" + silent.PortText()), std::string::npos) << *cmdline;
        EXPECT_EQ(run.Exit, 1);
        // The proxy was sent the password all the same.
        EXPECT_NE(silent.LastRequest().find("Proxy-Authorization: Basic " + Base64(kUser + ":" + kPassword)),
                  std::string::npos);
    }
}

// Every new option and form, with the password in play in each of the ways
// it can come: stored in the user's settings, in a --proxy URL, in
// UPCHECK_PROXY_PASSWORD, and in http_proxy for --diagnose's system route.
// Neither standard output nor error nor an --output file holds it.
TEST_F(Secrets, TheOptionsShowNoPasswordInAnyForm) {
    // Four peers: an origin for the direct route, an HTTP proxy that answers 200 itself, one that
    // answers every login with 407, and a SOCKS 5 proxy that accepts the login.
    FaultServer origin(ReplyWithStatus(200));
    FaultServer httpProxy(ReplyWithStatus(200));
    FaultServer rejecting(ReplyWithStatus(407, "Proxy-Authenticate: Basic realm=\"corp\"\r\n"));
    FaultSocksProxy socks(SocksOptions(5, SocksFault::None, SocksLogin{kUser, kPassword}));
    Folder.WriteConfig(CommunicationXml({{"127.0.0.1", origin.PortText()}, {"127.0.0.1", ClosedPort()}}));
    Folder.WriteUser(true, "http", httpProxy.PortText());  // the stored password, enciphered
    const std::string pw = PercentEncoded(kPassword);
    const std::string inUrl = "http://" + kUser + ":" + pw + "@127.0.0.1:" + httpProxy.PortText();
    // The system route leads to the rejecting proxy. The rows that carry this variable still
    // expect exit code 0 when their own route works, so a failing alternative must not change the
    // result.
    const std::string systemProxy = "http_proxy=http://" + kUser + ":" + pw + "@127.0.0.1:" + rejecting.PortText();
    // Lies inside the fixture's folder and is removed with it.
    const fs::path file = Folder.Root / "report.out";
    struct Case {
        std::vector<std::string> Args;
        std::vector<std::string> Env;
        int Exit;
    };
    // The exit code is 1 only in the two rows that send the chosen route through the rejecting
    // proxy. The folder and user configuration options are put before these arguments for all
    // rows, so the stored password is there even where --proxy or --noproxy replaces the settings.
    const std::vector<Case> cases = {
        {{"--diagnose"}, {systemProxy}, 0},
        {{"--diagnose", "--json"}, {systemProxy}, 0},
        {{"--diagnose", "--repeat", "2", "--interval", "0"}, {systemProxy}, 0},
        {{"--format", "openmetrics"}, {}, 0},
        {{"--format", "openmetrics", "--output", file.string()}, {}, 0},
        {{"--json", "--output", file.string()}, {}, 0},
        {{"--output", file.string(), "--diagnose"}, {systemProxy}, 0},
        {{"--repeat", "2", "--interval", "0"}, {}, 0},
        {{"--repeat", "2", "--interval", "0", "--json", "--diagnose"}, {systemProxy}, 0},
        {{"--repeat", "2", "--interval", "0", "--format", "openmetrics", "--output", file.string()}, {}, 0},
        {{"--proxy", inUrl}, {}, 0},
        {{"--proxy", inUrl, "--json", "--diagnose"}, {systemProxy}, 0},
        {{"--proxy", inUrl, "--format", "openmetrics"}, {}, 0},
        {{"--proxy", "http://" + kUser + "@127.0.0.1:" + httpProxy.PortText(), "--json"},
         {"UPCHECK_PROXY_PASSWORD=" + kPassword}, 0},
        {{"--proxy", "socks5h://" + kUser + "@127.0.0.1:" + socks.PortText(), "--diagnose"},
         {"UPCHECK_PROXY_PASSWORD=" + kPassword, systemProxy}, 0},
        {{"--proxy", "socks5://" + kUser + ":" + pw + "@127.0.0.1:" + socks.PortText(), "--json", "--diagnose"}, {}, 0},
        {{"--proxy", "http://" + kUser + ":" + pw + "@127.0.0.1:" + rejecting.PortText(), "--diagnose"}, {}, 1},
        {{"--proxy", "http://" + kUser + ":" + pw + "@127.0.0.1:" + rejecting.PortText(), "--json", "--diagnose"}, {}, 1},
        {{"--noproxy", "--server", "http://127.0.0.1:" + origin.PortText() + "/", "--diagnose"}, {systemProxy}, 0},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.Args) what += a + " ";
        for (const std::string& e : c.Env) {
            what.push_back('[');
            what.append(e, 0, e.find('='));
            what += "] ";
        }
        std::error_code ec;
        // A report left by an earlier row would otherwise pass for this row's output in the checks
        // below.
        fs::remove(file, ec);
        std::vector<std::string> args = {"--app-dir", Folder.App().string(), "--user-config", Folder.UserConfig().string()};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        std::vector<std::string> env = BaseEnvironment(Folder.Home());
        env.insert(env.end(), c.Env.begin(), c.Env.end());
        const CommandRun run = RunCommand(args, env);
        ExpectClean(run, what);
        EXPECT_EQ(run.Exit, c.Exit) << what << "\n" << run.Out << run.Err;
        // A row may report on standard output or in the file; it fails only when both are missing.
        // This keeps a command that printed nothing from counting as one that showed no password.
        EXPECT_FALSE(run.Out.empty() && !fs::exists(file)) << what << ": no report at all";
        if (fs::exists(file)) {
            std::ifstream in(file, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_FALSE(text.str().empty()) << what;
            if (const auto found = FindSecret(text.str())) ADD_FAILURE() << what << ": the output file holds " << *found;
        }
    }
    // The password was in play: the proxies were sent it.
    EXPECT_NE(httpProxy.LastRequest().find("Proxy-Authorization: Basic " + Base64(kUser + ":" + kPassword)),
              std::string::npos);
    EXPECT_NE(rejecting.LastRequest().find("Proxy-Authorization: Basic " + Base64(kUser + ":" + kPassword)),
              std::string::npos);
    ASSERT_TRUE(socks.LastSeen().has_value());
    EXPECT_EQ(socks.LastSeen()->Password, kPassword);

    // On a terminal, the progress line of --diagnose too.
    const CommandRun shown = RunCommand({"--app-dir", Folder.App().string(), "--user-config", Folder.UserConfig().string(),
                                         "--proxy", inUrl, "--diagnose"},
                                        [&] {
                                            // The environment is built in place by a lambda called
                                            // at once, so the system proxy is in play here as
                                            // well.
                                            auto env = BaseEnvironment(Folder.Home());
                                            env.push_back(systemProxy);
                                            return env;
                                        }(),
                                        true);
    ExpectClean(shown, "--diagnose on a terminal");
    EXPECT_EQ(shown.Exit, 0) << shown.Out << shown.Err;
}

// --- the shared library --------------------------------------------------------

namespace {

using TestUpdateServerFn = bool (*)();
using TestUpdateServerReportFn = bool (*)(char*, size_t, size_t*, int*);

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
public:
    // The old value is copied into a string because setenv may replace the memory that getenv
    // points to. The name is kept as a bare pointer, so it must outlive the object, as the
    // literals used here do.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again rather than left empty, as the two
        // can mean different things to a program.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Catches what the process writes to its standard output and error while it
// lives, into a file.
class CapturedOutput {
public:
    // Flushes first, so that text the test framework has buffered goes to the real streams and not
    // into the file. Both streams are then pointed at one descriptor and share its position, so
    // neither overwrites the other. The streams stay redirected until Finish is called.
    CapturedOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        // A writable array, because mkstemp replaces the X characters in place; path_ is therefore
        // taken after the call.
        char name[] = "/tmp/upcheck-capture-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        savedOut_ = ::dup(STDOUT_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDOUT_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    // Restores the streams and gives what was written.
    std::string Finish() {
        // Flushed before the streams are switched back. Otherwise text still in the buffers would
        // come out on the real streams later and be missing from the result.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedOut_);
        ::close(savedErr_);
        ::close(fd_);
        // Opened anew by its path to read from the start. The file is deleted once read, so call
        // Finish exactly once for each object.
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        ::unlink(path_.c_str());
        return text.str();
    }

private:
    int fd_, savedOut_, savedErr_;
    std::string path_;
};

// Loads the shared library for the scope and looks up its two entries. A failed load or a missing
// symbol leaves a null pointer and throws nothing, so a test must check all three members before
// it calls anything.
struct Library {
    Library() {
        handle = ::dlopen(UPCHECK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            test = reinterpret_cast<TestUpdateServerFn>(::dlsym(handle, "TestUpdateServer"));
            report = reinterpret_cast<TestUpdateServerReportFn>(::dlsym(handle, "TestUpdateServerReport"));
        }
    }
    ~Library() {
        if (handle) ::dlclose(handle);
    }
    void* handle = nullptr;
    TestUpdateServerFn test = nullptr;
    TestUpdateServerReportFn report = nullptr;
};

}  // namespace

TEST_F(Secrets, LibraryEntriesGiveTheResultAndAReportWithoutThePassword) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << ::dlerror();
    ASSERT_NE(lib.test, nullptr);
    ASSERT_NE(lib.report, nullptr);
    // The library's entries take no paths, so the folder and the user configuration can reach them
    // only through the environment of this very process.
    ScopedEnv app("UPCHECK_APP_DIR", Folder.App().string());
    ScopedEnv user("UPCHECK_USER_CONFIG", Folder.UserConfig().string());

    FaultServer origin(ReplyWithStatus(200));
    FaultSocksProxy proxy(SocksOptions(5, SocksFault::None, SocksLogin{kUser, kPassword}));
    // Both cases go through the SOCKS proxy with the login, so the password is in use whether or
    // not a server is reached.
    struct Case {
        const char* name;
        std::vector<Server> servers;
        bool reachable;
    } cases[] = {
        {"reachable", {{"127.0.0.1", ClosedPort()}, {"127.0.0.1", origin.PortText()}}, true},
        {"unreachable", {{"127.0.0.1", ClosedPort()}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder.WriteConfig(CommunicationXml(c.servers));
        Folder.WriteUser(true, "Socket5", proxy.PortText());

        // From here to Finish there are no checks: a failure message printed in between would land
        // in the file and be taken for the library's output. The results are therefore kept in
        // variables and judged afterwards.
        CapturedOutput captured;
        const bool result = lib.test();
        // Four bytes, far too few for a report. The content is known, so a partly written report
        // would show.
        char tiny[4] = "xyz";
        std::size_t required = 0;
        int status = -1;
        // The return value tells whether the server was reached, even when the report does not
        // fit; the fit is told by the status. The same pointer serves the second call, hence the
        // copy taken next.
        const bool smallResult = lib.report(tiny, sizeof tiny, &required, &status);
        const int smallStatus = status;
        // The report of a second run may differ in length (times): room to spare.
        std::vector<char> buffer(required * 2 + 256, '\x7f');
        std::size_t required2 = 0;
        // Reset so that a second call that leaves the status alone cannot pass on the value of the
        // first.
        status = -1;
        const bool fullResult = lib.report(buffer.data(), buffer.size(), &required2, &status);
        const int fullStatus = status;
        const std::string output = captured.Finish();

        EXPECT_EQ(result, c.reachable);
        EXPECT_EQ(smallResult, c.reachable);
        EXPECT_EQ(smallStatus, UPCHECK_REPORT_BUFFER_TOO_SMALL);
        EXPECT_STREQ(tiny, "xyz");  // nothing written: the buffer keeps what it held
        EXPECT_GT(required, sizeof tiny);
        EXPECT_EQ(fullResult, c.reachable);
        ASSERT_EQ(fullStatus, UPCHECK_REPORT_OK);
        const std::string report(buffer.data());
        // The required size counts the terminating zero. The buffer was filled with 0x7f, so the
        // zero that ends the string is one the library wrote.
        EXPECT_EQ(report.size() + 1, required2);
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(report)) << report;
        CheckJsonShape(parsed);
        EXPECT_EQ(parsed["reachable"], c.reachable);
        EXPECT_EQ(parsed["config_file"], Folder.ConfigFile().string());
        if (const auto found = FindSecret(report)) ADD_FAILURE() << "the report holds " << *found;
        if (const auto found = FindSecret(output)) ADD_FAILURE() << "the library wrote " << *found;
        // Stricter than the search for the password: the library may not print anything at all
        // into its host's streams.
        EXPECT_EQ(output, "") << "the library wrote to standard output or error";
        ASSERT_TRUE(proxy.LastSeen().has_value());
        EXPECT_EQ(proxy.LastSeen()->Password, kPassword);
    }

    // Arguments it cannot use.
    std::size_t required = 0;
    int status = -1;
    // A null buffer with a size above zero contradicts itself and is refused, while the null
    // buffer of size 0 further down is a valid question for the size. Leaving out the status
    // pointer must give false, not a crash.
    EXPECT_FALSE(lib.report(nullptr, 10, &required, &status));
    EXPECT_EQ(status, UPCHECK_REPORT_INVALID_ARGUMENT);
    EXPECT_FALSE(lib.report(nullptr, 0, &required, nullptr));
    // A null buffer of size 0 asks for the size alone.
    status = -1;
    required = 0;
    lib.report(nullptr, 0, &required, &status);
    EXPECT_EQ(status, UPCHECK_REPORT_BUFFER_TOO_SMALL);
    // More than the terminating zero alone, so there is a report to fetch.
    EXPECT_GT(required, 1u);
}

// A host that loads the library and exits without unloading it: the
// library's static destructors run first, its unload hook after them. The
// hook must not touch the destroyed proxy settings (the sanitizer build
// reports a use after free otherwise), and loading must not touch them
// before they exist.
TEST_F(Secrets, ProcessExitsCleanlyWithTheLibraryStillLoaded) {
    // In this style the child process starts the program afresh and runs this test again up to the
    // statement below, instead of forking from a process that may have threads. The child
    // therefore has its own folder and servers, and removing its folder does not touch the
    // parent's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FaultServer origin(ReplyWithStatus(200));
    FaultSocksProxy proxy(SocksOptions(5, SocksFault::None, SocksLogin{kUser, kPassword}));
    Folder.WriteConfig(CommunicationXml({{"127.0.0.1", origin.PortText()}}));
    Folder.WriteUser(true, "Socket5", proxy.PortText());  // a password long enough to live on the heap
    // The 18 characters have to exceed what a string stores inline. A shorter password would lie
    // inside the string object, and the sanitizer would have no freed heap block to notice.
    ASSERT_GT(kPassword.size(), std::string().capacity());
    // Each way to fail has its own exit code: 3 when the library does not load, 4 when the entry
    // is missing, 5 when the server was not reached. The early ones use _Exit, which skips the
    // static destructors. The good path must use exit, because those destructors are what is being
    // tested, and the library is deliberately not closed before it.
    EXPECT_EXIT(
        {
            ::setenv("UPCHECK_APP_DIR", Folder.App().c_str(), 1);
            ::setenv("UPCHECK_USER_CONFIG", Folder.UserConfig().c_str(), 1);
            void* handle = ::dlopen(UPCHECK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) std::_Exit(3);
            const auto test = reinterpret_cast<TestUpdateServerFn>(::dlsym(handle, "TestUpdateServer"));
            if (test == nullptr) std::_Exit(4);
            const bool reachable = test();
            // exit() runs no destructor of this frame: the folder goes first.
            std::error_code ec;
            fs::remove_all(Folder.Root, ec);
            std::exit(reachable ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LibrarySymbols, OnlyTheTwoEntriesAreExported) {
    // The path is quoted for the shell, and nm's error output joins the rest so that a failure
    // message shows it.
    const std::string command = std::string("nm -D --defined-only '") + UPCHECK_LIBRARY_PATH + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    // The output has been read to its end before this, so nm is not cut off while writing. A
    // status other than 0 means that the list cannot be relied on.
    ASSERT_EQ(::pclose(pipe), 0) << text;
    std::set<std::string> symbols;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part) parts.push_back(part);
        // A defined symbol is printed as address, type letter and name, such as "0000000000001139
        // T TestUpdateServer", so the name is the third field.
        if (parts.size() >= 3) {
            // A version node (absolute symbol) is no function or data.
            if (parts[1] != "A") symbols.insert(parts[2]);
        } else if (!parts.empty()) {
            // A shorter line that is not blank is some other message of nm. It counts as a
            // failure, so that it cannot hide a symbol.
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    // Compared as whole sets, so a missing entry fails just as an additional export does.
    EXPECT_EQ(symbols, (std::set<std::string>{"TestUpdateServer", "TestUpdateServerReport"})) << text;
}
