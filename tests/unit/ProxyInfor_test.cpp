// User proxy settings: the keys and defaults read from section "NetWork", the
// password rule, the fields passed through unchanged, and errors of the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/TestFiles.h"
#include "CipherEncoder.h"
#include "config/f_ProxyInfor.h"
#include "host/f_FrameKit.h"
#include "support/f_EndecryptInterface.h"

using namespace upcheck;
using upcheck::cipher_testing::Encipher;
namespace fs = std::filesystem;

namespace {

using Call = std::tuple<std::string, std::string, std::string>;  // section, key, default

// A user configuration in memory; records every call.
class MemoryConfigHost : public IHostServices {
public:
    std::string AppPath;
    std::map<std::pair<std::string, std::string>, std::string> Values;
    std::vector<Call> Calls;
    std::string FailAtKey;  // GetUserConfigParam raises for this key

    std::string GetAppPath() override { return AppPath; }
    std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) override {
        Calls.emplace_back(section, key, defaultValue);
        if (key == FailAtKey) throw std::runtime_error("user configuration unreadable");
        const auto it = Values.find({section, key});
        return it == Values.end() ? defaultValue : it->second;
    }
    std::string GetCol(const std::string& text, std::int32_t index, char sep) override {
        return SplitColumn(text, index, sep);
    }
    void Set(const std::string& key, const std::string& value) { Values[{"NetWork", key}] = value; }
};

std::vector<std::string> Fields(const TProxyInfor& p) {
    return {p.ProxyEnable, p.ProxyMode, p.ProxyServer, p.ProxyPort, p.ProxyAuthor, p.ProxyUser,
            std::string(p.ProxyPassword)};
}

const TCipherKeys kKeys{31337, 52845, 22719};

class ProxyInforTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cipher's key settings live in the application folder.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::random_device random;
        Folder = fs::temp_directory_path() /
                 (std::string("upcheck-proxy-") + info->name() + "-" + std::to_string(random()));
        fs::create_directories(Folder);
        test::WriteTestFile(Folder / "upcheck.ini", "[PasswordCipher]\nBaseKey=" + std::to_string(kKeys.BaseKey) +
                                                        "\nKeyMultiplier=" + std::to_string(kKeys.KeyMultiplier) +
                                                        "\nKeyAddend=" + std::to_string(kKeys.KeyAddend) + "\n");
        Host.AppPath = Folder.string() + "/";
        Scope.emplace(Host);
        ProxyInfor().Set(TProxyInfor{"old1", "old2", "old3", "old4", "old5", "old6", "old7"});
    }
    void TearDown() override {
        Scope.reset();
        ProxyInfor().Clear();
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }

    fs::path Folder;
    MemoryConfigHost Host;
    std::optional<ScopedHostServices> Scope;
};

}  // namespace

TEST_F(ProxyInforTest, WithoutSectionNetWorkTheDefaultsAreRead) {
    Host.Values[{"Other", "ProxyEnable"}] = "1";
    LoadProxyInfor();
    EXPECT_EQ(Fields(ProxyInfor().Get()), (std::vector<std::string>{"0", "0", "", "80", "0", "", ""}));
    const std::vector<Call> expected = {
        {"NetWork", "ProxyEnable", "0"}, {"NetWork", "ProxyMode", "0"},   {"NetWork", "ProxyServer", ""},
        {"NetWork", "ProxyPort", "80"},  {"NetWork", "ProxyAuthor", "0"}, {"NetWork", "ProxyUser", ""},
        {"NetWork", "ProxyPassword", ""},
    };
    EXPECT_EQ(Host.Calls, expected);
}

TEST_F(ProxyInforTest, OtherFieldsPassThroughUnchanged) {
    Host.Set("ProxyEnable", " 1 ");
    Host.Set("ProxyMode", "socks5");
    Host.Set("ProxyServer", "  proxy.example.test  ");
    Host.Set("ProxyPort", "eighty");
    Host.Set("ProxyAuthor", "true");
    Host.Set("ProxyUser", "用户 name;#x");
    LoadProxyInfor();
    EXPECT_EQ(Fields(ProxyInfor().Get()), (std::vector<std::string>{" 1 ", "socks5", "  proxy.example.test  ", "eighty",
                                                            "true", "用户 name;#x", ""}));
}

