// The report file of --output on Windows: written to a temporary file beside
// the target, flushed, then moved over it (MoveFileEx with
// MOVEFILE_REPLACE_EXISTING), so that a reader sees the old report or the new
// one, when the target is a regular file or nothing. Paths are in the ANSI
// code page, as the command's arguments are.
#include <windows.h>
// windows.h names its ReplaceFileA function ReplaceFile; this unit defines
// the command's own.
#undef ReplaceFile

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

#include "cli/f_OutputFile.h"
#include "report/f_TerminalText.h"

namespace upcheck {

namespace {

// The folder and the name of `path` ("." for a name without a folder).
std::pair<std::string, std::string> Split(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) {
        // "C:name" is relative to the current folder of drive C.
        if (path.size() >= 2 && path[1] == ':') return {path.substr(0, 2), path.substr(2)};
        return {".", path};
    }
    const bool root = slash == 0 || (slash == 2 && path[1] == ':');
    return {path.substr(0, root ? slash + 1 : slash), path.substr(slash + 1)};
}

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

bool IsFolder(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What `path` is when it exists and is not a regular file, in words;
// nullptr for a regular file or nothing.
const char* OddKind(const std::string& path) {
    // The names of devices (NUL, CON, COM1, and "nul.txt" on the systems
    // that map a device name with an extension) and the device namespace:
    // the system's own translation of the path says so.
    std::vector<char> full(MAX_PATH);
    DWORD n = ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.resize(n + 1);
        n = ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n > 0 && n < full.size() && std::string_view(full.data(), n).substr(0, 4) == "\\\\.\\") return "a device";
    // The attributes of the node itself: GetFileAttributes does not follow a
    // reparse point.
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a reparse point (a symbolic link or a junction)";
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
        if (attributes & FILE_ATTRIBUTE_DEVICE) return "a device";
    }
    // What an open handle is: a pipe or a character device may show no
    // attributes of a file.
    const HANDLE node = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (node == INVALID_HANDLE_VALUE) return nullptr;
    const DWORD type = ::GetFileType(node);
    ::CloseHandle(node);
    if (type == FILE_TYPE_CHAR) return "a device";
    if (type == FILE_TYPE_PIPE) return "a pipe";
    return nullptr;
}

std::string Refusal(const std::string& path, const char* kind) {
    std::string text = SystemTerminalText(path) + " is " + kind + ", not a regular file: --output replaces only a regular file";
    if (std::string_view(kind).substr(0, 9) == "a reparse") text += " and does not follow a link (name the file it points to)";
    return text;
}

}  // namespace

std::optional<std::string> OutputPathProblem(const std::string& path) {
    if (path.empty()) return std::string("the output file name is empty");
    const auto [folder, name] = Split(path);
    if (name.empty()) return "the output file " + SystemTerminalText(path) + " names a folder";
    if (!IsFolder(folder)) return "the folder of the output file " + SystemTerminalText(path) + " does not exist";
    if (const char* kind = OddKind(path)) return "the output file " + Refusal(path, kind);
    return std::nullopt;
}

std::string TemporaryTemplate(const std::string& path) {
    const auto [folder, name] = Split(path);
    const bool joined = folder.back() == '\\' || folder.back() == '/' || folder.back() == ':';
    return folder + (joined ? "" : "\\") + "." + name + ".XXXXXX";
}

bool ReplaceFile(const std::string& path, std::string_view content, std::string& error) {
    const std::string pattern = TemporaryTemplate(path);
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = pattern;
        for (std::size_t i = temporary.size() - 6; i < temporary.size(); ++i) {
            temporary[i] = kLetters[random() % (sizeof kLetters - 1)];
        }
        file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot make a temporary file beside " + SystemTerminalText(path) + ": " + SystemError(::GetLastError());
        return false;
    }
    const auto fail = [&](const std::string& step, DWORD code) {
        ::CloseHandle(file);
        ::DeleteFileA(temporary.c_str());
        error = "cannot write " + SystemTerminalText(path) + " (" + step + "): " + SystemError(code);
        return false;
    };
    while (!content.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(file, content.data(), piece, &written, nullptr)) return fail("write", ::GetLastError());
        content.remove_prefix(written);
    }
    if (!::FlushFileBuffers(file)) return fail("flush", ::GetLastError());
    ::CloseHandle(file);
    // The report is a plain file once it has its name.
    ::SetFileAttributesA(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Looked at again at the moment of the move: the node may have changed
    // since the command started, or while the report was written.
    if (const char* kind = OddKind(path)) {
        ::DeleteFileA(temporary.c_str());
        error = "cannot write " + Refusal(path, kind);
        return false;
    }
    if (!::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        ::DeleteFileA(temporary.c_str());
        error = "cannot replace " + SystemTerminalText(path) + ": " + SystemError(code);
        return false;
    }
    return true;
}

}  // namespace upcheck
