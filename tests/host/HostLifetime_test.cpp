// A host that unloads the library, or ends, while a probe it gave up on is
// still held by a name lookup that hangs (a preloaded resolver shim makes
// getaddrinfo for one name sleep 3.5 s). The call must return promptly, and
// the process must live on and end cleanly: no thread may run library code
// after the library is unmapped, and the library's static objects may go
// while the lookup thread still waits. The same for the threads the library
// keeps parked after a lookup for a probe that answered. Lookups left
// hanging by many given-up probes stay within the library's cap, and a host
// may end the process while its threads are inside calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "HostFolder.h"
#include "common/CommandRun.h"
#include "common/FaultServer.h"
#include "common/TestSocket.h"
#include "platform/f_NameLookup.h"

using namespace upcheck::host_test;
using upcheck::test::CommandRun;
using upcheck::test::RunCommand;
namespace test = upcheck::test;

namespace {

const char kSlowName[] = "slow-lookup.upcheck.test";

// A figure the driver printed ("call_ms=", "threads_after=", ...), or -1.
long DriverFigure(const std::string& output, const std::string& name) {
    const std::size_t at = output.find(name);
    return at == std::string::npos ? -1 : std::atol(output.c_str() + at + name.size());
}

// The call's own time as the driver measured it, or -1.
long CallMilliseconds(const std::string& output) { return DriverFigure(output, "call_ms="); }

// The sanitizers' options of the test's environment, for the driver.
void PassSanitizerOptions(std::vector<std::string>& env) {
    for (const char* name : {"TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
}

}  // namespace

TEST(HostLifetime, GivingUpDuringAHangingLookupThenUnloadingOrEndingLeavesTheProcessSound) {
    THostFolder folder;
    folder.WriteUser(false, "http", "3128", "alice", upcheck::cipher_testing::Encipher("pw", kKeys, 33));
    std::vector<std::string> env = {
        "UPCHECK_APP_DIR=" + folder.App().string(),
        "UPCHECK_USER_CONFIG=" + folder.UserConfig().string(),
        std::string("UPCHECK_SLOW_NAME=") + kSlowName,
        "UPCHECK_SLOW_MS=3500",
        std::string("LD_PRELOAD=") + UPCHECK_SLOW_LOOKUP_SHIM,
        // A preloaded shim comes before a sanitizer's runtime in the link
        // order, which the sanitizer build otherwise refuses.
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1",
    };
    PassSanitizerOptions(env);
    enum TLookupSeen { Returned, StillHeld, Either };
    struct TCase {
        const char* Scenario;
        int Timeout;  // the configuration's TIMEOUT
        TLookupSeen Lookup;  // whether the slow lookup returned before the process ended
    } cases[] = {
        // T = 1: the connect phase's 1 ms limit ends the worker's wait; the
        // process lives 5 s after the unload, past the lookup's end.
        {"unload-and-live", 1, Returned},
        // T = 0: no client limit; the waiter gives up as soon as the clock
        // moves on and cancels, which may come before the lookup started.
        {"unload-and-live", 0, Either},
        {"exit-loaded", 1, StillHeld},
        {"exit-loaded", 0, StillHeld},
        {"unload-and-exit", 1, StillHeld},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Scenario) + ", TIMEOUT " + std::to_string(c.Timeout));
        folder.WriteConfig(CommunicationXml({{kSlowName, "80"}}, c.Timeout));
        const CommandRun run = RunCommand(UPCHECK_HOST_DRIVER, {UPCHECK_LIBRARY_PATH, c.Scenario}, env, false,
                                          std::chrono::seconds(30));
        const std::string output = run.Out + run.Err;
        ASSERT_FALSE(run.TimedOut) << output;
        // 128 + the signal for a crash.
        ASSERT_EQ(run.Exit, 0) << output;
        EXPECT_NE(run.Out.find("result=0"), std::string::npos) << output;
        EXPECT_NE(run.Out.find("end\n"), std::string::npos) << output;
        // The call did not wait for the lookup.
        const long callMs = CallMilliseconds(run.Out);
        EXPECT_GE(callMs, 0) << output;
        EXPECT_LT(callMs, 3000) << output;
        const bool returned = run.Err.find("slow lookup returned") != std::string::npos;
        // Returned: the lookup thread really ran on after the unload, and the
        // process then lived on to its end. StillHeld: the process ended
        // while the lookup still waited.
        if (c.Lookup == Returned) {
            EXPECT_TRUE(returned) << output;
        } else if (c.Lookup == StillHeld) {
            EXPECT_FALSE(returned) << output;
        }
    }
}

