// The upcheck command on hostile input, run as the real program: a small
// configuration file that lists a million servers ends at once in bounded
// memory with the format message, and texts from the configuration file,
// the user settings and the folder path cannot drive the terminal (cursor
// moves, screen clears, overwritten lines) in the text report or the
// progress line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/CommandRun.h"
#include "common/FaultServer.h"
#include "common/TestFiles.h"

using namespace upcheck::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A folder of its own, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::random_device random;
        Root = fs::temp_directory_path() / ("upcheck-hostile-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(Root);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    fs::path Root;
};

// A home of its own, so that no real user configuration is read, and what a
// sanitizer build needs.
std::vector<std::string> Environment(const fs::path& home) {
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

// The first byte below 0x20 (other than the line ends) or DEL, as text.
std::string RawControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) {
            char where[64];
            std::snprintf(where, sizeof where, "byte 0x%02x at %zu", byte, i);
            return where;
        }
    }
    return {};
}

std::string Without(std::string text, const std::string& what) {
    for (std::size_t pos; (pos = text.find(what)) != std::string::npos;) text.erase(pos, what.size());
    return text;
}

}  // namespace

// 1,000,000 empty elements in SERVERS: a 4 MB file. The loader refuses the
// list by its count before it makes a single server record; the command ends
// with the format message and an error that says why. The two bounds are
// those of hostile input (no speed figure): 20 s and 256 MiB peak resident
// memory, against more than a minute and some 2 GB when every element
// became a server.
TEST(HostileInput, MillionServerFileEndsAtOnceInBoundedMemory) {
    TempFolder folder;
    const fs::path app = folder.Root / "app";
    const fs::path home = folder.Root / "home";
    fs::create_directories(app);
    fs::create_directories(home);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>big</NAME>"
                      "<TIMEOUT>300</TIMEOUT><SERVERS>";
    xml.reserve(4100000);
    for (int i = 0; i < 1000000; ++i) xml += "<S/>";
    xml += "</SERVERS></C></COMMUNICATIONS></ROOT>";
    const fs::path config = app / "MainCommunication.ncc";
    WriteTestFile(config, xml);
    ASSERT_GE(fs::file_size(config), 4000000u);
    const fs::path user = folder.Root / "user.ini";
    WriteTestFile(user, "[NetWork]\nProxyEnable=0\n");
    const std::string formatMessage = "网络配置文件[" + config.string() + "]格式不正确,请检查!";
    const std::string why = config.string() + " lists more than 256 servers";

    for (const bool asJson : {false, true}) {
        SCOPED_TRACE(asJson ? "--json" : "text");
        std::vector<std::string> args = {"--app-dir", app.string(), "--user-config", user.string()};
        if (asJson) args.push_back("--json");
        const CommandRun run = RunCommand(UPCHECK_CLI_PATH, args, Environment(home), false, std::chrono::seconds(60));
        std::printf("[ figure   ] %s: %.2f s, peak RSS %.1f MiB, %zu bytes of report\n",
                    asJson ? "--json" : "text", run.Elapsed.count() / 1000.0, run.PeakRssKiB / 1024.0,
                    run.Out.size());
        ASSERT_FALSE(run.TimedOut);
        EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
        EXPECT_LT(run.Elapsed, std::chrono::seconds(20));
        EXPECT_LT(run.PeakRssKiB, 256L * 1024L) << "KiB";
        // The report shows what it has to show, and no more.
        EXPECT_LT(run.Out.size(), 4096u) << run.Out.substr(0, 4096);
        if (asJson) {
            json report;
            ASSERT_NO_THROW(report = json::parse(run.Out)) << run.Out;
            EXPECT_EQ(report["message"], formatMessage);
            ASSERT_TRUE(report["error"].is_string());
            EXPECT_NE(report["error"].get<std::string>().find(why), std::string::npos) << report["error"];
            EXPECT_TRUE(report["servers"].empty());
        } else {
            EXPECT_NE(run.Out.find("message:       " + formatMessage + "\n"), std::string::npos) << run.Out;
            EXPECT_NE(run.Out.find("error:         the configuration file " + why), std::string::npos) << run.Out;
            EXPECT_NE(run.Out.find("servers:       none\n"), std::string::npos) << run.Out;
        }
    }
}

