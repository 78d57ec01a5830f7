// Host services of the POSIX build: where the application folder and the user
// configuration come from, the profile-file rules of the reader, and the
// splitting of separated text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/TestFiles.h"
#include "host/f_FrameKit.h"
#include "platform/f_IniText.h"

using namespace upcheck;
namespace fs = std::filesystem;

namespace {

// Saves the variables that choose the host's files and restores them after
// the test, so that tests neither see nor leave the user's settings.
class HostEnvironmentTest : public ::testing::Test {
protected:
    // SetUp and TearDown both work from this list, so a test that sets a variable missing here
    // would leak it into the tests that follow.
    static constexpr const char* kVariables[] = {"UPCHECK_APP_DIR", "UPCHECK_USER_CONFIG", "XDG_CONFIG_HOME",
                                                 "HOME"};

    // Every test starts with the listed variables unset and a folder of its own; a test then sets
    // just what it wants to see take effect.
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // An unset variable is saved as nullopt and an empty one as "", so that TearDown can
            // restore either state exactly. The text is copied into a string before unsetenv,
            // after which getenv's pointer may no longer be relied on.
            Saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name);
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::random_device random;
        // The test's name makes a leftover folder easy to trace, and the random number keeps runs
        // at the same time from sharing one.
        Folder = fs::temp_directory_path() /
                 (std::string("upcheck-host-") + info->name() + "-" + std::to_string(random()));
        fs::create_directories(Folder);
    }
    void TearDown() override {
        for (const auto& [name, value] : Saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // With an error_code, remove_all reports a failure instead of throwing, so a folder that
        // cannot be removed does not fail the test.
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }

    static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    // Parent folders are created first, so a test can write xdg/upcheck/user.ini without preparing
    // the levels above it.
    static void Write(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        test::WriteTestFile(file, bytes);
    }
    // Tests change the environment between two calls of this within one process, so they pass only
    // if the services look for the file again on each read.
    static std::string Read(const std::string& section, const std::string& key, const std::string& dflt) {
        return DefaultHostServices().GetUserConfigParam(section, key, dflt);
    }

    std::map<std::string, std::optional<std::string>> Saved;
    fs::path Folder;
};

// The expected fallback folder, taken from Linux's link to the running program. parent_path drops
// the file name and the slash before it, so /a/b/tests becomes /a/b and the slash is added back.
std::string ExecutableFolder() { return fs::read_symlink("/proc/self/exe").parent_path().string() + "/"; }

}  // namespace

// ---------------------------------------------------------------------------
// Application folder

TEST_F(HostEnvironmentTest, AppPathComesFromUpcheckAppDirAndEndsWithASlash) {
    // An existing final slash is not doubled, which also keeps "/" as it is, and a relative folder
    // is not made absolute. Empty and unset are separate rows with the same expectation: the
    // executable's folder.
    const struct {
        std::optional<std::string> Value;
        std::string Expected;
    } cases[] = {
        {"/opt/tax suite", "/opt/tax suite/"},
        {"/opt/tax suite/", "/opt/tax suite/"},
        {"/", "/"},
        {"relative/dir", "relative/dir/"},
        {"", ExecutableFolder()},
        {std::nullopt, ExecutableFolder()},
    };
    for (const auto& c : cases) {
        if (c.Value)
            Set("UPCHECK_APP_DIR", *c.Value);
        else
            ::unsetenv("UPCHECK_APP_DIR");
        EXPECT_EQ(DefaultHostServices().GetAppPath(), c.Expected) << c.Value.value_or("(unset)");
    }
    // Checks the helper itself, since the last two rows take their expected value from it.
    EXPECT_EQ(ExecutableFolder().back(), '/');
}

// ---------------------------------------------------------------------------
// Where the user configuration is

TEST_F(HostEnvironmentTest, UserConfigFileIsChosenByTheEnvironment) {
    // The three files hold the same key with different values, so the value read tells which file
    // was chosen.
    const fs::path explicitFile = Folder / "explicit.ini";
    const fs::path xdg = Folder / "xdg";
    const fs::path home = Folder / "home";
    Write(explicitFile, "[NetWork]\nProxyServer=explicit\n");
    Write(xdg / "upcheck" / "user.ini", "[NetWork]\nProxyServer=xdg\n");
    Write(home / ".config" / "upcheck" / "user.ini", "[NetWork]\nProxyServer=home\n");

    // Variables are added from the weakest to the strongest and the earlier ones stay set, so each
    // step shows that the new one wins over those before it.
    Set("HOME", home.string());
    EXPECT_EQ(Read("NetWork", "ProxyServer", "none"), "home");
    Set("XDG_CONFIG_HOME", xdg.string());
    EXPECT_EQ(Read("NetWork", "ProxyServer", "none"), "xdg");
    Set("XDG_CONFIG_HOME", xdg.string() + "/");
    EXPECT_EQ(Read("NetWork", "ProxyServer", "none"), "xdg");
    Set("UPCHECK_USER_CONFIG", explicitFile.string());
    EXPECT_EQ(Read("NetWork", "ProxyServer", "none"), "explicit");
    Set("UPCHECK_USER_CONFIG", "");  // empty counts as unset
    EXPECT_EQ(Read("NetWork", "ProxyServer", "none"), "xdg");

    // A relative XDG_CONFIG_HOME is invalid and ignored.
    const fs::path cwd = fs::current_path();
    // From inside Folder the relative path "xdg" leads to a real file, so a reader that accepted
    // it would answer "xdg" and not "home".
    fs::current_path(Folder);
    Set("XDG_CONFIG_HOME", "xdg");
    // Kept in a variable so that the working directory is restored before the result is checked,
    // and before TearDown removes Folder.
    const std::string relative = Read("NetWork", "ProxyServer", "none");
    fs::current_path(cwd);
    EXPECT_EQ(relative, "home");

    // HOME still leads to a readable file here, so "none" shows that an explicit file that does
    // not exist ends the search instead of falling through to the next place.
    Set("UPCHECK_USER_CONFIG", (Folder / "missing.ini").string());
    EXPECT_EQ(Read("NetWork", "ProxyServer", "none"), "none");
}

