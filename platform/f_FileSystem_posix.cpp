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

bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, bool* tooLarge) {
    out.clear();
    if (tooLarge) *tooLarge = false;
    // O_NONBLOCK: a FIFO or device at the path must not block the caller; only
    // a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ok = false;
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ok = false;
        if (tooLarge) *tooLarge = true;
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            if (out.size() + static_cast<std::size_t>(n) > maxBytes) {  // the file grew while it was read
                ok = false;
                if (tooLarge) *tooLarge = true;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!ok) out.clear();
    return ok;
}

}  // namespace upcheck
