// A host that unloads the library, or ends, while a probe it gave up on is
// still held by a name lookup that hangs (a preloaded resolver shim makes
// getaddrinfo for one name sleep 3.5 s). The call must return promptly, and
// the process must live on and end cleanly: no thread may run library code
// after the library is unmapped, and the library's static objects may go
// while the lookup thread still waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostFolder.h"

extern char** environ;

using namespace upcheck::host_test;

namespace {

const char kSlowName[] = "slow-lookup.upcheck.test";

struct TProgramRun {
    int Status = -1;  // as waitpid gives it
    bool Killed = false;
    std::string Output;  // standard output and error
    double Seconds = 0;
};

// Runs `argv` with the process's environment plus `extra`, its output into
// a file; killed by its process id after `bound`.
TProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                       std::chrono::seconds bound) {
    TProgramRun run;
    char outputPath[] = "/tmp/upcheck-host-run-XXXXXX";
    const int output = ::mkstemp(outputPath);
    // The process's environment, less what `extra` sets anew.
    std::vector<std::string> env = extra;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env.push_back(entry);
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output);
    if (spawned == 0) {
        for (;;) {
            if (::waitpid(pid, &run.Status, WNOHANG) == pid) break;
            if (std::chrono::steady_clock::now() - start > bound) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &run.Status, 0);
                run.Killed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream in(outputPath);
    std::stringstream text;
    text << in.rdbuf();
    run.Output = text.str();
    ::unlink(outputPath);
    return run;
}

// The call's own time as the driver measured it, or -1.
long CallMilliseconds(const std::string& output) {
    const std::size_t at = output.find("call_ms=");
    return at == std::string::npos ? -1 : std::atol(output.c_str() + at + 8);
}

}  // namespace

TEST(HostLifetime, GivingUpDuringAHangingLookupThenUnloadingOrEndingLeavesTheProcessSound) {
    THostFolder folder;
    folder.WriteUser(false, "http", "3128", "alice", upcheck::cipher_testing::Encipher("pw", kKeys, 33));
    const std::vector<std::string> env = {
        "UPCHECK_APP_DIR=" + folder.App().string(),
        "UPCHECK_USER_CONFIG=" + folder.UserConfig().string(),
        std::string("UPCHECK_SLOW_NAME=") + kSlowName,
        "UPCHECK_SLOW_MS=3500",
        std::string("LD_PRELOAD=") + UPCHECK_SLOW_LOOKUP_SHIM,
        // A preloaded shim comes before a sanitizer's runtime in the link
        // order, which the sanitizer build otherwise refuses.
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1",
    };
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
        const TProgramRun run =
            RunProgram({UPCHECK_HOST_DRIVER, UPCHECK_LIBRARY_PATH, c.Scenario}, env, std::chrono::seconds(30));
        ASSERT_FALSE(run.Killed) << run.Output;
        ASSERT_TRUE(WIFEXITED(run.Status)) << "ended by signal " << (WIFSIGNALED(run.Status) ? WTERMSIG(run.Status) : 0)
                                           << "\n" << run.Output;
        EXPECT_EQ(WEXITSTATUS(run.Status), 0) << run.Output;
        EXPECT_NE(run.Output.find("result=0"), std::string::npos) << run.Output;
        EXPECT_NE(run.Output.find("end\n"), std::string::npos) << run.Output;
        // The call did not wait for the lookup.
        const long callMs = CallMilliseconds(run.Output);
        EXPECT_GE(callMs, 0) << run.Output;
        EXPECT_LT(callMs, 3000) << run.Output;
        const bool returned = run.Output.find("slow lookup returned") != std::string::npos;
        // Returned: the lookup thread really ran on after the unload, and the
        // process then lived on to its end. StillHeld: the process ended
        // while the lookup still waited.
        if (c.Lookup == Returned) {
            EXPECT_TRUE(returned) << run.Output;
        } else if (c.Lookup == StillHeld) {
            EXPECT_FALSE(returned) << run.Output;
        }
    }
}
