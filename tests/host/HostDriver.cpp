// A host program as the suite is one: it loads libupcheck.so with dlopen,
// calls the library, and does what a host may do meanwhile or next. Used by
// the host lifetime, descriptor and memory tests, and by the settings tests
// (as another user), which read its report.
//
//   upcheck_host_driver LIBRARY unload-and-live   call, dlclose, live on 5 s, return from main
//   upcheck_host_driver LIBRARY exit-loaded       call, return from main at once (library loaded)
//   upcheck_host_driver LIBRARY unload-and-exit   call, dlclose, return from main at once
//     Prints "result=<0|1> call_ms=<n> threads_before=<n> threads_after=<n>"
//     after the call (the process's threads before loading the library and
//     after the call) and "end" before it returns from main.
//
//   upcheck_host_driver LIBRARY calls N
//     N calls of TestUpdateServerReport one after another. Prints
//     "threads_before=<n>", then "call=<i> result=<0|1> threads=<n>" after
//     each call, and "report=<JSON>" of the last one.
//
//   upcheck_host_driver LIBRARY fork-during-call BYTES
//     Calls TestUpdateServer on a thread of its own; once a TCP connection of
//     the process is established and has received at least BYTES bytes, the
//     main thread forks, and the child execs "upcheck_host_driver list-fds"
//     while the call still runs. Prints "start_fd=<n>" for each descriptor
//     the program had before it loaded the library, "library_socket=<link>"
//     ("socket:[inode]") for each socket open when it forks, what the child
//     prints, "child_exit=<n>" and "result=<0|1>".
//   upcheck_host_driver list-fds
//     Prints "child_fd=<n> <link>" for each of its open descriptors (its own
//     listing of /proc/self/fd aside).
//
//   upcheck_host_driver LIBRARY exit-during-call MICROSECONDS
//     Two threads call both entries in turn without end; the main thread
//     calls exit() after MICROSECONDS.
//
//   upcheck_host_driver LIBRARY report
//     Calls TestUpdateServerReport and prints the report on one line; exit
//     status 3 when it did not fit its buffer.
//
//   upcheck_host_driver LIBRARY alloc-sweep test|report once|from [FIRST [LAST]]
//     Run with the allocation-failure shim preloaded (FailAllocShim.c): for N =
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
//
// Exit status 0, 3 when the library cannot be used, 4 when what the scenario
// waits for did not come.
#include <dirent.h>
#include <dlfcn.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using TTestUpdateServer = bool (*)();
using TTestUpdateServerReport = bool (*)(char*, std::size_t, std::size_t*, int*);

using TArm = void (*)(long, int);
using TDisarm = long (*)(long*);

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

// The entries of a /proc/self folder, without "." and "..".
std::vector<std::string> ProcEntries(const char* folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// The threads of this process, from /proc/self/task.
int ThreadCount() { return static_cast<int>(ProcEntries("/proc/self/task").size()); }

// The open descriptors of this process and what each names ("socket:[123]",
// "/dev/null", "pipe:[456]"), without the one that lists them.
std::vector<std::pair<int, std::string>> OpenDescriptors() {
    std::vector<std::pair<int, std::string>> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return open;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char link[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        open.emplace_back(fd, n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string("?"));
    }
    ::closedir(dir);
    return open;
}

// TCP_ESTABLISHED of <netinet/tcp.h>, whose struct tcp_info lacks the byte
// counts of <linux/tcp.h>'s (and the two cannot both be included).
constexpr unsigned kTcpEstablished = 1;

bool IsSocket(const std::string& link) { return link.rfind("socket:", 0) == 0; }

// True once a TCP connection that this process made (a socket not among
// `startFds`) is established and has received at least `bytes` bytes.
bool ConnectionReady(unsigned long long bytes, const std::set<int>& startFds) {
    for (const auto& [fd, link] : OpenDescriptors()) {
        if (!IsSocket(link) || startFds.count(fd) != 0) continue;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) continue;
        if (info.tcpi_state == kTcpEstablished && info.tcpi_bytes_received >= bytes) return true;
    }
    return false;
}

int ListDescriptors() {
    for (const auto& [fd, link] : OpenDescriptors()) std::printf("child_fd=%d %s\n", fd, link.c_str());
    return 0;
}

