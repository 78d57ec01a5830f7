// A host that calls upcheck.dll's TestUpdateServer many times and watches the
// DLL's own threads: the threads of the process (Toolhelp32) whose start
// address lies inside upcheck.dll, each known by its id and creation time,
// so that a thread that ended and a new one given the same id are told
// apart. The one server is the peers fixture's nginx origin, so every call
// answers true after a whole exchange; on Windows every probe runs on a
// library thread while the calling thread waits. In "reuse" and "idle" the
// DLL is first loaded and freed without a call, which unloads it (no thread
// started, none parked), and loaded again. Scenarios:
//   reuse: 200 calls one after another, each followed by a look at the
//     DLL's threads: after every call one to four of them are there, and all
//     200 calls together have seen at most four (the probes ran on parked
//     threads, not on a thread each); then eight threads make 20 calls each
//     at once, and once they have returned the DLL's threads come down to at
//     most four (the pool's bound); then FreeLibrary, and the DLL stays
//     mapped (pinned at its first call) with its parked threads, and a call
//     through a fresh LoadLibrary runs on one of them.
//   idle: one call leaves a parked thread, which ends on its own within a
//     minute (its idle time is 10 s); the DLL is still mapped, and a later
//     call answers and parks a thread again.
//   exit: 20 runs of this program as a child ("exit-child <run>"): each
//     makes a few calls (threads parked), then either starts two threads
//     that call without end (even runs) or frees the DLL (odd runs), and
//     returns from main after 0 to 38 ms, so that the process ends with
//     threads parked and probes running; each child must end by itself
//     within 30 s with exit code 0 (a crash or a detach that waits for a
//     stopped thread would show as another code or as a hang).
//   unpinned: the same threads in upcheck_unpinned_threads.dll, which never
//     pins itself (UnpinnedThreads.cpp: a pin that failed): after one body
//     the host's FreeLibrary leaves the DLL mapped while its parked thread
//     holds its own reference, and once that thread has run out its idle
//     time the DLL is unloaded (by the thread's FreeLibraryAndExitThread)
//     and the thread is gone; loaded again, it parks a new thread, and the
//     host returns from main with it parked.
// Prints PASS and exits 0 when every check holds.
//
// Usage: upcheck_parking_host <upcheck.dll> <folder of FrameKit.dll> reuse|idle|exit
//        upcheck_parking_host <upcheck_unpinned_threads.dll> - unpinned
// (the origin's port from the file that UPCHECK_PEERS_FILE names)
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostChecks.h"

namespace fs = std::filesystem;

