// A host program as the suite is one: it loads libupcheck.so with dlopen,
// calls TestUpdateServer, and then does what a host may do next. Used by the
// host lifetime tests, which run it with a name lookup that hangs, and by the
// settings tests (as another user), which read its report.
//
//   upcheck_host_driver LIBRARY unload-and-live   call, dlclose, live on 5 s, return from main
//   upcheck_host_driver LIBRARY exit-loaded       call, return from main at once (library loaded)
//   upcheck_host_driver LIBRARY unload-and-exit   call, dlclose, return from main at once
//   upcheck_host_driver LIBRARY report            call TestUpdateServerReport instead, print its JSON
//
// The report scenario prints the report on one line, exit status 0 (3 when
// it did not fit its buffer). The others print
// "result=<0|1> call_ms=<n> threads_before=<n> threads_after=<n>" after the
// call (the process's threads before loading the library and after the call)
// and "end" before it returns from main. Exit status 0, or 3 when the library
// cannot be used.
//
//   upcheck_host_driver LIBRARY alloc-sweep test|report once|from [FIRST [LAST]]
//
// Run with the allocation-failure shim preloaded (FailAllocShim.c): for N =
// 1, 2, ... a child process forked from this one (the library loaded, never
// called) arms the shim to fail allocation N (once), or every allocation from
// N on (from), calls the entry once, disarms the shim and ends by returning
// through exit(). The sweep ends at the first N that the call did not reach
// (it made fewer than N allocations), or after N = LAST (20000); it starts at
// FIRST (1). One line per child:
//   "n=<N> result=<0|1> status=<status or -1> allocations=<made while armed>
//    failed=<of them failed> empty=<1: the report's buffer holds the empty
//    text> call_ms=<the call's time>
//    [report=<the report, when its status is UPCHECK_REPORT_OK>]
//    end=exit:<status>"
// ("n=<N> end=signal:<sig>" when the child ended by a signal before it could
// report), then "points=<children> signalled=<ended by a signal>".
#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using TArm = void (*)(long, int);
using TDisarm = long (*)(long*);
using TTestUpdateServerReport = bool (*)(char*, std::size_t, std::size_t*, int*);

// The report's buffer, made before any child arms the shim.
char gReport[1 << 16];

// One child's run: arm, call, disarm, write the figures to `out`, exit.
[[noreturn]] void SweepChild(void* library, bool report, long n, bool from, int out) {
    // A call that hangs ends by SIGALRM, which the sweep counts as a signal.
    ::alarm(30);
    const auto arm = reinterpret_cast<TArm>(::dlsym(RTLD_DEFAULT, "upcheck_fail_alloc_arm"));
    const auto disarm = reinterpret_cast<TDisarm>(::dlsym(RTLD_DEFAULT, "upcheck_fail_alloc_disarm"));
    const auto test = reinterpret_cast<bool (*)()>(::dlsym(library, "TestUpdateServer"));
    const auto reportEntry = reinterpret_cast<TTestUpdateServerReport>(::dlsym(library, "TestUpdateServerReport"));
    if (!arm || !disarm || !test || !reportEntry) std::_Exit(3);
    int status = -1;
    std::size_t required = 0;
    gReport[0] = '?';  // the entry writes the empty text over it when it has no report
    const auto start = std::chrono::steady_clock::now();
    arm(n, from ? 1 : 0);
    const bool result = report ? reportEntry(gReport, sizeof gReport, &required, &status) : test();
    long failed = 0;
    const long allocations = disarm(&failed);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    char line[200];
    const int length =
        std::snprintf(line, sizeof line, "result=%d status=%d allocations=%ld failed=%ld empty=%d call_ms=%lld",
                      result ? 1 : 0, status, allocations, failed, gReport[0] == '\0' ? 1 : 0, static_cast<long long>(ms));
    if (::write(out, line, static_cast<std::size_t>(length)) != length) std::_Exit(4);
    if (report && status == 0) {  // UPCHECK_REPORT_OK
        // The report itself, on the same line (it is one line of JSON).
        const std::string json = std::string(" report=") + gReport;
        if (::write(out, json.data(), json.size()) != static_cast<ssize_t>(json.size())) std::_Exit(4);
    }
    ::close(out);
    // The process's own end (static objects, threads the library keeps) is
    // part of the run.
    std::exit(0);
}

