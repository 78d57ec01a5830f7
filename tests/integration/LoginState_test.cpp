// What login went to the proxy and which settings were read, through the
// real command against real peers: squid and microsocks, each demanding a
// login, and nginx behind them. Each row sets up the application folder
// (configuration, cipher keys in upcheck.ini) and the user settings, runs
// the command for its JSON report and for its text in English and Chinese,
// and checks the login state and its reason, the hint's subject, the result,
// and where the settings came from. None of the outputs may hold the peer's
// password. A row given a wrong expectation on purpose must be caught by the
// same checker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/CommandRun.h"
#include "common/Peers.h"
#include "common/TestFiles.h"
#include "protocol/f_HttpCodec.h"
#include "unit/CipherEncoder.h"

using namespace upcheck;
using namespace upcheck::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const TCipherKeys kKeys{20101, 52845, 22719};

enum class Peer { Squid, Microsocks, None };

// What upcheck.ini in the application folder holds.
enum class Keys { All, AddendMissing, MultiplierInvalid, NoFile };

// Where the command is pointed.
enum class Folder {
    Right,       // --app-dir to the folder with the configuration
    Wrong,       // --app-dir to a folder without it
    Default,     // neither --app-dir nor UPCHECK_APP_DIR: the program's own folder
};

struct Row {
    const char* Name;
    Peer Proxy;
    const char* Author;     // ProxyAuthor
    Keys CipherKeys;
    bool RightPassword;     // the stored password is the peer's
    bool UserFile;          // --user-config names a file that exists; otherwise HOME's (absent) file is looked for
    Folder App;
    // Expected:
    bool Reachable;
    std::optional<std::string> LoginState;  // proxy.login_state; nullopt: null
    std::string Reason;                     // a part of proxy.login_reason; empty: null
    std::string HintEnglish;                // a part of the English hint (its subject)
    std::string HintChinese;                // a part of the Chinese hint
    std::string LoginEnglish;               // a part of the text's "login sent:" line; empty: no such line
    std::string LoginChinese;
    std::string SettingsEnglish;            // a part of the text's "settings:" line
    std::string SettingsChinese;
};

