// A host that loads upcheck.dll, makes one test call and unloads it, over and
// over (a suite that loads the DLL only for the check and frees it again).
// The one server is a port of 127.0.0.1 where nothing listens, so every call
// gives false at once. Measured after the first cycle and after the last:
//   - the next free TLS index (TlsAlloc, then TlsFree at once): a cycle that
//     leaves a slot taken moves it up;
//   - the value of a fresh event's handle (CreateEventW, then CloseHandle):
//     the system gives the lowest free handle, so handles left open move it
//     up;
//   - the process's working set and committed bytes (figures only).
// Checked: every cycle loads and answers false; the TLS index grows by at
// most 4 slots and the handle value by at most 4 handles over all cycles;
// after the last FreeLibrary upcheck.dll is still mapped (it pinned itself at
// its first call); and FreeLibrary on FrameKit.dll unloads it after at most
// two calls, the host's reference and the one that the DLL took once, not
// one per cycle. Figures are printed every 100 cycles, so that a run ended
// by an abort shows how far it got. Prints PASS and exits 0 when every check
// holds.
//
// Usage: upcheck_reload_host <upcheck.dll> <folder of FrameKit.dll> <cycles>
// (the refused port from the file that UPCHECK_PEERS_FILE names)
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "HostChecks.h"

namespace fs = std::filesystem;

namespace {

using upcheck::test::Check;
using upcheck::test::FixturePort;
using upcheck::test::Verdict;
using upcheck::test::WriteText;

using TTestUpdateServer = bool(__stdcall*)();

DWORD NextTlsIndex() {
    const DWORD index = ::TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) ::TlsFree(index);
    return index;
}

std::uintptr_t NextHandleValue() {
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event != nullptr) ::CloseHandle(event);
    return reinterpret_cast<std::uintptr_t>(event);
}

// The process's working set and committed bytes, as the system counts them.
std::pair<std::size_t, std::size_t> MemoryBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return {0, 0};
    return {counters.WorkingSetSize, counters.PagefileUsage};
}

// One load, call and free. False when the DLL could not be loaded or called.
bool Cycle(const char* path, bool& answer) {
    HMODULE dll = ::LoadLibraryA(path);
    if (dll == nullptr) return false;
    const auto test = reinterpret_cast<TTestUpdateServer>(reinterpret_cast<void*>(::GetProcAddress(dll, "TestUpdateServer")));
    if (test != nullptr) answer = test();
    const bool freed = ::FreeLibrary(dll) != FALSE;
    return test != nullptr && freed;
}

struct TCycles {
    int Done = 0;   // cycles that loaded, called and freed the DLL
    int Wrong = 0;  // calls that gave true
    DWORD TlsFirst = 0, TlsLast = 0;
    std::uintptr_t HandleFirst = 0, HandleLast = 0;
    std::pair<std::size_t, std::size_t> MemoryFirst, MemoryLast;
};

// The cycles, measured after the first and after the last.
TCycles RunCycles(const char* path, int cycles) {
    TCycles run;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        bool answer = true;
        if (!Cycle(path, answer)) break;
        ++run.Done;
        if (answer) ++run.Wrong;
        run.TlsLast = NextTlsIndex();
        run.HandleLast = NextHandleValue();
        run.MemoryLast = MemoryBytes();
        if (cycle == 1) {
            run.TlsFirst = run.TlsLast;
            run.HandleFirst = run.HandleLast;
            run.MemoryFirst = run.MemoryLast;
        }
        if (cycle == 1 || cycle % 100 == 0 || cycle == cycles) {
            std::printf("[figures] cycle %d: next TLS index %lu, next handle 0x%lx, working set %zu, committed %zu\n",
                        cycle, static_cast<unsigned long>(run.TlsLast), static_cast<unsigned long>(run.HandleLast),
                        run.MemoryLast.first, run.MemoryLast.second);
            std::fflush(stdout);
        }
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::printf("usage: %s <upcheck.dll> <FrameKit folder> <cycles>\n", argv[0]);
        return 2;
    }
    const char* dllPath = argv[1];
    const int cycles = std::atoi(argv[3]);
    const int port = FixturePort("stopped");
    Check(port != 0 && cycles > 1, "the peers fixture gives the refused port, and more than one cycle");
    if (port == 0 || cycles <= 1) return Verdict();

    std::random_device random;
    const fs::path root = fs::temp_directory_path() / ("upcheck-reload-host-" + std::to_string(random()));
    fs::create_directories(root);
    WriteText(root / "MainCommunication.ncc",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>"
              "<TIMEOUT>3000</TIMEOUT><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>" +
                  std::to_string(port) + "</PORT></S></SERVERS></C></COMMUNICATIONS></ROOT>");
    const fs::path ini = root / "framekit.ini";
    WriteText(ini, "[FrameKit]\r\nAppPath=" + root.string() + "\\\r\n[NetWork]\r\nProxyEnable=0\r\n");
    ::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", ini.string().c_str());
    Check(::LoadLibraryA((std::string(argv[2]) + "\\FrameKit.dll").c_str()) != nullptr,
          "the host loads its FrameKit.dll");

    // The cycles run on a thread of their own, which has ended before
    // FrameKit.dll's references are counted: the stand-in's thread_local
    // result keeps its module referenced for as long as a thread that used
    // it lives (the runtime's thread_local destructors do that).
    TCycles run;
    std::thread([&] { run = RunCycles(dllPath, cycles); }).join();
    std::printf("[figures] %d of %d cycles; next TLS index %lu -> %lu, next handle 0x%lx -> 0x%lx\n", run.Done,
                cycles, static_cast<unsigned long>(run.TlsFirst), static_cast<unsigned long>(run.TlsLast),
                static_cast<unsigned long>(run.HandleFirst), static_cast<unsigned long>(run.HandleLast));
    Check(run.Done == cycles, "every cycle loads the DLL and calls it");
    Check(run.Wrong == 0, "every call gives false (the refused port)");
    Check(run.TlsLast != TLS_OUT_OF_INDEXES && run.TlsLast <= run.TlsFirst + 4,
          "the next free TLS index grows by at most 4");
    Check(run.HandleLast != 0 && run.HandleLast <= run.HandleFirst + 4 * 4,
          "the next handle value grows by at most 4 handles");
    Check(::GetModuleHandleA(fs::path(dllPath).filename().string().c_str()) != nullptr,
          "the DLL stays mapped after its last FreeLibrary (pinned at its first call)");

    // FrameKit.dll's references: FreeLibrary until it is gone (nothing calls
    // the DLL any more).
    int frees = 0;
    while (::GetModuleHandleA("FrameKit.dll") != nullptr && frees <= cycles + 1) {
        ::FreeLibrary(::GetModuleHandleA("FrameKit.dll"));
        ++frees;
    }
    std::printf("[figures] FreeLibrary calls that unload FrameKit.dll: %d\n", frees);
    Check(frees <= 2, "FrameKit.dll holds the host's reference and at most one of the DLL's");

    std::error_code ec;
    fs::remove_all(root, ec);
    return Verdict();
}
