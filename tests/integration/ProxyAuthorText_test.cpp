// The forms of ProxyAuthor through the real command, with the user's
// settings in a profile file and the password stored enciphered: a number
// with a fraction or an exponent is read as a number (true unless zero), but
// only the exact text "1" takes the stored password. So against squid, which
// demands the Basic login, "1" gets through, while "1.0", "1e0" and "true"
// log in with the user name and an empty password and get squid's 407, as
// "0.0" does without a login. A fault server standing in for the proxy shows
// the Proxy-Authorization header each form sends; a text that is no number
// and no Boolean word ends the test before anything is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/CommandRun.h"
#include "common/FaultServer.h"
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
const char* const kLoginFailed = "代理用户名或口令验证失败";

using test::ProgramPeers;

// An application folder (one server, the cipher key settings) and a user
// configuration naming an HTTP proxy with a login whose password is stored.
class AuthorFolder {
public:
    AuthorFolder() {
        std::random_device random;
        Root = fs::temp_directory_path() / ("upcheck-author-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(Root / "app");
        fs::create_directories(Root / "home");
        test::WriteTestFile(Root / "app" / "upcheck.ini", "[PasswordCipher]\nBaseKey=" + std::to_string(kKeys.BaseKey) +
                                                "\nKeyMultiplier=" + std::to_string(kKeys.KeyMultiplier) +
                                                "\nKeyAddend=" + std::to_string(kKeys.KeyAddend) + "\n");
    }
    ~AuthorFolder() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    AuthorFolder(const AuthorFolder&) = delete;
    AuthorFolder& operator=(const AuthorFolder&) = delete;

    void Set(const std::string& originPort, const std::string& proxyPort, const std::string& author,
             const PeerLogin& login) {
        test::WriteTestFile(Root / "app" / "MainCommunication.ncc",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>"
              "<TIMEOUT>3000</TIMEOUT><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>" +
                  originPort + "</PORT></S></SERVERS></C></COMMUNICATIONS></ROOT>");
        test::WriteTestFile(Root / "user.ini", "[NetWork]\nProxyEnable=1\nProxyMode=http\nProxyServer=127.0.0.1\nProxyPort=" +
                                     proxyPort + "\nProxyAuthor=" + author + "\nProxyUser=" + login.User +
                                     "\nProxyPassword=(*)" + cipher_testing::Encipher(login.Password, kKeys, 29) +
                                     "\n");
    }

    // The command's JSON report of one test.
    json Run(int& exit) const {
        std::vector<std::string> env = {"HOME=" + (Root / "home").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        }
        const CommandRun run = RunCommand(UPCHECK_CLI_PATH,
                                          {"--app-dir", (Root / "app").string(), "--user-config",
                                           (Root / "user.ini").string(), "--json", "--quiet"},
                                          env, false, std::chrono::seconds(30));
        exit = run.Exit;
        EXPECT_FALSE(run.TimedOut);
        return json::parse(run.Out, nullptr, false);
    }

    fs::path Root;
};

// The Proxy-Authorization header line of a request head, or nothing.
std::optional<std::string> ProxyAuthorization(const std::string& request) {
    const std::string name = "\r\nProxy-Authorization: ";
    const std::size_t at = request.find(name);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + name.size();
    return request.substr(from, request.find("\r\n", from) - from);
}

std::string Basic(const std::string& user, const std::string& password) {
    const TSecretText encoded = Base64Encode(user + ":" + password);
    return "Basic " + std::string(encoded.data(), encoded.size());
}

struct TAuthorCase {
    const char* Author;
    bool Login;          // the report's proxy.login
    bool Password;       // the stored password is sent
};

const TAuthorCase kForms[] = {
    {"1", true, true},    {"1.0", true, false},  {"1e0", true, false}, {"+1", true, false},
    {"true", true, false}, {"0.0", false, false}, {"0e5", false, false}, {"-0", false, false},
};

}  // namespace

TEST(ProxyAuthorText, SquidLetsInOnlyTheExactOneWhichAloneTakesTheStoredPassword) {
    const PeerLogin login = HttpProxyPeerLogin();
    const std::string squid = ProgramPeers().Get(PeerKind::SquidLogin).PortText();
    const std::string origin = ProgramPeers().Get(PeerKind::Origin).PortText();
    for (const TAuthorCase& c : kForms) {
        SCOPED_TRACE(std::string("ProxyAuthor=") + c.Author);
        AuthorFolder folder;
        folder.Set(origin, squid, c.Author, login);
        int exit = -1;
        const json report = folder.Run(exit);
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(report["proxy"]["login"], c.Login);
        EXPECT_EQ(report["error"], nullptr);
        ASSERT_TRUE(report["final"].is_object());
        if (c.Password) {
            EXPECT_EQ(exit, 0);
            EXPECT_EQ(report["reachable"], true);
            EXPECT_EQ(report["final"]["status"], 200);
        } else {
            // An empty password, or no login at all: squid asks for one.
            EXPECT_EQ(exit, 1);
            EXPECT_EQ(report["reachable"], false);
            EXPECT_EQ(report["detail"], kLoginFailed);
            EXPECT_EQ(report["final"]["status"], 407);
        }
    }
}

TEST(ProxyAuthorText, EachFormSendsTheLoginItStandsFor) {
    const PeerLogin login{"alice", "Stored-Pa55"};
    for (const TAuthorCase& c : kForms) {
        SCOPED_TRACE(std::string("ProxyAuthor=") + c.Author);
        FaultServer proxy(ReplyWithStatus(204));
        AuthorFolder folder;
        folder.Set("8080", proxy.PortText(), c.Author, login);
        int exit = -1;
        const json report = folder.Run(exit);
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(exit, 0);
        EXPECT_EQ(proxy.Accepted(), 1);
        const std::optional<std::string> header = ProxyAuthorization(proxy.LastRequest());
        if (!c.Login) {
            EXPECT_FALSE(header) << header.value_or("");
        } else {
            ASSERT_TRUE(header);
            EXPECT_EQ(*header, Basic(login.User, c.Password ? login.Password : ""));
        }
    }
}

TEST(ProxyAuthorText, NoNumberAndNoBooleanWordEndsTheTestBeforeAnythingIsSent) {
    // (Blanks around a value are trimmed by the profile file's reader; the
    // unit tests give the setting's reader such texts directly.)
    for (const char* author : {"0x1", "nan", "inf", "1e999", "1e-400", "1,0", "yes", ""}) {
        SCOPED_TRACE(std::string("ProxyAuthor=\"") + author + "\"");
        FaultServer proxy(ReplyWithStatus(204));
        AuthorFolder folder;
        folder.Set("8080", proxy.PortText(), author, PeerLogin{"alice", "Stored-Pa55"});
        int exit = -1;
        const json report = folder.Run(exit);
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(exit, 1);
        EXPECT_EQ(report["proxy"]["login"], nullptr);
        EXPECT_EQ(report["final"], nullptr);
        ASSERT_TRUE(report["error"].is_string());
        EXPECT_NE(report["error"].get<std::string>().find("ProxyAuthor"), std::string::npos) << report["error"];
        EXPECT_EQ(proxy.Accepted(), 0);
    }
}