// A private folder: the application folder, a home without a user
// configuration, and the user configuration file the rows name.
class LoginFolder {
public:
    LoginFolder() {
        std::random_device random;
        Root = fs::temp_directory_path() / ("upcheck-login-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(App());
        fs::create_directories(Root / "home");
        fs::create_directories(Root / "empty");
    }
    ~LoginFolder() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    LoginFolder(const LoginFolder&) = delete;
    LoginFolder& operator=(const LoginFolder&) = delete;

    fs::path App() const { return Root / "app"; }
    fs::path UserConfig() const { return Root / "user.ini"; }
    fs::path HomeConfig() const { return Root / "home" / ".config" / "upcheck" / "user.ini"; }

    void Set(const Row& row, const std::string& originPort, const std::string& proxyPort, const PeerLogin& login) {
        test::WriteTestFile(App() / "MainCommunication.ncc",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>"
                            "<TIMEOUT>3000</TIMEOUT><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>" +
                                originPort + "</PORT></S></SERVERS></C></COMMUNICATIONS></ROOT>");
        const std::string base = "BaseKey=" + std::to_string(kKeys.BaseKey) + "\n";
        const std::string multiplier = "KeyMultiplier=" + std::to_string(kKeys.KeyMultiplier) + "\n";
        const std::string addend = "KeyAddend=" + std::to_string(kKeys.KeyAddend) + "\n";
        switch (row.CipherKeys) {
            case Keys::All: test::WriteTestFile(App() / "upcheck.ini", "[PasswordCipher]\n" + base + multiplier + addend); break;
            case Keys::AddendMissing: test::WriteTestFile(App() / "upcheck.ini", "[PasswordCipher]\n" + base + multiplier); break;
            case Keys::MultiplierInvalid:
                test::WriteTestFile(App() / "upcheck.ini", "[PasswordCipher]\n" + base + "KeyMultiplier=70000\n" + addend);
                break;
            case Keys::NoFile: break;
        }
        const std::string password = row.RightPassword ? login.Password : login.Password + "-wrong";
        const char* mode = row.Proxy == Peer::Microsocks ? "Socket5" : "http";
        test::WriteTestFile(UserConfig(), "[NetWork]\nProxyEnable=" + std::string(row.Proxy == Peer::None ? "0" : "1") +
                                              "\nProxyMode=" + mode + "\nProxyServer=127.0.0.1\nProxyPort=" + proxyPort +
                                              "\nProxyAuthor=" + row.Author + "\nProxyUser=" + login.User +
                                              "\nProxyPassword=(*)" + cipher_testing::Encipher(password, kKeys, 41) + "\n");
    }

    // The command's output with `extra` arguments, in the language `lang`.
    CommandRun Run(const Row& row, const std::vector<std::string>& extra, const std::string& lang) const {
        std::vector<std::string> env = {"HOME=" + (Root / "home").string(), "PATH=/usr/bin:/bin", "LANG=" + lang};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        }
        std::vector<std::string> args = {"--quiet"};
        if (row.App == Folder::Right) args.insert(args.end(), {"--app-dir", App().string()});
        if (row.App == Folder::Wrong) args.insert(args.end(), {"--app-dir", (Root / "empty").string()});
        if (row.UserFile) args.insert(args.end(), {"--user-config", UserConfig().string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return RunCommand(UPCHECK_CLI_PATH, args, env, false, std::chrono::seconds(30));
    }

    fs::path Root;
};

// The line of `text` that starts with `label`, or the empty text.
std::string Line(const std::string& text, const std::string& label) {
    std::size_t from = 0;
    if (text.compare(0, label.size(), label) != 0) {
        from = text.find("\n" + label);
        if (from == std::string::npos) return std::string();
        ++from;
    }
    return text.substr(from, text.find('\n', from) - from);
}

struct Outputs {
    json Report;
    std::string English;
    std::string Chinese;
    int Exit = -1;
};

// Every way in which the outputs differ from the row's expectation, one
// sentence each; empty when they match.
std::vector<std::string> Mismatches(const Row& row, const Outputs& out, const LoginFolder& folder) {
    std::vector<std::string> wrong;
    const auto expect = [&wrong](bool ok, const std::string& what) {
        if (!ok) wrong.push_back(what);
    };
    const auto holds = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
    const json& r = out.Report;
    if (!r.is_object()) return {"the JSON report is no object"};
    expect(out.Exit == (row.Reachable ? 0 : 1), "exit status " + std::to_string(out.Exit));
    expect(r["reachable"] == row.Reachable, "reachable is " + r["reachable"].dump());
    const json& p = r["proxy"];
    expect(row.LoginState ? p["login_state"] == *row.LoginState : p["login_state"].is_null(),
           "login_state is " + p["login_state"].dump());
    expect(row.Reason.empty() ? p["login_reason"].is_null()
                              : p["login_reason"].is_string() && holds(p["login_reason"].get<std::string>(), row.Reason),
           "login_reason is " + p["login_reason"].dump());
    const std::string hint = r["hint"].is_string() ? r["hint"].get<std::string>() : std::string();
    expect(holds(hint, row.HintEnglish), "the JSON hint is " + hint);
    expect(holds(Line(out.English, "hint:"), row.HintEnglish), "the English hint is " + Line(out.English, "hint:"));
    expect(holds(Line(out.Chinese, "建议："), row.HintChinese), "the Chinese hint is " + Line(out.Chinese, "建议："));
    expect(holds(Line(out.English, "result:"), row.Reachable ? "REACHABLE" : "NOT REACHABLE") &&
               holds(Line(out.English, "result:"), "NOT") != row.Reachable,
           "the English result is " + Line(out.English, "result:"));
    expect(holds(Line(out.Chinese, "结果："), row.Reachable ? "可以访问" : "无法访问"),
           "the Chinese result is " + Line(out.Chinese, "结果："));
    if (row.LoginEnglish.empty()) {
        expect(Line(out.English, "login sent:").empty(), "a login line: " + Line(out.English, "login sent:"));
    } else {
        expect(holds(Line(out.English, "login sent:"), row.LoginEnglish),
               "the English login line is " + Line(out.English, "login sent:"));
        expect(holds(Line(out.Chinese, "发送登录："), row.LoginChinese),
               "the Chinese login line is " + Line(out.Chinese, "发送登录："));
    }
    // The settings source.
    const json& s = r["settings"];
    const std::string file = row.UserFile ? folder.UserConfig().string() : folder.HomeConfig().string();
    expect(s["source"] == "file", "settings.source is " + s["source"].dump());
    expect(s["file"] == file, "settings.file is " + s["file"].dump());
    expect(s["found"] == row.UserFile, "settings.found is " + s["found"].dump());
    expect(s["file_origin"] == (row.UserFile ? "--user-config" : "HOME"), "settings.file_origin is " + s["file_origin"].dump());
    const std::string appOrigin = row.App == Folder::Default ? "program_folder" : "--app-dir";
    expect(s["app_dir_origin"] == appOrigin, "settings.app_dir_origin is " + s["app_dir_origin"].dump());
    if (row.App == Folder::Default) {
        const std::string command = fs::path(UPCHECK_CLI_PATH).parent_path().string() + "/";
        expect(s["app_dir"] == command, "settings.app_dir is " + s["app_dir"].dump());
    }
    expect(holds(Line(out.English, "settings:"), file) && holds(Line(out.English, "settings:"), row.SettingsEnglish),
           "the English settings line is " + Line(out.English, "settings:"));
    expect(holds(Line(out.Chinese, "用户设置："), row.SettingsChinese),
           "the Chinese settings line is " + Line(out.Chinese, "用户设置："));
    expect(!Line(out.English, "app folder:").empty() && !Line(out.Chinese, "应用目录：").empty(),
           "no application folder line");
    return wrong;
}

// The password and its Basic form appear nowhere.
void ExpectNoPassword(const Outputs& out, const PeerLogin& login) {
    const TSecretText basic = Base64Encode(login.User + ":" + login.Password);
    const std::string forms[] = {login.Password, std::string(basic.data(), basic.size())};
    for (const std::string& form : forms) {
        EXPECT_EQ(out.Report.dump().find(form), std::string::npos) << out.Report.dump();
        EXPECT_EQ(out.English.find(form), std::string::npos) << out.English;
        EXPECT_EQ(out.Chinese.find(form), std::string::npos) << out.Chinese;
    }
}

const std::string kFound = ": found";
const std::string kFoundZh = "：已找到";

std::vector<Row> Rows() {
    const std::string setAuthor = "set ProxyAuthor=1";
    const std::string setAuthorZh = "请设置 ProxyAuthor=1";
    const std::string keysHint = "check the [PasswordCipher] keys in upcheck.ini";
    const std::string keysHintZh = "upcheck.ini 的 [PasswordCipher] 密钥";
    const std::string checkLogin = "check ProxyUser and ProxyPassword";
    const std::string checkLoginZh = "请检查 ProxyUser 和 ProxyPassword";
    const std::string deciphered = "with the deciphered password";
    const std::string decipheredZh = "使用解密后的口令";
    const std::string empty = "with an empty password: ";
    const std::string emptyZh = "空口令：";
    const std::string answered = "answered; nothing to do";
    const std::string answeredZh = "已应答，无需处理";
    return {
        // squid demands the Basic login (407 for a missing or wrong one).
        {"squid, ProxyAuthor=0", Peer::Squid, "0", Keys::All, true, true, Folder::Right, false, "none",
         "ProxyAuthor is \"0\"", "asks for a login (407), but none was sent", setAuthorZh, "none (ProxyAuthor is \"0\")",
         "无（ProxyAuthor 为 \"0\"）", kFound, kFoundZh},
        {"squid, a key missing from upcheck.ini", Peer::Squid, "1", Keys::AddendMissing, true, true, Folder::Right, false,
         "empty_password_not_deciphered", "KeyAddend is missing in [PasswordCipher] of", keysHint, keysHintZh, empty,
         emptyZh, kFound, kFoundZh},
        {"squid, a key of upcheck.ini out of range", Peer::Squid, "1", Keys::MultiplierInvalid, true, true, Folder::Right,
         false, "empty_password_not_deciphered", "KeyMultiplier in [PasswordCipher] of", keysHint, keysHintZh,
         "is not a number from 0 to 65535", "不是 0 到 65535 之间的数", kFound, kFoundZh},
        {"squid, no upcheck.ini", Peer::Squid, "1", Keys::NoFile, true, true, Folder::Right, false,
         "empty_password_not_deciphered", "upcheck.ini does not exist", keysHint, keysHintZh, "upcheck.ini does not exist",
         "upcheck.ini 不存在", kFound, kFoundZh},
        {"squid, ProxyAuthor=true", Peer::Squid, "true", Keys::All, true, true, Folder::Right, false,
         "empty_password_author_not_1", "ProxyAuthor is \"true\", not exactly \"1\"", setAuthor, setAuthorZh,
         empty + "ProxyAuthor is \"true\"", emptyZh + "ProxyAuthor 为 \"true\" 而不是 \"1\"", kFound, kFoundZh},
        {"squid, ProxyAuthor=1.0", Peer::Squid, "1.0", Keys::All, true, true, Folder::Right, false,
         "empty_password_author_not_1", "ProxyAuthor is \"1.0\", not exactly \"1\"", setAuthor, setAuthorZh,
         empty + "ProxyAuthor is \"1.0\"", emptyZh + "ProxyAuthor 为 \"1.0\"", kFound, kFoundZh},
        {"squid, ProxyAuthor=1, a wrong password", Peer::Squid, "1", Keys::All, false, true, Folder::Right, false,
         "password", "", checkLogin, checkLoginZh, deciphered, decipheredZh, kFound, kFoundZh},
        {"squid, ProxyAuthor=1, the right password", Peer::Squid, "1", Keys::All, true, true, Folder::Right, true,
         "password", "", answered, answeredZh, deciphered, decipheredZh, kFound, kFoundZh},
        // microsocks demands the user name and password method.
        {"microsocks, ProxyAuthor=0", Peer::Microsocks, "0", Keys::All, true, true, Folder::Right, false, "none",
         "ProxyAuthor is \"0\"", "asks for a login (SOCKS 5: no offered login method accepted), but none was sent",
         setAuthorZh, "none (ProxyAuthor is \"0\")", "无（ProxyAuthor 为 \"0\"）", kFound, kFoundZh},
        {"microsocks, no upcheck.ini", Peer::Microsocks, "1", Keys::NoFile, true, true, Folder::Right, false,
         "empty_password_not_deciphered", "upcheck.ini does not exist", "refused the login (SOCKS 5 login)", keysHintZh,
         empty, emptyZh, kFound, kFoundZh},
        {"microsocks, ProxyAuthor=true", Peer::Microsocks, "true", Keys::All, true, true, Folder::Right, false,
         "empty_password_author_not_1", "not exactly \"1\"", setAuthor, setAuthorZh, empty, emptyZh, kFound, kFoundZh},
        {"microsocks, ProxyAuthor=1, a wrong password", Peer::Microsocks, "1", Keys::All, false, true, Folder::Right,
         false, "password", "", checkLogin, checkLoginZh, deciphered, decipheredZh, kFound, kFoundZh},
        {"microsocks, ProxyAuthor=1, the right password", Peer::Microsocks, "1", Keys::All, true, true, Folder::Right,
         true, "password", "", answered, answeredZh, deciphered, decipheredZh, kFound, kFoundZh},
        // The settings source: HOME's user configuration is not there, so the
        // test goes direct (and reaches nginx) and says so.
        {"no user settings file", Peer::Squid, "1", Keys::All, true, false, Folder::Right, true, std::nullopt, "",
         "was not found, so the test went direct", "未找到用户设置文件", "", "",
         ": not found, the defaults (direct) were used", "：未找到，已使用默认设置（直接连接）"},
        // A folder without the configuration holds no upcheck.ini either, so
        // the stored password is not deciphered; the settings are read first.
        {"a wrong application folder", Peer::Squid, "1", Keys::All, true, true, Folder::Wrong, false,
         "empty_password_not_deciphered", "upcheck.ini does not exist", "MainCommunication.ncc does not exist.",
         "测试未能开始", empty, emptyZh, kFound, kFoundZh},
        {"the default application folder", Peer::Squid, "1", Keys::All, true, true, Folder::Default, false,
         "empty_password_not_deciphered", "upcheck.ini does not exist",
         "name the suite's folder with --app-dir DIR, or set UPCHECK_APP_DIR.",
         "请用 --app-dir DIR 指定套件所在目录，或设置 UPCHECK_APP_DIR", empty, emptyZh, kFound, kFoundZh},
    };
}

class LoginState : public ::testing::Test {
protected:
    Outputs Run(const Row& row, LoginFolder& folder, PeerLogin& login) {
        const std::string origin = ProgramPeers().Get(PeerKind::Origin).PortText();
        std::string proxy = "3128";
        login = HttpProxyPeerLogin();
        if (row.Proxy == Peer::Squid) proxy = ProgramPeers().Get(PeerKind::SquidLogin).PortText();
        if (row.Proxy == Peer::Microsocks) {
            proxy = ProgramPeers().Get(PeerKind::Socks5Login).PortText();
            login = SocksPeerLogin();
        }
        folder.Set(row, origin, proxy, login);
        Outputs out;
        const CommandRun json = folder.Run(row, {"--json"}, "C.UTF-8");
        EXPECT_FALSE(json.TimedOut);
        out.Exit = json.Exit;
        out.Report = json::parse(json.Out, nullptr, false);
        const CommandRun english = folder.Run(row, {}, "C.UTF-8");
        const CommandRun chinese = folder.Run(row, {}, "zh_CN.UTF-8");
        EXPECT_FALSE(english.TimedOut || chinese.TimedOut);
        EXPECT_EQ(english.Exit, json.Exit);
        EXPECT_EQ(chinese.Exit, json.Exit);
        out.English = english.Out;
        out.Chinese = chinese.Out;
        return out;
    }
};

}  // namespace

TEST_F(LoginState, EachRowSaysWhatLoginWentOutAndWhichSettingsWereRead) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.Name);
        LoginFolder folder;
        PeerLogin login;
        const Outputs out = Run(row, folder, login);
        for (const std::string& m : Mismatches(row, out, folder)) ADD_FAILURE() << m;
        ExpectNoPassword(out, login);
        if (HasFailure()) {
            ADD_FAILURE() << out.Report.dump(1) << "\n" << out.English << "\n" << out.Chinese;
            break;
        }
    }
}

