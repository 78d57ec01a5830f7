// Runs a program as a child process with a given environment and collects
// what it wrote, how it ended, how long it took and its peak resident
// memory (POSIX).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace upcheck::test {

struct CommandRun {
    int Exit = -1;           // exit status, or 128 + the signal that ended it; -1 when it did not start
    std::string Out;
    std::string Err;
    bool TimedOut = false;   // killed (by its process id) for outliving the bound
    std::chrono::milliseconds Elapsed{0};
    long PeakRssKiB = 0;     // the child's peak resident set, from wait4's rusage
};

// Called while the program runs, each time more of its output has arrived,
// with its process id and what it has written so far (for a test that
// signals it or looks at it while it runs).
using CommandWatch = std::function<void(int pid, const CommandRun& sofar)>;

// Runs `program` with `args` and exactly the environment `env` (with the
// tests' resolver added, see WithTestResolver), its standard input
// /dev/null, reading its standard output and error to the end. With
// `terminal`, its standard error is a pseudo terminal, read like a pipe.
CommandRun RunCommand(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, bool terminal = false,
                      std::chrono::seconds bound = std::chrono::seconds(60), const CommandWatch& watch = nullptr);

// `env` with the variables of the tests' resolver (tests/lookups) that this
// process runs with and `env` lacks, so that the program resolves host names
// from the tests' hosts file alone: nss_wrapper's, and the preloaded
// libraries after the program's own LD_PRELOAD (under AddressSanitizer, with
// its check that its runtime comes first turned off). `env` as it is when
// this process has no such resolver.
std::vector<std::string> WithTestResolver(std::vector<std::string> env);

}  // namespace upcheck::test
