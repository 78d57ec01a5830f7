/*
 * Starts a program with posix_spawn, gathers its output and error through two pipes (or a pseudo
 * terminal for the error) in one poll loop, and reaps it with wait4 for its status and peak
 * memory. The environment first goes through a step that adds the test resolver's variables from
 * this process's own. The loop ends once both streams have ended, the bound has passed or poll
 * fails. Every return before the child has started hands back a run with Exit still -1.
 */
#include "common/CommandRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace upcheck::test {

namespace {

// The entry `name=...` of `env`, or nullptr.
std::string* Find(std::vector<std::string>& env, const std::string& name) {
    for (std::string& entry : env) {
        // The equals sign is part of the comparison, so LD_PRELOAD does not match a longer name
        // that starts the same. The pointer may go stale once an entry is added to env.
        if (entry.compare(0, name.size() + 1, name + "=") == 0) return &entry;
    }
    return nullptr;
}

}  // namespace

std::vector<std::string> WithTestResolver(std::vector<std::string> env) {
    const char* preload = std::getenv("UPCHECK_TEST_RESOLVER_PRELOAD");
    if (preload == nullptr || *preload == '\0') return env;
    for (const char* name : {"NSS_WRAPPER_HOSTS", "NSS_WRAPPER_DISABLE_DEEPBIND", "UPCHECK_TEST_RESOLVER_PRELOAD"}) {
        const char* value = std::getenv(name);
        // A value the caller put into env wins over this process's own.
        if (value != nullptr && Find(env, name) == nullptr) env.push_back(std::string(name) + "=" + value);
    }
    // The program's own preloads first (a shim that makes one lookup hang
    // passes the others on), then the resolver's, each once.
    std::string* own = Find(env, "LD_PRELOAD");
    std::string libraries = own != nullptr ? own->substr(std::string("LD_PRELOAD=").size()) : std::string();
    std::istringstream words(preload);
    for (std::string library; words >> library;) {
        // With a.so in env and "a.so b.so" from the resolver, the result is "a.so b.so".
        if (libraries.find(library) == std::string::npos) libraries += (libraries.empty() ? "" : " ") + library;
    }
    if (own != nullptr) {
        *own = "LD_PRELOAD=" + libraries;
    } else {
        env.push_back("LD_PRELOAD=" + libraries);
    }
#if defined(__SANITIZE_THREAD__)
    // The resolver's own reports left out (tests/lookups/tsan.supp).
    const char* tsan = std::getenv("TSAN_OPTIONS");
    if (tsan != nullptr && Find(env, "TSAN_OPTIONS") == nullptr) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
#endif
#if defined(__SANITIZE_ADDRESS__)
    // The preloaded libraries come before AddressSanitizer's runtime.
    if (std::string* options = Find(env, "ASAN_OPTIONS")) {
        if (options->find("verify_asan_link_order") == std::string::npos) *options += ":verify_asan_link_order=0";
    } else {
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
#endif
    return env;
}

CommandRun RunCommand(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, bool terminal, std::chrono::seconds bound,
                      const CommandWatch& watch) {
    CommandRun run;
    // Must outlive the spawn, as envp points into these strings.
    const std::vector<std::string> environment = WithTestResolver(env);
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the child; the copies dup2 makes there do not
    // carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (terminal) {
        if (::openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return run;
        }
        ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // Returns the error number itself and searches no PATH, so `program` must be a path.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The write ends are closed next, since a pipe does not report its end while this process
    // still holds one.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    const auto end = start + bound;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.Out, &run.Err};
    int open = 2;
    while (open > 0) {
        if (std::chrono::steady_clock::now() >= end) {
            run.TimedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // At most 100 ms per wait, so the bound is checked even when the program writes nothing.
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read as well: the read that returns 0 is what ends the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                if (watch) watch(pid, run);
            } else {  // the end (a terminal gives EIO once its last writer has gone)
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the other stream can go on
                // alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.PeakRssKiB = usage.ru_maxrss;
    // A program killed by SIGKILL, signal 9, gives 137.
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace upcheck::test