TEST_F(LoginState, TheCheckerCatchesARowWithAWrongExpectation) {
    // ProxyAuthor=true expected, wrongly, to send the deciphered password and
    // be told to check ProxyUser and ProxyPassword; and the missing user
    // settings file, wrongly, to be found.
    std::vector<Row> rows = Rows();
    Row author = rows[4];
    ASSERT_STREQ(author.Author, "true");
    author.LoginState = "password";
    author.HintEnglish = "check ProxyUser and ProxyPassword";
    Row settings = rows[13];
    ASSERT_FALSE(settings.UserFile);
    settings.SettingsEnglish = ": found";
    for (const auto& [row, wrongParts] :
         std::vector<std::pair<Row, std::vector<std::string>>>{{author, {"login_state is", "the JSON hint is", "the English hint is"}},
                                                               {settings, {"the English settings line is"}}}) {
        SCOPED_TRACE(row.Name);
        LoginFolder folder;
        PeerLogin login;
        const Outputs out = Run(row, folder, login);
        const std::vector<std::string> wrong = Mismatches(row, out, folder);
        for (const std::string& part : wrongParts) {
            bool found = false;
            for (const std::string& m : wrong) found = found || m.find(part) != std::string::npos;
            EXPECT_TRUE(found) << "the checker missed the wrong \"" << part << "\" expectation";
        }
        EXPECT_EQ(wrong.size(), wrongParts.size()) << "the checker found more than the wrong expectations";
    }
}