TEST_F(HostEnvironmentTest, ReadsFollowTheProfileFileRules) {
    // 3 + 297 = 300 characters.
    const std::string longValue = "(*)" + std::string(297, 'x');
    const fs::path file = Folder / "user.ini";
    Write(file,
          "; the user's settings\r\n"
          "[Other]\r\n"
          "ProxyServer=other\r\n"
          "[network]\r\n"
          "proxyserver =  proxy.local \t\r\n"
          "ProxyPort=8080\r\n"
          "ProxyServer=second\r\n"
          "ProxyPassword=" +
              longValue +
              "\r\n"
              "ProxyUser=a ;b #c\r\n"
              "#ProxyMode=3\r\n"
              "ProxyEnable=\r\n"
              "[NetWork]\r\n"
              "ProxyMode=later section\r\n");
    Set("UPCHECK_USER_CONFIG", file.string());
    // "dflt" appears nowhere in the file, so getting it back means that the key was not found;
    // ProxyEnable, present but empty, must give "" instead.
    const struct {
        const char* Section;
        const char* Key;
        std::string Expected;
    } cases[] = {
        {"NetWork", "ProxyServer", "proxy.local"},  // names without case, value trimmed, first match
        {"NETWORK", "PROXYPORT", "8080"},
        {"NetWork", "ProxyPassword", longValue},  // 300 characters come back whole
        {"NetWork", "ProxyUser", "a ;b #c"},      // no inline comments
        {"NetWork", "ProxyMode", "dflt"},         // a comment line is no key; a later section does not count
        {"NetWork", "ProxyEnable", ""},           // present but empty
        {"NetWork", "ProxyAuthor", "dflt"},
        {"Other", "ProxyServer", "other"},
        {"Missing", "ProxyServer", "dflt"},
    };
    for (const auto& c : cases) EXPECT_EQ(Read(c.Section, c.Key, "dflt"), c.Expected) << c.Section << "/" << c.Key;
    // With an empty default, a length of 300 can only come from the file.
    EXPECT_EQ(Read("NetWork", "ProxyPassword", "").size(), 300u);

    // Several keys at once, as a test asks for its settings: the same values,
    // in the keys' order, each key with its own default.
    std::vector<TProfileKey> keys;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        // The call below takes one section for all its keys, so rows for other sections are left
        // out. The comparison is exact: the "NETWORK" row is skipped too, which leaves six rows.
        if (std::string(c.Section) != "NetWork") continue;
        keys.push_back({c.Key, "dflt"});
        expected.push_back(c.Expected);
    }
    // ProxyAuthor is now asked for twice, with "dflt" from its row and with "own default" here, so
    // a default shared by key name would show up.
    keys.push_back({"ProxyAuthor", "own default"});
    expected.push_back("own default");
    EXPECT_EQ(DefaultHostServices().GetUserConfigParams("NetWork", keys), expected);
}

// ---------------------------------------------------------------------------
// Splitting of separated text

TEST(HostGetCol, FieldsBetweenSeparators) {
    // Columns count from 0. A negative index or one past the last column gives "", the same as a
    // column that is there but empty: "a|b" at 2 and "|" at 1 cannot be told apart by the result.
    const struct {
        std::string Text;
        std::int32_t Index;
        char Separator;
        std::string Expected;
    } cases[] = {
        {"a|b", 0, '|', "a"},
        {"a|b", 1, '|', "b"},
        {"a|b", 2, '|', ""},
        {"a|b", -1, '|', ""},
        {"a|b", 2147483647, '|', ""},
        {"12:00:01.250|12:00:01.500", 1, '|', "12:00:01.500"},
        {"a|b|c", 1, '|', "b"},
        {"a|b|c", 2, '|', "c"},
        {"|", 0, '|', ""},
        {"|", 1, '|', ""},
        {"abc", 0, '|', "abc"},
        {"abc", 1, '|', ""},
        {"", 0, '|', ""},
        {"a,b|c", 1, ',', "b|c"},
        {"a||b", 2, '|', "b"},
    };
    // The free function and the default services' method must agree on every row.
    for (const auto& c : cases) {
        EXPECT_EQ(SplitColumn(c.Text, c.Index, c.Separator), c.Expected) << c.Text << " " << c.Index;
        EXPECT_EQ(DefaultHostServices().GetCol(c.Text, c.Index, c.Separator), c.Expected) << c.Text << " " << c.Index;
    }
}

