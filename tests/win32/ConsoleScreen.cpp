// upcheck_console_screen PROGRAM [ARGUMENTS...]
//
// Runs PROGRAM in a console of its own and prints what it wrote there. Under
// ctest a test program has no console (its standard handles are pipes), so
// this one leaves whatever it was given, makes a new console (AllocConsole),
// starts PROGRAM attached to it with the console's handles as its standard
// handles, waits for it (at most 60 s), reads the console's screen buffer
// back with ReadConsoleOutputCharacterW and writes its lines, in UTF-8, to
// the standard output it was started with. The exit status is PROGRAM's
// (99 when it could not be run or did not end in time).
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ChildCommandLine.h"

namespace {

using upcheck::test::Quoted;
using upcheck::test::Utf8;

constexpr SHORT kColumns = 300;
constexpr SHORT kRows = 200;

void Say(HANDLE out, const std::string& text) {
    DWORD written = 0;
    ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main() {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) {
        Say(out, "usage: upcheck_console_screen PROGRAM [ARGUMENTS...]\n");
        return 99;
    }
    std::wstring commandLine;
    for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? L" " : L"") + Quoted(argv[i]);

    ::FreeConsole();
    if (!::AllocConsole()) {
        Say(out, "AllocConsole failed: " + std::to_string(::GetLastError()) + "\n");
        return 99;
    }
    const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    // Wide enough that no line of the report wraps.
    ::SetConsoleScreenBufferSize(screen, COORD{kColumns, kRows});
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(screen, &info)) {
        Say(out, "no console screen buffer: " + std::to_string(::GetLastError()) + "\n");
        return 99;
    }

    // No STARTF_USESTDHANDLES: the program gets the console's handles.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        Say(out, "cannot start the program: " + std::to_string(::GetLastError()) + "\n");
        return 99;
    }
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 99);
        Say(out, "the program did not end within 60 s\n");
        return 99;
    }
    DWORD status = 99;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);

    ::GetConsoleScreenBufferInfo(screen, &info);
    const SHORT width = info.dwSize.X;
    std::string text;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y && row < info.dwSize.Y; ++row) {
        std::wstring line(static_cast<std::size_t>(width), L' ');
        DWORD read = 0;
        if (!::ReadConsoleOutputCharacterW(screen, line.data(), static_cast<DWORD>(width), COORD{0, row}, &read)) {
            Say(out, "ReadConsoleOutputCharacterW failed: " + std::to_string(::GetLastError()) + "\n");
            return 99;
        }
        line.resize(read);
        while (!line.empty() && line.back() == L' ') line.pop_back();
        text += Utf8(line) + "\n";
    }
    Say(out, text);
    return static_cast<int>(status);
}