TEST_F(ProxyInforTest, PasswordRule) {
    const std::string clear = "p@ss 代理";
    const std::string stored = "(*)" + Encipher(clear, kKeys, 42);
    const std::string clear83(83, 'q');
    const std::string stored83 = Encipher(clear83, kKeys, 99);
    ASSERT_EQ(stored83.size(), 255u);
    const struct {
        const char* Name;
        std::optional<std::string> Author;  // nullopt: key absent
        std::optional<std::string> Stored;
        std::string Expected;
        TPasswordReading Reading;  // what the reading says of the password
    } cases[] = {
        {"marked, author 1", "1", stored, clear, TPasswordReading::Deciphered},
        {"no marker", "1", Encipher(clear, kKeys, 42), "", TPasswordReading::NotStored},
        {"marker not at the start", "1", " " + stored, "", TPasswordReading::NotStored},
        {"other marker", "1", "(+)" + Encipher(clear, kKeys, 42), "", TPasswordReading::NotStored},
        {"shorter than the marker", "1", "(*", "", TPasswordReading::NotStored},
        {"marker alone", "1", "(*)", "", TPasswordReading::NotStored},
        {"absent password", "1", std::nullopt, "", TPasswordReading::NotStored},
        {"author 0", "0", stored, "", TPasswordReading::AuthorNotOne},
        {"author empty", "", stored, "", TPasswordReading::AuthorNotOne},
        {"author absent", std::nullopt, stored, "", TPasswordReading::AuthorNotOne},
        {"author with a leading space", " 1", stored, "", TPasswordReading::AuthorNotOne},
        {"author with a trailing space", "1 ", stored, "", TPasswordReading::AuthorNotOne},
        {"author 01", "01", stored, "", TPasswordReading::AuthorNotOne},
        {"author true", "true", stored, "", TPasswordReading::AuthorNotOne},
        {"author 1.0", "1.0", stored, "", TPasswordReading::AuthorNotOne},
        {"author 1e0", "1e0", stored, "", TPasswordReading::AuthorNotOne},
        {"author +1", "+1", stored, "", TPasswordReading::AuthorNotOne},
        {"damaged enciphered text", "1", "(*)" + std::string(30, '}'), "", TPasswordReading::Undecipherable},
        {"83 characters fill 255", "1", "(*)" + stored83, clear83, TPasswordReading::Deciphered},
        {"only 255 characters after the marker count", "1", "(*)" + stored83 + "#ON#e5#e5", clear83, TPasswordReading::Deciphered},
    };
    for (const auto& c : cases) {
        Host.Values.clear();
        if (c.Author) Host.Set("ProxyAuthor", *c.Author);
        if (c.Stored) Host.Set("ProxyPassword", *c.Stored);
        ProxyInfor().Set(TProxyInfor{"", "", "", "", "", "", "previous"});
        const TProxyInfor own = LoadProxyInfor();
        EXPECT_EQ(own.ProxyPassword, c.Expected) << c.Name;
        EXPECT_EQ(own.ProxyAuthor, c.Author.value_or("0")) << c.Name;
        EXPECT_EQ(own.PasswordReading, c.Reading) << c.Name;
        EXPECT_EQ(own.PasswordKeys, TCipherKeysProblem::None) << c.Name;
        // The call's own reading is what it published.
        EXPECT_EQ(Fields(ProxyInfor().Get()), Fields(own)) << c.Name;
    }
}

TEST_F(ProxyInforTest, EveryReadingReplacesAllFields) {
    Host.Set("ProxyEnable", "1");
    Host.Set("ProxyServer", "a");
    Host.Set("ProxyAuthor", "1");
    Host.Set("ProxyPassword", "(*)" + Encipher("first", kKeys, 10));
    LoadProxyInfor();
    EXPECT_EQ(Fields(ProxyInfor().Get()), (std::vector<std::string>{"1", "0", "a", "80", "1", "", "first"}));
    Host.Values.clear();
    Host.Set("ProxyServer", "b");
    LoadProxyInfor();
    EXPECT_EQ(Fields(ProxyInfor().Get()), (std::vector<std::string>{"0", "0", "b", "80", "0", "", ""}));
}

