// The upcheck command's system layer on Windows (upcheck.exe).
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/f_CommandSystem.h"
#include "diagnose/f_ProxyUrl.h"
#include "platform/f_ProfileFile.h"
#include "platform/f_TextEncoding_win32.h"
#include "report/f_TerminalText.h"

namespace upcheck {

namespace {

// The folder of upcheck.exe, with its closing backslash.
std::wstring ProgramFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return L".\\";
        if (n < buffer.size()) {
            std::wstring path(buffer.data(), n);
            const std::size_t end = path.find_last_of(L"\\/");
            return end == std::wstring::npos ? std::wstring(L".\\") : path.substr(0, end + 1);
        }
        if (buffer.size() >= 32768) return L".\\";
        buffer.resize(buffer.size() * 2);
    }
}

std::string WithBackslash(std::string path) {
    if (path.empty() || (path.back() != '\\' && path.back() != '/')) path.push_back('\\');
    return path;
}

// FrameKit.dll's services as the DLL uses them (host/f_FrameKit_win32.cpp),
// once the command has loaded the library from its own folder.
class TFrameKitHost final : public IHostServices {
public:
    std::string GetAppPath() override { return DefaultHostServices().GetAppPath(); }
    std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) override {
        return DefaultHostServices().GetUserConfigParam(section, key, defaultValue);
    }
    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return DefaultHostServices().GetCol(text, index, separator);
    }
    TSettingsSource SettingsSource() override { return DefaultHostServices().SettingsSource(); }
};

// The folder and user configuration that the command line names, without
// FrameKit.dll. The profile functions of the system read the file: unlike
// the reader of the POSIX build, they strip one pair of quotes around a
// value ("a b" reads as a b).
class TCommandHost final : public IHostServices {
public:
    TCommandHost(std::string appDir, bool appDirGiven, std::string userConfig)
        : FAppDir(WithBackslash(std::move(appDir))), FAppDirGiven(appDirGiven), FUserConfig(std::move(userConfig)) {}
    std::string GetAppPath() override { return FAppDir; }
    std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) override {
        if (FUserConfig.empty()) return defaultValue;
        return ReadProfileString(FUserConfig, section, key, defaultValue);
    }
    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return SplitColumn(text, index, separator);
    }
    TSettingsSource SettingsSource() override {
        TSettingsSource source;
        if (FUserConfig.empty()) {
            source.Kind = TUserSettingsKind::Defaults;
        } else {
            source.Kind = TUserSettingsKind::File;
            source.File = FUserConfig;
            source.FileOrigin = "--user-config";
            source.Found = ::GetFileAttributesA(FUserConfig.c_str()) != INVALID_FILE_ATTRIBUTES;
        }
        source.AppFolder = FAppDirGiven ? TAppFolderOrigin::Given : TAppFolderOrigin::ProgramFolder;
        return source;
    }

private:
    std::string FAppDir;
    bool FAppDirGiven;
    std::string FUserConfig;
};

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// The system's text for error `code`, in the ANSI code page.
std::string SystemError(DWORD code) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n > 0 && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out;
}

bool WriteTo(DWORD which, std::string_view utf8, std::string* error = nullptr) {
    const auto failed = [&](DWORD code) {
        if (error) *error = SystemError(code);
        return false;
    };
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return failed(ERROR_INVALID_HANDLE);
    if (IsConsole(handle)) {
        const std::wstring wide = win32::ToWide(utf8, CP_UTF8);
        for (std::size_t done = 0; done < wide.size();) {
            // Moderate pieces: old consoles refuse very long writes.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            DWORD written = 0;
            if (!::WriteConsoleW(handle, wide.data() + done, piece, &written, nullptr)) return failed(::GetLastError());
            if (written == 0) return failed(ERROR_WRITE_FAULT);
            done += written;
        }
        return true;
    }
    while (!utf8.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(utf8.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(handle, utf8.data(), piece, &written, nullptr)) return failed(::GetLastError());
        if (written == 0) return failed(ERROR_WRITE_FAULT);
        utf8.remove_prefix(written);
    }
    return true;
}

volatile std::sig_atomic_t* gInterruptFlag = nullptr;

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (gInterruptFlag) *gInterruptFlag = 1;
    return TRUE;
}