int AllocationSweep(void* library, const char* entry, const char* mode, long first, long last) {
    const bool report = std::strcmp(entry, "report") == 0;
    const bool from = std::strcmp(mode, "from") == 0;
    if ((!report && std::strcmp(entry, "test") != 0) || (!from && std::strcmp(mode, "once") != 0)) return 2;
    if (::dlsym(RTLD_DEFAULT, "upcheck_fail_alloc_arm") == nullptr) {
        std::fprintf(stderr, "the allocation-failure shim is not preloaded\n");
        return 3;
    }
    // The C library's name service is set up by the process's first lookup,
    // as in any host that has looked up a name or a user before; glibc 2.36
    // itself crashes when that set-up runs out of memory (a null state in
    // nss_database_check_reload_and_get, an assertion in
    // nss_database_reload_1). UPCHECK_SWEEP_COLD_NSS=1 leaves it to the call.
    if (std::getenv("UPCHECK_SWEEP_COLD_NSS") == nullptr) {
        addrinfo* list = nullptr;
        if (::getaddrinfo("localhost", nullptr, nullptr, &list) == 0) ::freeaddrinfo(list);
    }
    long points = 0;
    long signalled = 0;
    for (long n = first; n <= last; ++n) {
        int channel[2];
        if (::pipe(channel) != 0) return 3;
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child < 0) return 3;
        if (child == 0) {
            ::close(channel[0]);
            SweepChild(library, report, n, from, channel[1]);
        }
        ::close(channel[1]);
        std::string figures;
        char chunk[256];
        for (ssize_t got; (got = ::read(channel[0], chunk, sizeof chunk)) != 0;) {
            if (got < 0) {
                if (errno == EINTR) continue;
                break;
            }
            figures.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(channel[0]);
        int wstatus = 0;
        while (::waitpid(child, &wstatus, 0) < 0) {
            if (errno != EINTR) return 3;
        }
        ++points;
        std::printf("n=%ld %s%send=", n, figures.c_str(), figures.empty() ? "" : " ");
        if (WIFSIGNALED(wstatus)) {
            ++signalled;
            std::printf("signal:%d\n", WTERMSIG(wstatus));
        } else {
            std::printf("exit:%d\n", WEXITSTATUS(wstatus));
        }
        // The call no longer reached allocation N: every point is swept.
        if (figures.find(" failed=0") != std::string::npos) break;
    }
    std::printf("points=%ld signalled=%ld\n", points, signalled);
    std::fflush(stdout);
    return 0;
}

// The threads of this process, from /proc/self/task.
int ThreadCount() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int threadsBefore = ThreadCount();
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 3;
    }
    if (std::strcmp(argv[2], "report") == 0) {
        using TTestUpdateServerReport = bool (*)(char*, std::size_t, std::size_t*, int*);
        const auto report = reinterpret_cast<TTestUpdateServerReport>(::dlsym(library, "TestUpdateServerReport"));
        if (report == nullptr) return 3;
        static char buffer[64 * 1024];
        std::size_t required = 0;
        int status = -1;
        report(buffer, sizeof buffer, &required, &status);
        if (status != 0) return 3;
        std::printf("%s\n", buffer);
        return 0;
    }
    if (std::strcmp(argv[2], "alloc-sweep") == 0) {
        if (argc < 5 || argc > 7) return 2;
        const long first = argc > 5 ? std::atol(argv[5]) : 1;
        const long last = argc > 6 ? std::atol(argv[6]) : 20000;
        return AllocationSweep(library, argv[3], argv[4], first, last);
    }
    if (argc != 3) return 2;
    using TTestUpdateServer = bool (*)();
    const auto test = reinterpret_cast<TTestUpdateServer>(::dlsym(library, "TestUpdateServer"));
    if (test == nullptr) return 3;

    const auto start = std::chrono::steady_clock::now();
    const bool result = test();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("result=%d call_ms=%lld threads_before=%d threads_after=%d\n", result ? 1 : 0,
                static_cast<long long>(ms), threadsBefore, ThreadCount());
    std::fflush(stdout);

    const char* scenario = argv[2];
    if (std::strcmp(scenario, "unload-and-live") == 0) {
        if (::dlclose(library) != 0) return 3;
        std::this_thread::sleep_for(std::chrono::seconds(5));
    } else if (std::strcmp(scenario, "unload-and-exit") == 0) {
        if (::dlclose(library) != 0) return 3;
    } else if (std::strcmp(scenario, "exit-loaded") != 0) {
        return 2;
    }
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}
