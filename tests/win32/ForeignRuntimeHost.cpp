// A host that has another MinGW runtime loaded when it loads upcheck.dll, as
// a suite does once any of its libraries was built with the shared runtime:
// with "preload" it loads Debian's i686-w64-mingw32 libgcc_s_dw2-1.dll (the
// shared DWARF unwinder) and libwinpthread-1.dll, which lie beside this
// program, before upcheck.dll; with "no-preload" it loads neither. Then one
// test call of one case, whose answer needs exceptions thrown and caught
// inside the DLL:
//   refused        the one server is a port of 127.0.0.1 where nothing
//                  listens: TestUpdateServer gives false, the report's cause
//                  is connect_refused;
//   framekit-null  every FrameKit.dll function returns NULL: false, and the
//                  report's error says that the user's settings could not
//                  be read;
//   reachable      the fixture's nginx origin: true.
// A DLL whose exceptions find no unwind tables ends the process in
// std::terminate (exit code 3) at the first throw instead. Prints PASS and
// exits 0 when every check holds.
//
// Usage: upcheck_foreign_runtime_host <upcheck.dll> <folder of FrameKit.dll> preload|no-preload <case>
// (the fixture's ports from the file that UPCHECK_PEERS_FILE names)
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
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

constexpr const char* kRuntimeDlls[] = {"libwinpthread-1.dll", "libgcc_s_dw2-1.dll"};

// The other runtime from this program's folder, by full name.
bool LoadBesideProgram(const char* name) {
    char program[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const fs::path path = fs::path(std::string(program, length)).parent_path() / name;
    return ::LoadLibraryA(path.string().c_str()) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::printf("usage: %s <upcheck.dll> <FrameKit folder> preload|no-preload refused|framekit-null|reachable\n",
                    argv[0]);
        return 2;
    }
    const std::string mode = argv[3];
    const std::string scenario = argv[4];
    if ((mode != "preload" && mode != "no-preload") ||
        (scenario != "refused" && scenario != "framekit-null" && scenario != "reachable")) {
        std::printf("unknown mode or case\n");
        return 2;
    }
    const int port = FixturePort(scenario == "reachable" ? "Origin" : "stopped");
    Check(port != 0, "the peers fixture gives the port");
    if (port == 0) return Verdict();

    std::random_device random;
    const fs::path root = fs::temp_directory_path() / ("upcheck-foreign-runtime-" + std::to_string(random()));
    fs::create_directories(root);
    WriteText(root / "MainCommunication.ncc",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>"
              "<TIMEOUT>3000</TIMEOUT><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>" +
                  std::to_string(port) + "</PORT></S></SERVERS></C></COMMUNICATIONS></ROOT>");
    const fs::path ini = root / "framekit.ini";
    WriteText(ini, "[FrameKit]\r\nAppPath=" + root.string() + "\\\r\n" +
                       (scenario == "framekit-null" ? "NullResults=1\r\n" : "") + "[NetWork]\r\nProxyEnable=0\r\n");
    ::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", ini.string().c_str());
    Check(::LoadLibraryA((std::string(argv[2]) + "\\FrameKit.dll").c_str()) != nullptr,
          "the host loads its FrameKit.dll");

    if (mode == "preload") {
        for (const char* name : kRuntimeDlls) Check(LoadBesideProgram(name), std::string("the host loads ") + name);
    }
    const bool runtimeLoaded = ::GetModuleHandleA("libgcc_s_dw2-1.dll") != nullptr;
    Check(runtimeLoaded == (mode == "preload"),
          mode == "preload" ? "the shared unwinder is loaded" : "no shared unwinder is loaded");

    HMODULE dll = ::LoadLibraryA(argv[1]);
    Check(dll != nullptr, "the DLL loads");
    if (dll == nullptr) return Verdict();
    const auto test = reinterpret_cast<TTestUpdateServer>(reinterpret_cast<void*>(::GetProcAddress(dll, "TestUpdateServer")));
    const auto report = reinterpret_cast<TTestUpdateServerReport>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "TestUpdateServerReport")));
    Check(test != nullptr && report != nullptr, "both entries are exported");
    if (test == nullptr || report == nullptr) return Verdict();

    const bool expected = scenario == "reachable";
    std::fflush(stdout);  // what was checked so far survives an abort
    Check(test() == expected, std::string("TestUpdateServer gives ") + (expected ? "true" : "false"));
    std::vector<char> buffer(64 * 1024);
    size_t required = 0;
    int status = -1;
    const bool reachable = report(buffer.data(), buffer.size(), &required, &status);
    const std::string json = status == 0 ? std::string(buffer.data()) : std::string();
    std::printf("report: %s\n", json.c_str());
    Check(status == 0 && reachable == expected, "TestUpdateServerReport gives the same answer and a report");
    const std::string mark = scenario == "refused"         ? "\"cause\":\"connect_refused\""
                             : scenario == "framekit-null" ? "\"error\":\"the user's proxy settings could not be read\""
                                                           : "\"reachable\":true";
    Check(json.find(mark) != std::string::npos, "the report says " + mark);

    Check(::FreeLibrary(dll) != FALSE, "the host unloads the DLL");
    std::error_code ec;
    fs::remove_all(root, ec);
    return Verdict();
}