TEST(HostLifetime, AThreadParkedAfterALookupOutlivesTheCallAndTheProcessStaysSound) {
    upcheck::test::FaultServer origin(upcheck::test::ReplyWithStatus(200));
    THostFolder folder;
    folder.WriteUser(false, "http", "3128", "alice", upcheck::cipher_testing::Encipher("pw", kKeys, 33));
    // A name (from the hosts file): its lookup thread parks once it has answered.
    // TIMEOUT 3000: 3 s for connecting (the lookup included) even in a sanitizer build.
    folder.WriteConfig(CommunicationXml({{"localhost", origin.PortText()}}, 3000));
    std::vector<std::string> env = {
        "UPCHECK_APP_DIR=" + folder.App().string(),
        "UPCHECK_USER_CONFIG=" + folder.UserConfig().string(),
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1",
    };
    PassSanitizerOptions(env);
    // Unloaded with the thread parked, living on past it, or ending with it
    // parked, loaded or not.
    for (const char* scenario : {"unload-and-live", "exit-loaded", "unload-and-exit"}) {
        SCOPED_TRACE(scenario);
        const CommandRun run = RunCommand(UPCHECK_HOST_DRIVER, {UPCHECK_LIBRARY_PATH, scenario}, env, false,
                                          std::chrono::seconds(30));
        const std::string output = run.Out + run.Err;
        ASSERT_FALSE(run.TimedOut) << output;
        ASSERT_EQ(run.Exit, 0) << output;
        EXPECT_NE(run.Out.find("result=1"), std::string::npos) << output;
        EXPECT_NE(run.Out.find("end\n"), std::string::npos) << output;
        // The lookup's thread is still there, parked, after the call.
        EXPECT_GT(DriverFigure(run.Out, "threads_after="), DriverFigure(run.Out, "threads_before=")) << output;
    }
}

TEST(HostLifetime, LookupsLeftHangingByGivenUpProbesStayWithinTheCapCallAfterCall) {
    // 256 servers whose names all hang (the shim holds every name under the
    // suffix for a minute); TIMEOUT 1: each probe gives up its lookup after
    // 1 ms and leaves it running, until the cap is reached.
    THostFolder folder;
    folder.WriteUser(false, "http", "3128", "alice", upcheck::cipher_testing::Encipher("pw", kKeys, 33));
    std::vector<TServer> servers;
    for (int i = 0; i < 256; ++i) {
        std::ostringstream name;
        name << "n" << i << ".many-slow.upcheck.test";
        servers.push_back({name.str(), "80"});
    }
    folder.WriteConfig(CommunicationXml(servers, 1));
    std::vector<std::string> env = {
        "UPCHECK_APP_DIR=" + folder.App().string(),
        "UPCHECK_USER_CONFIG=" + folder.UserConfig().string(),
        "UPCHECK_SLOW_NAME=*.many-slow.upcheck.test",
        "UPCHECK_SLOW_MS=60000",
        std::string("LD_PRELOAD=") + UPCHECK_SLOW_LOOKUP_SHIM,
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1",
    };
    PassSanitizerOptions(env);
    const CommandRun run = RunCommand(UPCHECK_HOST_DRIVER, {UPCHECK_LIBRARY_PATH, "calls", "3"}, env, false,
                                      std::chrono::seconds(50));
    const std::string output = run.Out + run.Err;
    ASSERT_FALSE(run.TimedOut) << run.Err;
    ASSERT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Err.find("slow lookup returned"), std::string::npos) << run.Err;

    // After every call: the cap's lookups still hang, and besides them at
    // most the threads the pool parks (4).
    const long before = DriverFigure(run.Out, "threads_before=");
    ASSERT_GT(before, 0) << run.Out.substr(0, 2000);
    std::istringstream lines(run.Out);
    int calls = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("call=", 0) != 0) continue;
        ++calls;
        SCOPED_TRACE(line);
        const long added = DriverFigure(line, "threads=") - before;
        EXPECT_GE(added, upcheck::kMaxAbandonedLookups);
        EXPECT_LE(added, upcheck::kMaxAbandonedLookups + 4);
        EXPECT_NE(line.find("result=0"), std::string::npos);
    }
    EXPECT_EQ(calls, 3) << run.Out.substr(0, 2000);

    // The last call started no lookup (the thread counts above): every probe
    // failed as a name that could not be resolved, its os_error saying why,
    // unless its 1 ms limit passed before it came to the lookup (a slow
    // build on a busy machine), which is a time-out without an os_error.
    const std::size_t at = run.Out.find("report=");
    ASSERT_NE(at, std::string::npos);
    const nlohmann::json report = nlohmann::json::parse(run.Out.substr(at + 7, run.Out.find('\n', at) - at - 7));
    ASSERT_EQ(report["servers"].size(), 256u);
    std::vector<nlohmann::json> probes(report["servers"].begin(), report["servers"].end());
    if (report["final"].is_object()) probes.push_back(report["final"]);
    int capped = 0;
    for (const nlohmann::json& probe : probes) {
        SCOPED_TRACE(probe.dump());
        if (probe["cause"] == "connect_timeout" && probe["os_error"].is_null()) continue;
        EXPECT_EQ(probe["cause"], "resolve_failed");
        ASSERT_TRUE(probe["os_error"].is_string());
        EXPECT_NE(probe["os_error"].get<std::string>().find("still running"), std::string::npos);
        ++capped;
    }
    EXPECT_GT(capped, 0) << "no probe met the cap";
    const bool finalTimedOut = report["final"].is_object() && report["final"]["cause"] == "connect_timeout";
    EXPECT_EQ(report["detail"], finalTimedOut ? "网络连接超时" : "网络连接异常");
}

