// A host that unloads upcheck.dll (FreeLibrary), or ends, while a probe it
// gave up on is still running inside the DLL. The DLL is the test build
// upcheck_probehold.dll, whose hook makes each probe's request sleep 3.5 s
// without heeding the waiter's cancel. TIMEOUT 1: the waiter gives up after
// one second. Checked:
//   - the call returns false, without waiting for the held worker;
//   - unload-and-live: after the host's FreeLibrary the DLL stays mapped (it
//     pinned itself at its first call), the held worker runs to its end in
//     it, and the process lives on to a clean end;
//   - exit-loaded / unload-and-exit: the host returns from main while the
//     worker still sleeps, and the process ends cleanly.
// Prints PASS and exits 0 when every check holds.
//
// Usage: upcheck_lifetime_host <upcheck_probehold.dll> <folder of FrameKit.dll> <scenario>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "HostChecks.h"

namespace fs = std::filesystem;

namespace {

using upcheck::test::Check;
using upcheck::test::Verdict;
using upcheck::test::WriteText;

using TTestUpdateServer = bool(__stdcall*)();
using THoldProbes = void(__stdcall*)(unsigned);
using THeldProbes = unsigned(__stdcall*)();

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::printf("usage: %s <upcheck_probehold.dll> <FrameKit folder> <scenario>\n", argv[0]);
        return 2;
    }
    const std::string dllPath = argv[1];
    const std::string scenario = argv[3];
    const std::string dllName = fs::path(dllPath).filename().string();

    std::random_device random;
    const fs::path root = fs::temp_directory_path() / ("upcheck-lifetime-host-" + std::to_string(random()));
    fs::create_directories(root);
    WriteText(root / "MainCommunication.ncc",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>"
              "<TIMEOUT>1</TIMEOUT><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>9</PORT></S></SERVERS>"
              "</C></COMMUNICATIONS></ROOT>");
    const fs::path ini = root / "framekit.ini";
    WriteText(ini, "[FrameKit]\r\nAppPath=" + root.string() + "\\\r\n[NetWork]\r\nProxyEnable=0\r\n");
    ::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", ini.string().c_str());
    Check(::LoadLibraryA((std::string(argv[2]) + "\\FrameKit.dll").c_str()) != nullptr,
          "the host loads its FrameKit.dll");

    HMODULE dll = ::LoadLibraryA(dllPath.c_str());
    Check(dll != nullptr, "the DLL loads");
    if (dll == nullptr) return 1;
    const auto test = reinterpret_cast<TTestUpdateServer>(reinterpret_cast<void*>(::GetProcAddress(dll, "TestUpdateServer")));
    const auto hold = reinterpret_cast<THoldProbes>(reinterpret_cast<void*>(::GetProcAddress(dll, "UpcheckTestHoldProbes")));
    const auto heldProbes =
        reinterpret_cast<THeldProbes>(reinterpret_cast<void*>(::GetProcAddress(dll, "UpcheckTestHeldProbes")));
    Check(test != nullptr && hold != nullptr && heldProbes != nullptr, "the entry and the test hooks are exported");
    if (test == nullptr || hold == nullptr || heldProbes == nullptr) return 1;
    hold(3500);

    const ULONGLONG start = ::GetTickCount64();
    const bool result = test();
    const ULONGLONG callMs = ::GetTickCount64() - start;
    std::printf("[figures] call time with the worker held: %llu ms\n", callMs);
    Check(!result, "the call gives false");
    Check(callMs < 3000, "the call returns after the give-up, not after the held worker");

    if (scenario == "unload-and-live") {
        Check(::FreeLibrary(dll) != FALSE, "the host unloads the DLL");
        const bool mapped = ::GetModuleHandleA(dllName.c_str()) != nullptr;
        Check(mapped, "the DLL stays mapped (pinned at its first call)");
        if (!mapped) return Verdict();
        Check(heldProbes() == 1, "the worker given up on still holds on after the unload");
        for (int i = 0; i < 100 && heldProbes() != 0; ++i) ::Sleep(100);
        Check(heldProbes() == 0, "the held worker has run to its end inside the DLL");
        Check(::GetModuleHandleA(dllName.c_str()) != nullptr, "the DLL is still mapped after the worker's end");
    } else if (scenario == "unload-and-exit") {
        Check(::FreeLibrary(dll) != FALSE, "the host unloads the DLL");
    } else if (scenario != "exit-loaded") {
        Check(false, "known scenario");
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    return Verdict();
}