// The reading stops at the failing key, and the process-wide record keeps the
// previous reading whole: no one ever sees a record half old, half new.
TEST_F(ProxyInforTest, AnErrorOfTheHostStopsTheReadingAtThatKeyAndPropagates) {
    const char* keys[] = {"ProxyEnable", "ProxyMode",   "ProxyServer",  "ProxyPort",
                          "ProxyAuthor", "ProxyUser", "ProxyPassword"};
    for (std::size_t failing = 0; failing < 7; ++failing) {
        ProxyInfor().Set(TProxyInfor{"old1", "old2", "old3", "old4", "old5", "old6", "old7"});
        Host.Calls.clear();
        Host.Values.clear();
        for (const char* key : keys) Host.Set(key, std::string("new-") + key);
        Host.FailAtKey = keys[failing];
        EXPECT_THROW(LoadProxyInfor(), std::runtime_error) << keys[failing];
        EXPECT_EQ(Host.Calls.size(), failing + 1) << keys[failing];
        const std::vector<std::string> fields = Fields(ProxyInfor().Get());
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(fields[i], "old" + std::to_string(i + 1)) << "failing at " << keys[failing] << ", field " << keys[i];
        }
    }
}

TEST_F(ProxyInforTest, TheReadingSaysWhichKeySettingKeptTheStoredPasswordFromBeingDeciphered) {
    const std::string base = "BaseKey=" + std::to_string(kKeys.BaseKey) + "\n";
    const std::string multiplier = "KeyMultiplier=" + std::to_string(kKeys.KeyMultiplier) + "\n";
    const std::string addend = "KeyAddend=" + std::to_string(kKeys.KeyAddend) + "\n";
    const struct {
        const char* Name;
        std::optional<std::string> Ini;  // nullopt: no upcheck.ini
        TCipherKeysProblem Problem;
        const char* Key;
    } cases[] = {
        {"no upcheck.ini", std::nullopt, TCipherKeysProblem::FileMissing, nullptr},
        {"an empty upcheck.ini", "", TCipherKeysProblem::KeyMissing, "BaseKey"},
        {"no KeyAddend", "[PasswordCipher]\n" + base + multiplier, TCipherKeysProblem::KeyMissing, "KeyAddend"},
        {"an empty KeyMultiplier", "[PasswordCipher]\n" + base + "KeyMultiplier=\n" + addend,
         TCipherKeysProblem::KeyMissing, "KeyMultiplier"},
        {"BaseKey out of range", "[PasswordCipher]\nBaseKey=65536\n" + multiplier + addend,
         TCipherKeysProblem::KeyInvalid, "BaseKey"},
        {"KeyAddend not decimal", "[PasswordCipher]\n" + base + multiplier + "KeyAddend=0x10\n",
         TCipherKeysProblem::KeyInvalid, "KeyAddend"},
        {"the keys in another section", "[Cipher]\n" + base + multiplier + addend, TCipherKeysProblem::KeyMissing,
         "BaseKey"},
    };
    for (const auto& c : cases) {
        fs::remove(Folder / "upcheck.ini");
        if (c.Ini) test::WriteTestFile(Folder / "upcheck.ini", *c.Ini);
        Host.Values.clear();
        Host.Set("ProxyAuthor", "1");
        Host.Set("ProxyPassword", "(*)" + Encipher("pw", kKeys, 10));
        const TProxyInfor own = LoadProxyInfor();
        EXPECT_EQ(own.ProxyPassword, "") << c.Name;
        EXPECT_EQ(own.PasswordReading, TPasswordReading::NotDeciphered) << c.Name;
        EXPECT_EQ(own.PasswordKeys, c.Problem) << c.Name;
        EXPECT_EQ(own.PasswordKeysFile, Host.AppPath + "upcheck.ini") << c.Name;
        EXPECT_EQ(std::string(own.PasswordKey ? own.PasswordKey : "-"), std::string(c.Key ? c.Key : "-")) << c.Name;
    }
}

TEST_F(ProxyInforTest, WithoutCipherKeySettingsAMarkedPasswordIsDropped) {
    fs::remove(Folder / "upcheck.ini");
    Host.Set("ProxyAuthor", "1");
    Host.Set("ProxyPassword", "(*)" + Encipher("pw", kKeys, 10));
    EXPECT_NO_THROW(LoadProxyInfor());
    EXPECT_EQ(ProxyInfor().Get().ProxyPassword, "");
    EXPECT_EQ(ProxyInfor().Get().ProxyAuthor, "1");
}