// Blanks the password of every URL in `text`, a command line as the system
// keeps it: each run of characters between blanks and quotes is looked at
// as one argument. `Char` is char or wchar_t; characters from 0x80 up are
// looked at as a letter, which keeps the positions of the ASCII ones.
template <class Char>
void BlankInCommandLine(Char* text) {
    if (text == nullptr) return;
    std::string ascii;
    for (const Char* c = text; *c != 0; ++c) {
        const auto u = static_cast<std::make_unsigned_t<Char>>(*c);
        ascii.push_back(u < 0x80 ? static_cast<char>(u) : 'x');
    }
    std::size_t from = 0;
    while (from < ascii.size()) {
        const std::size_t begin = ascii.find_first_not_of(" \t\"", from);
        if (begin == std::string::npos) break;
        std::size_t end = ascii.find_first_of(" \t\"", begin);
        if (end == std::string::npos) end = ascii.size();
        for (std::size_t at = begin; at < end;) {
            const auto span = UrlPasswordSpan(std::string_view(ascii).substr(at, end - at));
            if (!span) break;
            std::fill(text + at + span->first, text + at + span->second, static_cast<Char>('*'));
            at += span->second;
        }
        from = end;
    }
}

}  // namespace

bool CommandIsFolder(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CommandIsFile(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string CommandAbsolutePath(const std::string& path) {
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0) return path;
        if (n < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(n + 1);
    }
}

std::unique_ptr<IHostServices> MakeCommandHost(const std::string& appDir, const std::string& userConfig,
                                               std::string& error) {
    const std::wstring folder = ProgramFolder();
    if (!appDir.empty() || !userConfig.empty()) {
        // A relative name would make the profile functions look in the
        // Windows folder.
        return std::make_unique<TCommandHost>(appDir.empty() ? win32::WideToAnsi(folder) : appDir, !appDir.empty(),
                                              userConfig.empty() ? std::string() : CommandAbsolutePath(userConfig));
    }
    // The program's folder, named in full: neither the current folder nor
    // PATH is searched.
    const std::wstring path = folder + L"FrameKit.dll";
    const std::string shown = TerminalText(win32::WideToUtf8(folder));
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "FrameKit.dll not found in the program's folder " + shown +
                " (the suite's folder, where the settings come from); run upcheck.exe from there, or give "
                "--app-dir and --user-config";
        return nullptr;
    }
    if (::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) {
        error = "FrameKit.dll in the program's folder " + shown + " cannot be loaded (error " +
                std::to_string(::GetLastError()) + ")";
        return nullptr;
    }
    // Loaded and kept for the life of the process; the host services find
    // this module (GetModuleHandleEx) rather than searching again.
    return std::make_unique<TFrameKitHost>();
}

TLanguage CommandLanguage() {
    return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE ? TLanguage::Chinese : TLanguage::English;
}

std::vector<std::pair<std::string, std::string>> CommandEnvironmentHelp() {
    // The application folder and the user's settings come from FrameKit.dll
    // (or --app-dir and --user-config), the language from the user's UI
    // language: no variable names them on Windows.
    return {
        {"UPCHECK_PROXY_PASSWORD", "the password of a --proxy URL that names a user and no password"},
        {"http_proxy, all_proxy, ALL_PROXY", "the system's proxy for --diagnose when the user's Internet settings "
                                             "cannot be read: the first that is set"},
        {"no_proxy, NO_PROXY", "the hosts that --diagnose then reaches without the system's proxy"},
    };
}

bool WriteStandardOutput(std::string_view utf8, std::string* error) { return WriteTo(STD_OUTPUT_HANDLE, utf8, error); }

bool WriteStandardError(std::string_view utf8) { return WriteTo(STD_ERROR_HANDLE, utf8); }

bool ProgressLineShown() {
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return false;
    // The erase-line sequence needs the console's terminal processing
    // (Windows 10 and later); without it there is no progress line.
    return ::SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void CatchInterrupt(volatile std::sig_atomic_t& flag) {
    gInterruptFlag = &flag;
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

void BlankPasswordsInCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (char* at = argv[i]; at != nullptr && *at != '\0';) {
            const auto span = UrlPasswordSpan(std::string_view(at));
            if (!span) break;
            std::fill(at + span->first, at + span->second, '*');
            at += span->second;
        }
    }
    // The system's copies, which other processes read (the process list).
    BlankInCommandLine(::GetCommandLineW());
    BlankInCommandLine(::GetCommandLineA());
}

}  // namespace upcheck
