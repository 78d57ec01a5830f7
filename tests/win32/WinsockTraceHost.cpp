// A host for the Winsock trace of upcheck.dll (tests/win32/winsock-trace.sh):
// it loads the DLL, makes one diagnostic test call, and unloads it (or, with
// "exit-loaded", ends with the DLL still loaded, so that the system detaches
// it at the process's end). The host itself makes no Winsock call, so every
// ws2_32 call in the trace is the DLL's.
//
// The configuration has two servers on a closed port of 127.0.0.1, one as
// an IP literal and one as "localhost" (resolved from the hosts file, on a
// lookup thread of the DLL): the call connects to both, so it must make
// Winsock calls, and the report's causes show that those calls worked (a
// refused connection, not a socket layer that was never started). TIMEOUT is
// the limit of each request phase in milliseconds (and the waiter's in
// seconds): 3000, so that a loaded machine's lookup of "localhost" is not cut
// short, while a refused connection still ends the call at once.
//
// The test call is marked in the trace with OutputDebugStringA (the
// "debugstr" channel). Prints PASS and exits 0 when the call gave the
// expected report.
//
// With "unload-held" the DLL is the test build upcheck_probehold.dll, whose
// hook holds each probe's request (with its own use of Winsock) for 2.5 s:
// the waiter gives up after 1 s, the host unloads the DLL while the worker
// still holds on, and the worker's end releases Winsock after the unload.
// The DLL pinned itself at its first call: it stays mapped after the host's
// FreeLibrary (in every scenario), and its detach runs at the end of the
// process. The host waits until the held worker has released Winsock (the
// test hook counts the requests still held).
//
// Usage: upcheck_winsock_trace_host <DLL> <folder of FrameKit.dll> unload|exit-loaded|unload-held
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "HostChecks.h"

namespace fs = std::filesystem;

namespace {

using upcheck::test::Check;
using upcheck::test::Verdict;
using upcheck::test::WriteText;

using TTestUpdateServerReport = bool(__stdcall*)(char*, size_t, size_t*, int*);
using THoldProbes = void(__stdcall*)(unsigned);
using THeldProbes = unsigned(__stdcall*)();

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::printf("usage: %s <DLL> <FrameKit folder> unload|exit-loaded|unload-held\n", argv[0]);
        return 2;
    }
    const std::string scenario = argv[3];
    const bool held = scenario == "unload-held";
    if (scenario != "unload" && scenario != "exit-loaded" && !held) {
        std::printf("unknown scenario %s\n", scenario.c_str());
        return 2;
    }

    std::random_device random;
    const fs::path root = fs::temp_directory_path() / ("upcheck-winsock-trace-" + std::to_string(random()));
    fs::create_directories(root);
    // Held: one server, so that the give-up comes once, after 1 s.
    WriteText(root / "MainCommunication.ncc",
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>") +
                  (held ? "<TIMEOUT>1</TIMEOUT><SERVERS>"
                          "<S><SERVERIP>127.0.0.1</SERVERIP><PORT>9</PORT></S>"
                        : "<TIMEOUT>3000</TIMEOUT><SERVERS>"
                          "<S><SERVERIP>127.0.0.1</SERVERIP><PORT>9</PORT></S>"
                          "<S><SERVERIP>localhost</SERVERIP><PORT>9</PORT></S>") +
                  "</SERVERS></C></COMMUNICATIONS></ROOT>");
    const fs::path ini = root / "framekit.ini";
    WriteText(ini, "[FrameKit]\r\nAppPath=" + root.string() + "\\\r\n[NetWork]\r\nProxyEnable=0\r\n");
    ::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", ini.string().c_str());
    Check(::LoadLibraryA((std::string(argv[2]) + "\\FrameKit.dll").c_str()) != nullptr,
          "the host loads its FrameKit.dll");

    ::OutputDebugStringA("upcheck-trace: load");
    HMODULE dll = ::LoadLibraryA(argv[1]);
    Check(dll != nullptr, "the DLL loads");
    if (dll == nullptr) return 1;
    const auto report = reinterpret_cast<TTestUpdateServerReport>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "TestUpdateServerReport")));
    Check(report != nullptr, "the diagnostic entry is exported");
    if (report == nullptr) return 1;
    THeldProbes heldProbes = nullptr;
    if (held) {
        const auto hold = reinterpret_cast<THoldProbes>(reinterpret_cast<void*>(::GetProcAddress(dll, "UpcheckTestHoldProbes")));
        heldProbes = reinterpret_cast<THeldProbes>(reinterpret_cast<void*>(::GetProcAddress(dll, "UpcheckTestHeldProbes")));
        Check(hold != nullptr && heldProbes != nullptr, "the test hooks are exported");
        if (hold == nullptr || heldProbes == nullptr) return 1;
        hold(2500);
    }

    std::vector<char> buffer(64 * 1024);
    size_t required = 0;
    int status = -1;
    ::OutputDebugStringA("upcheck-trace: call begins");
    const bool reachable = report(buffer.data(), buffer.size(), &required, &status);
    ::OutputDebugStringA("upcheck-trace: call ends");
    const std::string json = status == 0 ? std::string(buffer.data()) : std::string();
    std::printf("report: %s\n", json.c_str());
    Check(status == 0, "the report fits");
    Check(!reachable, "a closed port is not reachable");
    if (held) {
        Check(Count(json, "\"cause\":\"cancelled\"") >= 1, "the waiter gave the held worker up");
    } else {
        // The report's keys are sorted: a probe's addresses, which end with
        // the name's entry, then its login fields (null for a direct probe)
        // come right before its cause (the IP literal's in the server's
        // entry and the final probe's).
        Check(Count(json, "\"name\":\"127.0.0.1\",\"not_listed\":0,\"of\":\"server\"}],\"auth_offered\":null,\"auth_skipped\":null,\"auth_used\":null,"
                          "\"cause\":\"connect_refused\"") == 2,
              "the IP literal was refused, through a working socket layer");
        Check(Count(json, "\"name\":\"localhost\",\"not_listed\":0,\"of\":\"server\"}],\"auth_offered\":null,\"auth_skipped\":null,\"auth_used\":null,"
                          "\"cause\":\"connect_refused\"") == 1,
              "the looked-up name was refused, through a working socket layer");
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    if (scenario != "exit-loaded") {
        const std::string dllName = fs::path(argv[1]).filename().string();
        ::OutputDebugStringA("upcheck-trace: unload");
        Check(::FreeLibrary(dll) != FALSE, "the host unloads the DLL");
        const bool mapped = ::GetModuleHandleA(dllName.c_str()) != nullptr;
        Check(mapped, "the DLL stays mapped (pinned at its first call)");
        if (held && mapped) {
            Check(heldProbes() == 1, "the worker given up on still holds on after the unload");
            for (int i = 0; i < 100 && heldProbes() != 0; ++i) ::Sleep(100);
            Check(heldProbes() == 0, "the held worker has released Winsock");
        }
        ::OutputDebugStringA("upcheck-trace: unloaded");
    }
    return Verdict();
}
