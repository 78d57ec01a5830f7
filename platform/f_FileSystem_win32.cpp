// File access on Windows. Paths are texts in the ANSI code page, as the
// library's texts are.
#include <windows.h>

#include "platform/f_FileSystem.h"

namespace upcheck {

bool FileExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool ReadWholeFile(const std::string& path, std::size_t maxBytes, const std::function<char*(std::size_t)>& room,
                   std::size_t& size, bool* tooLarge) {
    size = 0;
    if (tooLarge) *tooLarge = false;
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    LARGE_INTEGER length{};
    // Only a file on disk is read: a pipe or device at the path must not block the caller.
    const bool disk = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileSizeEx(file, &length) && length.QuadPart >= 0;
    if (disk && static_cast<unsigned long long>(length.QuadPart) > maxBytes) {
        if (tooLarge) *tooLarge = true;
    } else if (disk) {
        const auto expected = static_cast<std::size_t>(length.QuadPart);
        char* buffer = expected > 0 ? room(expected) : nullptr;
        ok = expected == 0 || buffer != nullptr;
        while (ok && size < expected) {
            const std::size_t chunk = expected - size < (1u << 30) ? expected - size : (1u << 30);
            DWORD n = 0;
            if (!::ReadFile(file, buffer + size, static_cast<DWORD>(chunk), &n, nullptr)) ok = false;
            if (n == 0) break;
            size += n;
        }
        // The file grew while it was read: what was read is no whole file.
        char extra;
        DWORD n = 0;
        if (ok && (!::ReadFile(file, &extra, 1, &n, nullptr) || n != 0)) ok = false;
    }
    ::CloseHandle(file);
    if (!ok) size = 0;
    return ok;
}

bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, bool* tooLarge) {
    out.clear();
    std::size_t size = 0;
    const bool ok = ReadWholeFile(
        path, maxBytes,
        [&](std::size_t bytes) {
            out.resize(bytes);
            return out.data();
        },
        size, tooLarge);
    out.resize(ok ? size : 0);
    return ok;
}

}  // namespace upcheck