int ForkDuringCall(const char* self, TTestUpdateServer test, unsigned long long bytes,
                   const std::set<int>& startFds) {
    bool result = false;
    std::thread call([&] { result = test(); });
    // Bounded: the call's own limits end it long before.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false;
    while (!(ready = ConnectionReady(bytes, startFds)) && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ready) {
        for (const auto& [fd, link] : OpenDescriptors()) {
            if (IsSocket(link) && startFds.count(fd) == 0) std::printf("library_socket=%s\n", link.c_str());
        }
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(self, self, "list-fds", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        while (child > 0 && ::waitpid(child, &status, 0) < 0) {
        }
        std::printf("child_exit=%d\n", child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    call.join();
    std::printf("result=%d\n", result ? 1 : 0);
    std::fflush(stdout);
    return ready ? 0 : 4;
}

int Calls(TTestUpdateServerReport report, int count, int threadsBefore) {
    std::printf("threads_before=%d\n", threadsBefore);
    std::vector<char> buffer(1 << 20);
    for (int i = 1; i <= count; ++i) {
        std::size_t required = 0;
        int status = -1;
        bool result = report(buffer.data(), buffer.size(), &required, &status);
        if (status == 1) {  // UPCHECK_REPORT_BUFFER_TOO_SMALL
            buffer.resize(required + 4096);
            result = report(buffer.data(), buffer.size(), &required, &status);
        }
        std::printf("call=%d result=%d threads=%d\n", i, result ? 1 : 0, ThreadCount());
        if (i == count) std::printf("report=%s\n", status == 0 ? buffer.data() : "");
        std::fflush(stdout);
    }
    return 0;
}

[[noreturn]] void ExitDuringCall(TTestUpdateServer test, TTestUpdateServerReport report, long microseconds) {
    for (int t = 0; t < 2; ++t) {
        std::thread([test, report, t] {
            std::vector<char> buffer(64 * 1024);
            for (long i = t;; ++i) {
                if (i % 2 == 0) {
                    test();
                } else {
                    std::size_t required = 0;
                    int status = -1;
                    report(buffer.data(), buffer.size(), &required, &status);
                }
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "list-fds") == 0) return ListDescriptors();
    if (argc < 3) return 2;
    const bool sweep = std::strcmp(argv[2], "alloc-sweep") == 0;
    if (sweep ? (argc < 5 || argc > 7) : (argc != 3 && argc != 4)) return 2;
    const char* scenario = argv[2];
    const char* parameter = argc == 4 ? argv[3] : "";
    std::set<int> startFds;
    for (const auto& [fd, link] : OpenDescriptors()) startFds.insert(fd);
    const int threadsBefore = ThreadCount();
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 3;
    }
    const auto test = reinterpret_cast<TTestUpdateServer>(::dlsym(library, "TestUpdateServer"));
    const auto report = reinterpret_cast<TTestUpdateServerReport>(::dlsym(library, "TestUpdateServerReport"));
    if (test == nullptr || report == nullptr) return 3;

    if (sweep) {
        const long first = argc > 5 ? std::atol(argv[5]) : 1;
        const long last = argc > 6 ? std::atol(argv[6]) : 20000;
        return AllocationSweep(library, argv[3], argv[4], first, last);
    }
    if (std::strcmp(scenario, "report") == 0) {
        static char buffer[64 * 1024];
        std::size_t required = 0;
        int status = -1;
        report(buffer, sizeof buffer, &required, &status);
        if (status != 0) return 3;
        std::printf("%s\n", buffer);
        return 0;
    }
    if (std::strcmp(scenario, "calls") == 0) return Calls(report, std::atoi(parameter), threadsBefore);
    if (std::strcmp(scenario, "exit-during-call") == 0) ExitDuringCall(test, report, std::atol(parameter));
    if (std::strcmp(scenario, "fork-during-call") == 0) {
        for (const int fd : startFds) std::printf("start_fd=%d\n", fd);
        return ForkDuringCall(argv[0], test, std::strtoull(parameter, nullptr, 10), startFds);
    }

    const auto start = std::chrono::steady_clock::now();
    const bool result = test();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("result=%d call_ms=%lld threads_before=%d threads_after=%d\n", result ? 1 : 0,
                static_cast<long long>(ms), threadsBefore, ThreadCount());
    std::fflush(stdout);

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