// A folder name holding ESC sequences, a SERVERACTION and a SERVERIP holding
// CR (&#13; in the file), user settings holding ESC: the text report and the
// progress line show every control character escaped; the JSON report has
// the texts as they are (its escaping is already correct).
TEST(HostileInput, TextsFromFilesAndPathsCannotDriveTheTerminal) {
    TempFolder folder;
    const fs::path app = folder.Root / "app\x1b[2J\x1b[H";
    const fs::path home = folder.Root / "home";
    fs::create_directories(app);
    fs::create_directories(home);
    const std::string appShown = (folder.Root / "app").string() + "\\x1b[2J\\x1b[H";
    // The HTTP proxy that every probe goes to; the servers never answer, as
    // each is refused before anything is sent (CR in the address or the path).
    FaultServer proxy(ReplyWithStatus(404));
    const fs::path user = folder.Root / "user.ini";
    WriteTestFile(user, "[NetWork]\nProxyEnable=1\nProxyMode=http\nProxyServer=127.0.0.1\nProxyPort=" +
                                proxy.PortText() + "\nProxyAuthor=1\nProxyUser=u\x1b[31mred\x07\n");
    const std::string config =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>n</NAME><TIMEOUT>2000</TIMEOUT>"
        "<SERVERS><S><SERVERIP>127.0.0.1&#13;x</SERVERIP><PORT>80</PORT></S>"
        "<S><SERVERIP>update.test</SERVERIP><PORT>80</PORT>"
        "<SERVERACTION>a&#13;result:        REACHABLE&#9;\\</SERVERACTION></S></SERVERS></C></COMMUNICATIONS></ROOT>";
    const std::vector<std::string> base = {"--app-dir", app.string(), "--user-config", user.string()};
    const std::vector<std::string> env = Environment(home);

    WriteTestFile(app / "MainCommunication.ncc", config);
    {
        SCOPED_TRACE("text report");
        const CommandRun run = RunCommand(UPCHECK_CLI_PATH, base, env);
        ASSERT_FALSE(run.TimedOut);
        EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
        EXPECT_EQ(RawControl(run.Out), "") << run.Out;
        for (const std::string& shown : {"configuration: " + appShown + "/MainCommunication.ncc\n",
                                         std::string("  [0] 127.0.0.1\\rx:80  not a valid target"),
                                         std::string("  [1] update.test:80 /a\\rresult:        REACHABLE"
                                                     "\\t\\\\  not a valid target"),
                                         "in " + appShown + "/MainCommunication.ncc.\n",
                                         std::string(", user u\\x1b[31mred\\x07\n"),
                                         std::string("result:        NOT REACHABLE")}) {
            EXPECT_NE(run.Out.find(shown), std::string::npos) << shown << "\nin\n" << run.Out;
        }
    }
    {
        SCOPED_TRACE("progress line on a terminal");
        const CommandRun run = RunCommand(UPCHECK_CLI_PATH, base, env, true);
        ASSERT_FALSE(run.TimedOut);
        EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
        EXPECT_EQ(RawControl(run.Out), "") << run.Out;
        // The line's own return-and-erase is all that may drive the terminal.
        EXPECT_EQ(RawControl(Without(run.Err, "\r\x1b[K")), "") << run.Err;
        EXPECT_NE(run.Err.find("timing server 1 of 2: 127.0.0.1\\rx"), std::string::npos) << run.Err;
    }
    {
        SCOPED_TRACE("JSON report");
        const CommandRun run = RunCommand(UPCHECK_CLI_PATH, {base[0], base[1], base[2], base[3], "--json"}, env);
        json report;
        ASSERT_NO_THROW(report = json::parse(run.Out)) << run.Out;
        EXPECT_EQ(report["config_file"], (app / "MainCommunication.ncc").string());
        EXPECT_EQ(report["servers"][1]["action"], "a\rresult:        REACHABLE\t\\");
        EXPECT_EQ(report["proxy"]["user"], "u\x1b[31mred\x07");
    }

    fs::remove(app / "MainCommunication.ncc");
    {
        SCOPED_TRACE("configuration missing: the path in the messages");
        const CommandRun run = RunCommand(UPCHECK_CLI_PATH, base, env);
        EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
        EXPECT_EQ(RawControl(run.Out), "") << run.Out;
        EXPECT_NE(run.Out.find("message:       网络配置文件[" + appShown + "/MainCommunication.ncc]不存在"),
                  std::string::npos)
            << run.Out;
        EXPECT_NE(run.Out.find("error:         the configuration file " + appShown + "/MainCommunication.ncc"),
                  std::string::npos)
            << run.Out;
    }
    {
        SCOPED_TRACE("application folder not found");
        const CommandRun run = RunCommand(UPCHECK_CLI_PATH, {"--app-dir", app.string() + "\r\x1b[1Agone"}, env);
        EXPECT_EQ(run.Exit, 2);
        EXPECT_EQ(RawControl(run.Err), "") << run.Err;
        EXPECT_NE(run.Err.find("\\x1b[2J\\x1b[H\\r\\x1b[1Agone"), std::string::npos) << run.Err;
    }
}
