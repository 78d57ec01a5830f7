// A host that starts a program while a call runs (fork and exec, as a suite
// starts a helper or a browser) must not hand it the library's descriptors:
// a child that inherits the probe's connection holds it open after the call,
// and after a SOCKS 5 login it holds a logged-in tunnel through the proxy.
// The driver forks once the call's connection is there (to a silent server,
// and inside a SOCKS 5 login that the proxy then holds), and the child lists
// its descriptors: it may have only what the driver itself had before it
// loaded the library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostFolder.h"
#include "common/CommandRun.h"
#include "common/FaultServer.h"

using namespace upcheck::host_test;
using upcheck::test::CommandRun;
using upcheck::test::RunCommand;
namespace test = upcheck::test;

namespace {

// The values of the driver's lines "name=<value>", in order.
std::vector<std::string> Lines(const std::string& output, const std::string& name) {
    std::vector<std::string> values;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + "=", 0) == 0) values.push_back(line.substr(name.size() + 1));
    }
    return values;
}

}  // namespace

TEST(HostDescriptors, AProgramStartedDuringACallInheritsNoneOfTheLibrarysDescriptors) {
    test::FaultServer silent(test::Behaviour(test::FaultAction::Silence));
    // Grants the login, reads the CONNECT and then holds the connection.
    test::FaultSocksProxy socks(test::SocksOptions(5, test::SocksFault::Silence, test::SocksLogin{"alice", "pw"}));
    THostFolder folder;
    const std::vector<std::string> env = {
        "UPCHECK_APP_DIR=" + folder.App().string(),
        "UPCHECK_USER_CONFIG=" + folder.UserConfig().string(),
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1",
    };
    struct TCase {
        const char* Name;
        bool Socks;
        const char* Bytes;  // what the connection has received when the driver forks
    } cases[] = {
        // Connected, the request sent, no answer.
        {"silent server", false, "0"},
        // The method choice (2 bytes) and the login's success (2 bytes) in.
        {"inside a SOCKS 5 login", true, "4"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // TIMEOUT 3000: each phase's limit, so that the connection stays up
        // while the child runs; the call then ends on its own.
        if (c.Socks) {
            folder.WriteUser(true, "socket5", socks.PortText(), "alice", upcheck::cipher_testing::Encipher("pw", kKeys, 33));
            folder.WriteConfig(CommunicationXml({{"127.0.0.1", "80"}}, 3000));
        } else {
            folder.WriteUser(false, "http", "3128", "alice", upcheck::cipher_testing::Encipher("pw", kKeys, 33));
            folder.WriteConfig(CommunicationXml({{"127.0.0.1", silent.PortText()}}, 3000));
        }
        const CommandRun run = RunCommand(UPCHECK_HOST_DRIVER, {UPCHECK_LIBRARY_PATH, "fork-during-call", c.Bytes},
                                          env, false, std::chrono::seconds(40));
        const std::string output = run.Out + run.Err;
        ASSERT_FALSE(run.TimedOut) << output;
        ASSERT_EQ(run.Exit, 0) << output;  // 4: the connection never came
        ASSERT_EQ(Lines(run.Out, "child_exit"), std::vector<std::string>{"0"}) << output;
        EXPECT_EQ(Lines(run.Out, "result"), std::vector<std::string>{"0"}) << output;
        const std::vector<std::string> librarySockets = Lines(run.Out, "library_socket");
        EXPECT_FALSE(librarySockets.empty()) << output;
        if (c.Socks) {
            const auto seen = socks.LastSeen();
            ASSERT_TRUE(seen.has_value());
            EXPECT_TRUE(seen->LoginReceived) << output;
            EXPECT_TRUE(seen->ConnectReceived) << output;
        }

        std::set<int> startFds;
        for (const std::string& fd : Lines(run.Out, "start_fd")) startFds.insert(std::atoi(fd.c_str()));
        const std::set<std::string> sockets(librarySockets.begin(), librarySockets.end());
        int inherited = 0;
        for (const std::string& entry : Lines(run.Out, "child_fd")) {
            const int fd = std::atoi(entry.c_str());
            const std::string link = entry.substr(entry.find(' ') + 1);
            // Only what the driver had before the library was loaded.
            if (startFds.count(fd) == 0 || sockets.count(link) != 0) {
                ++inherited;
                ADD_FAILURE() << "the child inherited descriptor " << fd << " (" << link << ")";
            }
        }
        EXPECT_EQ(inherited, 0) << output;
    }
}