TEST(HostServices, ScopedServicesAreUsedAndRestoredInNestedOrder) {
    // Answers with its own name whatever the arguments, so a result shows which object handled the
    // call.
    struct Named : IHostServices {
        explicit Named(std::string n) : Name(std::move(n)) {}
        std::string Name;
        std::string GetAppPath() override { return Name + "/"; }
        std::string GetUserConfigParam(const std::string&, const std::string&, const std::string&) override {
            return Name;
        }
        std::string GetCol(const std::string&, std::int32_t, char) override { return Name; }
    };
    // Declared outside both scopes, so each object outlives the scope that installs it.
    Named outer("outer"), inner("inner");
    // Addresses are compared, because it must be the very same object before and after the scopes,
    // not just one that behaves alike.
    EXPECT_EQ(&CurrentHostServices(), &DefaultHostServices());
    {
        ScopedHostServices a(outer);
        EXPECT_EQ(GetAppPath(), "outer/");
        {
            ScopedHostServices b(inner);
            EXPECT_EQ(GetUserConfigParam("s", "k", "d"), "inner");
            EXPECT_EQ(GetCol("a|b", 0, '|'), "inner");
        }
        // Leaving the inner block destroys b, which must bring back outer, the services in use
        // when b was made, and not the default ones.
        EXPECT_EQ(GetCol("a|b", 0, '|'), "outer");
    }
    EXPECT_EQ(&CurrentHostServices(), &DefaultHostServices());
}

// ---------------------------------------------------------------------------
// The reader on text

TEST(IniText, FindIniValueCases) {
    const struct {
        const char* Name;
        // A std::string and not a const char*, because one row has a NUL in its text: its explicit
        // length of 10 covers the 7 characters up to "a", the NUL, "b" and the newline.
        std::string Content;
        const char* Section;
        const char* Key;
        // nullopt means that the key was not found and "" that it is there without a value. "first
        // section wins" expects nullopt since the search stays in the first [S], which has only j,
        // although a second [S] has k.
        std::optional<std::string> Expected;
    } cases[] = {
        {"plain", "[S]\nk=v\n", "S", "k", "v"},
        {"no final newline", "[S]\nk=v", "S", "k", "v"},
        {"empty content", "", "S", "k", std::nullopt},
        {"key outside any section", "k=v\n[S]\n", "S", "k", std::nullopt},
        {"section names without case", "[NetWork]\nk=v\n", "NETWORK", "k", "v"},
        {"key names without case", "[S]\nProxyPort=1\n", "S", "proxyport", "1"},
        {"only ASCII letters fold", "[S]\n\xC3\x89=v\n", "S", "\xC3\xA9", std::nullopt},
        {"blanks around names", "  [ S ]  \n  k  =v\n", "S", "k", "v"},
        {"blanks around the value", "[S]\nk= \t v v \t\n", "S", "k", "v v"},
        {"CRLF lines", "[S]\r\nk=v\r\nm=w\r\n", "S", "m", "w"},
        {"empty value", "[S]\nk=\n", "S", "k", ""},
        {"first '=' splits", "[S]\nk=a=b\n", "S", "k", "a=b"},
        {"semicolon in value", "[S]\nk=a ;b\n", "S", "k", "a ;b"},
        {"hash in value", "[S]\nk=a #b\n", "S", "k", "a #b"},
        {"comment lines", "[S]\n;k=1\n#k=2\n k=3\n", "S", "k", "3"},
        {"first key wins", "[S]\nk=1\nk=2\n", "S", "k", "1"},
        {"first section wins", "[S]\nj=1\n[S]\nk=2\n", "S", "k", std::nullopt},
        {"later section with the key", "[T]\nk=1\n[S]\nk=2\n", "S", "k", "2"},
        {"line without '='", "[S]\nk\nk=v\n", "S", "k", "v"},
        {"prefix of a key is no match", "[S]\nkey=v\n", "S", "k", std::nullopt},
        {"prefix of a section is no match", "[Sect]\nk=v\n", "S", "k", std::nullopt},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
        {"long line", "[S]\nk=" + std::string(5000, 'y') + "\n", "S", "k", std::string(5000, 'y')},
        {"NUL inside a value", std::string("[S]\nk=a\0b\n", 10), "S", "k", std::string("a\0b", 3)},
        {"section header without ']'", "[S\nk=v\n", "S", "k", "v"},
        {"quotes are kept", "[S]\nk=\"v\"\n", "S", "k", "\"v\""},
    };
    for (const auto& c : cases) EXPECT_EQ(FindIniValue(c.Content, c.Section, c.Key), c.Expected) << c.Name;
}
