// upcheck_process_command_line MILLISECONDS PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM (its standard handles NUL) and reads its command line the
// way a process list does, from the other process's memory (its PEB's
// process parameters), every 50 ms until it is there and differs from the
// one PROGRAM was started with, or MILLISECONDS have passed; then prints the
// last one read, in UTF-8, on standard output and ends PROGRAM. The exit
// status is 0 when the command line could be read, 99 otherwise.
#include <windows.h>
#include <winternl.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "ChildCommandLine.h"

namespace {

using upcheck::test::Quoted;
using upcheck::test::Utf8;

using TNtQueryInformationProcess = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

int Fail(const std::string& why) {
    DWORD written = 0;
    const std::string text = why + " (error " + std::to_string(::GetLastError()) + ")\n";
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return 99;
}

// The command line of `process` as its PEB holds it.
bool ReadCommandLine(HANDLE process, std::wstring& commandLine) {
    const auto query = reinterpret_cast<TNtQueryInformationProcess>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr) return false;
    PROCESS_BASIC_INFORMATION basic{};
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) return false;
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    SIZE_T read = 0;
    if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &read)) return false;
    if (!::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &read)) return false;
    commandLine.assign(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    return ::ReadProcessMemory(process, parameters.CommandLine.Buffer, commandLine.data(),
                               parameters.CommandLine.Length, &read) != 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3) return Fail("usage: upcheck_process_command_line MILLISECONDS PROGRAM [ARGUMENTS...]");
    const DWORD wait = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
    std::wstring commandLine;
    for (int i = 2; i < argc; ++i) commandLine += (i > 2 ? L" " : L"") + Quoted(argv[i]);

    // The program writes to NUL: only the command line comes out here.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    std::wstring buffer = commandLine;  // CreateProcessW may write into its argument
    if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return Fail("cannot start the program");
    }
    const ULONGLONG end = ::GetTickCount64() + wait;
    std::wstring seen;
    bool ok = false;
    do {
        ok = ReadCommandLine(process.hProcess, seen);
        // Early in the program's start its parameters may not be filled in yet.
        const bool filled = !seen.empty() && seen.find(L'\0') == std::wstring::npos;
        if (ok && filled && seen != commandLine) break;
    } while (::WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT && ::GetTickCount64() < end);
    DWORD status = STILL_ACTIVE;
    ::GetExitCodeProcess(process.hProcess, &status);
    if (status != STILL_ACTIVE) {
        Fail("the program ended with status " + std::to_string(status) + " before its command line was read");
    }
    ::TerminateProcess(process.hProcess, 0);
    ::WaitForSingleObject(process.hProcess, 10000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    if (!ok) return Fail("cannot read the program's command line");
    const std::string text = Utf8(seen) + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return 0;
}
