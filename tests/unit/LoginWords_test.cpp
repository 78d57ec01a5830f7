// The login state the report gives for each reading of the settings (the
// observer's rule), and the words of the settings source in both languages,
// including the sources only the Windows build has (FrameKit.dll, no user
// file) and its application folder without an environment variable.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/f_ProxyInfor.h"
#include "connect/f_TestReport.h"
#include "report/f_Diagnosis.h"

using namespace upcheck;

namespace {

// Builds settings as they stand after they were read. The password and the reading are passed
// separately and nothing here checks that they agree, so a row must pair them sensibly: a reading
// that yields no password goes with an empty one.
TProxyInfor Settings(const char* enable, const char* mode, const char* author, const char* password,
                     TPasswordReading reading) {
    TProxyInfor p;
    p.ProxyEnable = enable;
    p.ProxyMode = mode;
    p.ProxyServer = "127.0.0.1";
    p.ProxyPort = "3128";
    p.ProxyAuthor = author;
    // The user is filled in for every row, even the one named as having no user. That row gets its
    // state from ProxyAuthor "0", not from an empty name.
    p.ProxyUser = "alice";
    p.ProxyPassword = password;
    p.PasswordReading = reading;
    return p;
}

// An empty part is found in any text, so the row that expects no words passes this check whatever
// the text is; the separate comparison of emptiness covers it.
bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Follows a reading of the settings through the observer into the report, and from there into the
// words of both languages. ProxyAuthor decides much of it: "1" allows a login, "0" means none, "2"
// gives an empty login because it is not exactly "1", and "yes" is invalid even with the proxy
// turned off.
TEST(LoginWords, TheStateFollowsFromWhatTheReadingDidWithThePassword) {
    const struct {
        const char* Name;
        TProxyInfor Proxy;
        const char* Source;
        // No value means that the login question does not arise, as for a direct connection with a
        // valid ProxyAuthor. TLoginState::None is different: a proxy is used, and it gets no
        // login.
        std::optional<TLoginState> State;
        const char* English;  // a part of the login words
        const char* Chinese;
    } cases[] = {
        {"direct: no login goes anywhere", Settings("0", "0", "1", "pw", TPasswordReading::Deciphered), "settings",
         std::nullopt, "", ""},
        {"no Boolean text, even direct", Settings("0", "0", "yes", "", TPasswordReading::AuthorNotOne), "settings",
         TLoginState::Invalid, "not sent: ProxyAuthor \"yes\" is neither", "未发送：ProxyAuthor \"yes\""},
        {"ProxyAuthor 0", Settings("1", "0", "0", "", TPasswordReading::AuthorNotOne), "settings", TLoginState::None,
         "none (ProxyAuthor is \"0\")", "无（ProxyAuthor 为 \"0\"）"},
        {"deciphered", Settings("1", "0", "1", "pw", TPasswordReading::Deciphered), "settings", TLoginState::Password,
         "user \"alice\" with the deciphered password", "用户 \"alice\"，使用解密后的口令"},
        {"SOCKS 4 carries the user alone", Settings("1", "socket4", "1", "pw", TPasswordReading::Deciphered),
         "settings", TLoginState::UserOnly, "SOCKS 4 carries the user name only", "SOCKS 4 只传送用户名"},
        {"ProxyAuthor 2", Settings("1", "0", "2", "", TPasswordReading::AuthorNotOne), "settings",
         TLoginState::EmptyAuthorNotOne, "ProxyAuthor is \"2\", not exactly \"1\"", "ProxyAuthor 为 \"2\" 而不是 \"1\""},
        {"no stored password", Settings("1", "2", "1", "", TPasswordReading::NotStored), "settings",
         TLoginState::EmptyNotStored, "ProxyPassword holds no stored password", "ProxyPassword 中没有存储的口令"},
        {"damaged stored password", Settings("1", "0", "1", "", TPasswordReading::Undecipherable), "settings",
         TLoginState::EmptyNotDeciphered, "does not decipher", "无法用"},
        {"--proxy with a password", Settings("1", "0", "1", "pw", TPasswordReading::Given), "--proxy",
         TLoginState::Password, "with the given password", "使用给出的口令"},
        {"--proxy without a password", Settings("1", "0", "1", "", TPasswordReading::Given), "--proxy",
         TLoginState::EmptyNotStored, "no password was given", "未给出口令"},
        {"--proxy without a user", Settings("1", "0", "0", "", TPasswordReading::Given), "--proxy", TLoginState::None,
         "the --proxy URL names no user", "--proxy 的 URL 中没有用户名"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestReport report;
        // Set before the observer runs, so that it is in place for both the state and the words.
        // The source changes the wording for the same state: EmptyNotStored speaks of
        // ProxyPassword for the settings, but of a password not given for --proxy.
        report.Proxy.Source = c.Source;
        TReportObserver observer(report);
        // The observer was given the report at construction and writes the state into it; the word
        // functions below then need nothing but the report.
        observer.ProxyLoaded(c.Proxy);
        EXPECT_EQ(report.Proxy.LoginState, c.State);
        const std::string english = LoginWords(report, TLanguage::English);
        const std::string chinese = LoginWords(report, TLanguage::Chinese);
        EXPECT_TRUE(Holds(english, c.English)) << english;
        EXPECT_TRUE(Holds(chinese, c.Chinese)) << chinese;
        // Holds both ways: a state without words would leave the user uninformed, and words
        // without a state would speak of a login that goes nowhere.
        EXPECT_EQ(english.empty(), !c.State.has_value());
        // The password of the rows must not appear in the report in either language. The check
        // looks for the letters "pw" anywhere, so the expected words of a new row must not contain
        // them by chance.
        EXPECT_FALSE(Holds(english, "pw") || Holds(chinese, "pw"));
    }
}

TEST(LoginWords, EachSettingsSourceIsNamedInBothLanguages) {
    // Builds a settings source in which the path and its origin are filled in for the kind File
    // alone; the other kinds have no user file to name, so they get an empty path and a null
    // origin.
    const auto source = [](TUserSettingsKind kind, bool found, TAppFolderOrigin folder, const char* variable) {
        TSettingsSource s;
        s.Kind = kind;
        s.File = kind == TUserSettingsKind::File ? "/home/u/.config/upcheck/user.ini" : "";
        s.FileOrigin = kind == TUserSettingsKind::File ? "HOME" : nullptr;
        s.Found = found;
        s.AppFolder = folder;
        // Null stands for a build that has no environment variable for the application folder, so
        // the words must do without its name.
        s.AppFolderVariable = variable;
        return s;
    };
    const struct {
        const char* Name;
        TSettingsSource Source;
        // Index 0 is English and 1 is Chinese, matching the index worked out in the loop below.
        const char* Settings[2];   // English, Chinese
        const char* AppFolder[2];
    } cases[] = {
        {"the file, found", source(TUserSettingsKind::File, true, TAppFolderOrigin::Environment, "UPCHECK_APP_DIR"),
         {"/home/u/.config/upcheck/user.ini (HOME): found", "/home/u/.config/upcheck/user.ini（HOME）：已找到"},
         {"/opt/suite/ (UPCHECK_APP_DIR)", "/opt/suite/（UPCHECK_APP_DIR）"}},
        {"the file, not found", source(TUserSettingsKind::File, false, TAppFolderOrigin::Given, "UPCHECK_APP_DIR"),
         {": not found, the defaults (direct) were used", "：未找到，已使用默认设置（直接连接）"},
         {"/opt/suite/ (--app-dir)", "/opt/suite/（--app-dir）"}},
        {"FrameKit.dll", source(TUserSettingsKind::FrameKit, false, TAppFolderOrigin::FrameKit, nullptr),
         {"FrameKit.dll (the suite's user settings)", "FrameKit.dll（套件的用户设置）"},
         {"/opt/suite/ (FrameKit.dll)", "/opt/suite/（FrameKit.dll）"}},
        {"no user file given", source(TUserSettingsKind::Defaults, false, TAppFolderOrigin::ProgramFolder, nullptr),
         {"the defaults (direct) were used", "已使用默认设置（直接连接）"},
         {"/opt/suite/ (the program's folder, the default)", "/opt/suite/（程序所在目录，默认）"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestReport report;
        report.Settings = c.Source;
        report.AppFolder = "/opt/suite/";
        for (const TLanguage language : {TLanguage::English, TLanguage::Chinese}) {
            const int i = language == TLanguage::English ? 0 : 1;
            // The settings words are searched for a part, since some rows give only the ending
            // after the path. The folder words are compared whole, so a change in their brackets
            // or spacing fails the test.
            EXPECT_TRUE(Holds(SettingsWords(report, language), c.Settings[i])) << SettingsWords(report, language);
            EXPECT_EQ(AppFolderWords(report, language), c.AppFolder[i]);
        }
        // The settings source of the row is still in the report, and --noproxy must win over it.
        // This comes after the language loop because it changes the report that the loop reads.
        report.Proxy.Source = "--noproxy";
        EXPECT_EQ(SettingsWords(report, TLanguage::English), "not read (--noproxy)");
    }
}

TEST(LoginWords, AMissingConfigurationInTheProgramsFolderAsksForTheApplicationFolder) {
    // The cast gives both elements of the list the same type; a bare nullptr beside a string
    // literal would leave the loop without one type to deduce.
    for (const char* variable : {"UPCHECK_APP_DIR", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(variable ? variable : "no variable (Windows)");
        TTestReport report;
        // Settings is optional, so it is given a value before its fields are set through the
        // arrow.
        report.Settings = TSettingsSource{};
        report.Settings->AppFolder = TAppFolderOrigin::ProgramFolder;
        report.Settings->AppFolderVariable = variable;
        report.AppFolder = "/usr/bin/";
        report.Error = "the configuration file /usr/bin/MainCommunication.ncc does not exist";
        // The hint depends on this kind of failure together with the folder's origin. Only a
        // configuration missing from the program's own folder suggests that the suite's folder was
        // never named.
        report.SetupFailure = TSetupFailure::ConfigMissing;
        const std::string english = ProbeHint(report, TLanguage::English);
        const std::string chinese = ProbeHint(report, TLanguage::Chinese);
        EXPECT_TRUE(Holds(english, "program's own folder /usr/bin/; name the suite's folder with --app-dir DIR")) << english;
        EXPECT_TRUE(Holds(chinese, "请用 --app-dir DIR 指定套件所在目录")) << chinese;
        // The variable is to be mentioned exactly when the build has one; advice to set a variable
        // that is not read would lead the user nowhere.
        EXPECT_EQ(Holds(english, "UPCHECK_APP_DIR"), variable != nullptr) << english;
        EXPECT_EQ(Holds(chinese, "UPCHECK_APP_DIR"), variable != nullptr) << chinese;
        // Given folders, and other failures, get no such ending.
        report.Settings->AppFolder = TAppFolderOrigin::Given;
        // A folder that was given on purpose needs no advice to give one, even though the
        // configuration is still missing from it.
        EXPECT_FALSE(Holds(ProbeHint(report, TLanguage::English), "--app-dir"));
        // The origin is put back before the failure is changed, so the last check differs from the
        // first in the kind of failure alone. A malformed file was found, so the folder is not the
        // trouble.
        report.Settings->AppFolder = TAppFolderOrigin::ProgramFolder;
        report.SetupFailure = TSetupFailure::ConfigMalformed;
        EXPECT_FALSE(Holds(ProbeHint(report, TLanguage::English), "--app-dir"));
    }
}