TEST(HostLifetime, ExitingWhileOtherThreadsAreInsideCallsEndsTheProcessCleanly) {
    // Each call probes a name (a lookup thread), an origin that answers, one
    // that closes at once and a refused port: the paths of an answer, of an
    // early close and of a failed connect, while the main thread calls exit().
    test::FaultServer origin(test::ReplyWithStatus(200));
    test::FaultBehaviour close = test::Behaviour(test::FaultAction::Close);
    close.KeepRequests = false;
    test::FaultServer closer(close);
    std::uint16_t refused = 0;
    test::sock::Close(test::sock::ListenLoopback(false, refused));
    THostFolder folder;
    folder.WriteUser(false, "http", "3128", "alice", upcheck::cipher_testing::Encipher("pw", kKeys, 33));
    folder.WriteConfig(CommunicationXml({{"localhost", origin.PortText()},
                                         {"127.0.0.1", closer.PortText()},
                                         {"127.0.0.1", std::to_string(refused)},
                                         {"127.0.0.1", origin.PortText()}},
                                        1000));
    std::vector<std::string> env = {
        "UPCHECK_APP_DIR=" + folder.App().string(),
        "UPCHECK_USER_CONFIG=" + folder.UserConfig().string(),
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1",
    };
    PassSanitizerOptions(env);
    // 200 runs, the exit spread over the first 40 ms: from inside the first
    // call's start-up to the middle of later calls. A process under
    // ThreadSanitizer takes some ten times longer to start and end: 25 runs
    // there.
#if defined(__SANITIZE_THREAD__)
    constexpr int kRuns = 25;
#else
    constexpr int kRuns = 200;
#endif
    int crashed = 0;
    std::string first;
    for (int i = 0; i < kRuns; ++i) {
        const std::string delay = std::to_string((i * 7919) % 40000);
        const CommandRun run = RunCommand(UPCHECK_HOST_DRIVER, {UPCHECK_LIBRARY_PATH, "exit-during-call", delay}, env,
                                          false, std::chrono::seconds(30));
        if (run.TimedOut || run.Exit != 0 || !run.Err.empty()) {
            if (crashed++ == 0) {
                std::ostringstream what;
                what << "exit after " << delay << " us: exit " << run.Exit << "\n" << run.Err;
                first = what.str();
            }
        }
    }
    EXPECT_EQ(crashed, 0) << "of " << kRuns << " runs; the first:\n" << first;
}
