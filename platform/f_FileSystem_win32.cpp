// File access on Windows. Paths are texts in the ANSI code page, as the
// library's texts are.
#include <windows.h>

#include "platform/f_FileSystem.h"

namespace upcheck {

bool FileExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, bool* tooLarge) {
    out.clear();
    if (tooLarge) *tooLarge = false;
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    LARGE_INTEGER size{};
    // Only a file on disk is read: a pipe or device at the path must not block the caller.
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileSizeEx(file, &size) || size.QuadPart < 0) {
        ok = false;
    } else if (static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
        ok = false;
        if (tooLarge) *tooLarge = true;
    } else {
        out.reserve(static_cast<std::size_t>(size.QuadPart));
        char buffer[65536];
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
                ok = false;
                break;
            }
            if (n == 0) break;
            if (out.size() + n > maxBytes) {  // the file grew while it was read
                ok = false;
                if (tooLarge) *tooLarge = true;
                break;
            }
            out.append(buffer, n);
        }
    }
    ::CloseHandle(file);
    if (!ok) out.clear();
    return ok;
}

}  // namespace upcheck