namespace {

using upcheck::test::Check;
using upcheck::test::FixturePort;
using upcheck::test::Verdict;
using upcheck::test::WriteText;

using TTestUpdateServer = bool(__stdcall*)();
using TTestUpdateServerReport = bool(__stdcall*)(char*, size_t, size_t*, int*);
using TNtQueryInformationThread = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kThreadQuerySetWin32StartAddress = 9;

// A thread as seen once: its id, and its creation time (ids are reused).
using TThreadKey = std::pair<DWORD, std::uint64_t>;

// The threads of this process whose start address lies in [base, base + size).
std::set<TThreadKey> ThreadsStartedIn(HMODULE module) {
    std::set<TThreadKey> found;
    MODULEINFO info{};
    if (!::GetModuleInformation(::GetCurrentProcess(), module, &info, sizeof info)) return found;
    const auto base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    const auto query = reinterpret_cast<TNtQueryInformationThread>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    if (query == nullptr) return found;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
        const HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;  // ended since the snapshot
        void* start = nullptr;
        FILETIME created{}, exited{}, kernel{}, user{};
        if (query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) == 0 &&
            ::GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
            const auto at = reinterpret_cast<std::uintptr_t>(start);
            DWORD code = 0;
            if (at >= base && at - base < info.SizeOfImage && ::GetExitCodeThread(thread, &code) &&
                code == STILL_ACTIVE) {
                found.insert({entry.th32ThreadID,
                              (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime});
            }
        }
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return found;
}

// Polls until `done` holds or `ms` have passed; true when it holds.
template <class TDone>
bool WaitUntil(TDone done, int ms) {
    for (int waited = 0; !done(); waited += 20) {
        if (waited >= ms) return false;
        ::Sleep(20);
    }
    return true;
}

TTestUpdateServer EntryOf(HMODULE dll) {
    return reinterpret_cast<TTestUpdateServer>(reinterpret_cast<void*>(::GetProcAddress(dll, "TestUpdateServer")));
}

// The settings of one server, the origin, in a folder of their own. TIMEOUT
// is the limit of each request phase in milliseconds (and the waiter's in
// seconds): 3000, so that calls made at once on a loaded machine are not cut
// short.
fs::path WriteSettings(int port) {
    std::random_device random;
    const fs::path root = fs::temp_directory_path() / ("upcheck-parking-host-" + std::to_string(random()));
    fs::create_directories(root);
    WriteText(root / "MainCommunication.ncc",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>"
              "<TIMEOUT>3000</TIMEOUT><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>" +
                  std::to_string(port) + "</PORT></S></SERVERS></C></COMMUNICATIONS></ROOT>");
    const fs::path ini = root / "framekit.ini";
    WriteText(ini, "[FrameKit]\r\nAppPath=" + root.string() + "\\\r\n[NetWork]\r\nProxyEnable=0\r\n");
    ::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", ini.string().c_str());
    return root;
}

void Reuse(const char* dllPath, HMODULE dll, TTestUpdateServer test) {
    Check(ThreadsStartedIn(dll).empty(), "no thread of the DLL before the first call");
    constexpr int kCalls = 200;
    int answered = 0, withParked = 0;
    std::size_t most = 0;
    std::set<TThreadKey> seen;
    for (int i = 0; i < kCalls; ++i) {
        if (test()) ++answered;
        const std::set<TThreadKey> now = ThreadsStartedIn(dll);
        if (!now.empty()) ++withParked;
        most = std::max(most, now.size());
        seen.insert(now.begin(), now.end());
    }
    std::printf("[figures] %d of %d calls answered; after %d of them a thread of the DLL was parked; at most %zu at "
                "once; %zu distinct threads seen over all calls\n",
                answered, kCalls, withParked, most, seen.size());
    Check(answered == kCalls, "every call answers true (the origin)");
    Check(withParked == kCalls && most <= 4, "after every call one to four threads of the DLL are parked");
    Check(!seen.empty() && seen.size() <= 4, "the calls one after another ran on at most four threads, reused");

    // The calls at once ask for the report, which a call that fails prints.
    const auto report = reinterpret_cast<TTestUpdateServerReport>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "TestUpdateServerReport")));
    Check(report != nullptr, "the DLL exports TestUpdateServerReport");
    if (report == nullptr) return;
    constexpr int kCallers = 8, kEach = 20;
    std::atomic<int> concurrentAnswers{0};
    std::atomic<bool> failureShown{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            std::vector<char> text(64 * 1024);
            for (int i = 0; i < kEach; ++i) {
                int status = -1;
                if (report(text.data(), text.size(), nullptr, &status)) {
                    concurrentAnswers.fetch_add(1);
                } else if (!failureShown.exchange(true)) {
                    std::printf("a call made at once failed (status %d): %s\n", status, text.data());
                }
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    std::size_t left = 0;
    WaitUntil([&] { return (left = ThreadsStartedIn(dll).size()) <= 4; }, 10'000);
    std::printf("[figures] %d of %d calls of %d threads at once answered; %zu threads of the DLL left after them\n",
                concurrentAnswers.load(), kCallers * kEach, kCallers, left);
    Check(concurrentAnswers.load() == kCallers * kEach, "every call made at once answers true");
    Check(left >= 1 && left <= 4, "after calls at once, one to four threads of the DLL stay parked");

    const std::set<TThreadKey> parked = ThreadsStartedIn(dll);
    Check(::FreeLibrary(dll) != FALSE, "the host frees the DLL");
    const HMODULE still = ::GetModuleHandleA(fs::path(dllPath).filename().string().c_str());
    Check(still == dll, "the DLL stays mapped after FreeLibrary (pinned at its first call)");
    if (still != dll) return;
    HMODULE again = ::LoadLibraryA(dllPath);
    Check(again == dll, "a new LoadLibrary finds the DLL where it was");
    if (again != dll) return;
    Check(test(), "a call after FreeLibrary and LoadLibrary answers true");
    const std::set<TThreadKey> after = ThreadsStartedIn(dll);
    bool reused = !after.empty();
    for (const TThreadKey& key : after) reused = reused && parked.count(key) == 1;
    Check(reused, "that call ran on a thread parked before the FreeLibrary");
}

void Idle(const char* dllPath, HMODULE dll, TTestUpdateServer test) {
    Check(test(), "a call answers true");
    Check(!ThreadsStartedIn(dll).empty(), "a thread of the DLL is parked after the call");
    const bool ended = WaitUntil([&] { return ThreadsStartedIn(dll).empty(); }, 60'000);
    Check(ended, "the parked thread ends on its own after its idle time");
    Check(::GetModuleHandleA(fs::path(dllPath).filename().string().c_str()) == dll, "the DLL is still mapped");
    Check(test(), "a later call answers true");
    Check(!ThreadsStartedIn(dll).empty(), "and parks a thread again");
}

// A child of the exit scenario: threads of the DLL parked, and on even runs
// two threads in calls, on odd ones the DLL freed by the host, at the moment
// main returns. Exit code 0, or 3 when the DLL cannot be called, 4 when no
// thread of the DLL is parked after the first calls.
int ExitChild(HMODULE dll, TTestUpdateServer test, int run) {
    for (int i = 0; i < 3; ++i) test();
    if (ThreadsStartedIn(dll).empty()) return 4;
    if (run % 2 == 1) {
        ::FreeLibrary(dll);
    } else {
        static std::atomic<int> calling{0};
        for (int c = 0; c < 2; ++c) {
            std::thread([test] {
                for (;;) {
                    calling.fetch_add(1);
                    test();
                }
            }).detach();
        }
        WaitUntil([] { return calling.load() >= 2; }, 10'000);
    }
    ::Sleep(static_cast<DWORD>(run * 2));
    return 0;
}

void ExitRuns(const char* self, const char* dllPath, const char* frameKitFolder) {
    constexpr int kRuns = 20;
    int clean = 0;
    for (int run = 0; run < kRuns; ++run) {
        const int delayMs = run * 2;
        std::string line = std::string("\"") + self + "\" \"" + dllPath + "\" \"" + frameKitFolder + "\" exit-child " +
                           std::to_string(run);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
            Check(false, "the child starts (run " + std::to_string(run) + ")");
            continue;
        }
        const bool ended = ::WaitForSingleObject(process.hProcess, 30'000) == WAIT_OBJECT_0;
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        if (!ended) ::TerminateProcess(process.hProcess, 99);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        if (ended && code == 0) {
            ++clean;
        } else {
            std::printf("run %d (%s, return from main after %d ms): %s, exit code 0x%lx\n", run,
                        run % 2 == 1 ? "the DLL freed" : "two threads in calls", delayMs,
                        ended ? "ended" : "still running after 30 s", static_cast<unsigned long>(code));
            if (!ended) break;  // one hang is enough: the rest would outlast the test's limit
        }
    }
    std::printf("[figures] %d of %d children that returned from main with threads of the DLL parked (and calls "
                "running, or the DLL freed) ended cleanly\n",
                clean, kRuns);
    Check(clean == kRuns, "every child ends by itself with exit code 0");
}

using TRunBody = DWORD(__stdcall*)();

bool ThreadAlive(DWORD id) {
    const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (thread == nullptr) return false;
    DWORD code = 0;
    const bool alive = ::GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
    ::CloseHandle(thread);
    return alive;
}

void Unpinned(const char* dllPath) {
    const std::string name = fs::path(dllPath).filename().string();
    HMODULE dll = ::LoadLibraryA(dllPath);
    Check(dll != nullptr, "the unpinned DLL loads");
    if (dll == nullptr) return;
    Check(::FreeLibrary(dll) != FALSE && ::GetModuleHandleA(name.c_str()) == nullptr,
          "freed before any body, the DLL is unloaded at once");
    dll = ::LoadLibraryA(dllPath);
    const auto run = reinterpret_cast<TRunBody>(reinterpret_cast<void*>(::GetProcAddress(dll, "UpcheckTestRunBody")));
    Check(run != nullptr, "the DLL loads again and exports its body starter");
    if (run == nullptr) return;
    const DWORD runner = run();
    Check(runner != 0 && runner != ::GetCurrentThreadId(), "a body runs on a library thread");
    Check(ThreadsStartedIn(dll).size() == 1, "the thread is parked after the body");
    Check(::FreeLibrary(dll) != FALSE, "the host frees the DLL");
    Check(::GetModuleHandleA(name.c_str()) == dll, "the DLL stays mapped while its parked thread holds its reference");
    const bool unloaded = WaitUntil([&] { return ::GetModuleHandleA(name.c_str()) == nullptr; }, 60'000);
    Check(unloaded, "the DLL is unloaded once the parked thread has run out its idle time");
    Check(WaitUntil([&] { return !ThreadAlive(runner); }, 10'000), "and that thread has ended");
    dll = ::LoadLibraryA(dllPath);
    const auto again = reinterpret_cast<TRunBody>(reinterpret_cast<void*>(::GetProcAddress(dll, "UpcheckTestRunBody")));
    Check(again != nullptr && again() != 0, "loaded again, the DLL runs a body");
    Check(ThreadsStartedIn(dll).size() == 1, "and parks its thread, with which the host now ends");
}

}  // namespace

int main(int argc, char** argv) {
    const bool child = argc == 5 && std::string(argv[3]) == "exit-child";
    if (argc != 4 && !child) {
        std::printf("usage: %s <upcheck.dll> <FrameKit folder> reuse|idle|exit\n"
                    "       %s <upcheck_unpinned_threads.dll> - unpinned\n",
                    argv[0], argv[0]);
        return 2;
    }
    const char* dllPath = argv[1];
    const std::string scenario = argv[3];
    if (scenario == "unpinned") {
        Unpinned(dllPath);
        return Verdict();
    }
    if (child) {
        // The settings are the parent's (UPCHECK_FRAMEKIT_INI is inherited).
        HMODULE dll = ::LoadLibraryA((std::string(argv[2]) + "\\FrameKit.dll").c_str()) != nullptr
                          ? ::LoadLibraryA(dllPath)
                          : nullptr;
        const TTestUpdateServer test = dll != nullptr ? EntryOf(dll) : nullptr;
        return test != nullptr ? ExitChild(dll, test, std::atoi(argv[4])) : 3;
    }
    const int port = FixturePort("Origin");
    Check(port != 0, "the peers fixture gives the origin's port");
    if (port == 0) return Verdict();
    const fs::path root = WriteSettings(port);
    if (scenario == "exit") {
        ExitRuns(argv[0], argv[1], argv[2]);
    } else {
        Check(::LoadLibraryA((std::string(argv[2]) + "\\FrameKit.dll").c_str()) != nullptr,
              "the host loads its FrameKit.dll");
        // Freed before any call, the DLL has started no thread and is unloaded.
        HMODULE dll = ::LoadLibraryA(dllPath);
        Check(dll != nullptr && ::FreeLibrary(dll) != FALSE &&
                  ::GetModuleHandleA(fs::path(dllPath).filename().string().c_str()) == nullptr,
              "loaded and freed before any call, the DLL is unloaded");
        dll = ::LoadLibraryA(dllPath);
        const TTestUpdateServer test = dll != nullptr ? EntryOf(dll) : nullptr;
        Check(test != nullptr, "the DLL loads again and exports TestUpdateServer");
        if (test != nullptr) {
            if (scenario == "reuse") {
                Reuse(dllPath, dll, test);
            } else if (scenario == "idle") {
                Idle(dllPath, dll, test);
            } else {
                Check(false, "known scenario");
            }
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return Verdict();
}
