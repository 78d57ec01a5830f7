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
#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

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
    if (argc != 3) return 2;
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
