#include "platform/f_FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace upcheck {

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ReadWholeFile(const std::string& path, std::size_t maxBytes, const std::function<char*(std::size_t)>& room,
                   std::size_t& size, bool* tooLarge) {
    size = 0;
    if (tooLarge) *tooLarge = false;
    // O_NONBLOCK: a FIFO or device at the path must not block the caller; only
    // a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Closed on every way out, also when `room` raises (no memory).
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};
    bool ok = false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    if (regular && static_cast<unsigned long long>(st.st_size) > maxBytes) {
        if (tooLarge) *tooLarge = true;
    } else if (regular) {
        const auto expected = static_cast<std::size_t>(st.st_size);
        char* buffer = expected > 0 ? room(expected) : nullptr;
        ok = expected == 0 || buffer != nullptr;
        while (ok && size < expected) {
            const ssize_t n = ::read(fd, buffer + size, expected - size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            size += static_cast<std::size_t>(n);
        }
        // The file grew while it was read: what was read is no whole file.
        char extra;
        ssize_t n;
        while (ok && (n = ::read(fd, &extra, 1)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            ok = false;
        }
    }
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
