/*
 * Reads whole regular files through one routine that opens the file, checks it, fills the caller's
 * buffer and notes why it failed; the public overloads only adapt the buffer or the failure
 * report. The size is taken from fstat before the buffer is asked for, and a further read at the
 * end detects growth. A failed call reports size 0, so partial bytes do not pass for content.
 */
#include "platform/f_FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/f_FileSystem_posix.h"

namespace upcheck {

namespace {

using TKind = TFileReadFailure::TKind;

bool ReadWholeFileOrSay(const std::string& path, std::size_t maxBytes, const std::function<char*(std::size_t)>& room,
                        std::size_t& size, TFileReadFailure& failure) {
    size = 0;
    failure = TFileReadFailure{};
    const auto fail = [&](TKind kind, int error) {
        failure.Kind = kind;
        failure.Error = error;
        return false;
    };
    // O_NONBLOCK: a FIFO or device at the path must not block the caller; only
    // a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        return fail(error == ENOENT || error == ENOTDIR ? TKind::Missing : TKind::SystemError, error);
    }
    // Closed on every way out, also when `room` raises (no memory).
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};
    bool ok = false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail(TKind::SystemError, errno);
    } else if (!S_ISREG(st.st_mode) || st.st_size < 0) {
        fail(TKind::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0);
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        fail(TKind::TooLarge, 0);
    } else {
        // The cast loses nothing: a size above maxBytes, itself a size_t, was turned away before.
        const auto expected = static_cast<std::size_t>(st.st_size);
        char* buffer = expected > 0 ? room(expected) : nullptr;
        ok = expected == 0 || buffer != nullptr;
        if (!ok) fail(TKind::SystemError, ENOMEM);
        // read may give less than asked: 10 bytes may come as 6 and then 4, each piece placed
        // behind the last. An early end of file leaves the loop with ok still true, so a file that
        // shrank succeeds with the smaller size.
        while (ok && size < expected) {
            const ssize_t n = ::read(fd, buffer + size, expected - size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = fail(TKind::SystemError, errno);
            if (n <= 0) break;
            size += static_cast<std::size_t>(n);
        }
        // The file grew while it was read: what was read is no whole file.
        char extra;
        ssize_t n;
        // Only end of file keeps ok true here; an interrupted read is tried again.
        while (ok && (n = ::read(fd, &extra, 1)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            ok = n < 0 ? fail(TKind::SystemError, errno) : fail(TKind::Grew, 0);
        }
    }
    if (!ok) size = 0;
    return ok;
}

}  // namespace

bool FileExists(const std::string& path) {
    // stat follows symbolic links; a FIFO or device counts as existing here, though ReadWholeFile
    // refuses it.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ReadWholeFile(const std::string& path, std::size_t maxBytes, const std::function<char*(std::size_t)>& room,
                   std::size_t& size, bool* tooLarge) {
    TFileReadFailure failure;
    const bool ok = ReadWholeFileOrSay(path, maxBytes, room, size, failure);
    if (tooLarge) *tooLarge = failure.Kind == TKind::TooLarge;
    return ok;
}

bool ReadWholeFile(const std::string& path, std::size_t maxBytes, const std::function<char*(std::size_t)>& room,
                   std::size_t& size, TFileReadFailure& failure) {
    return ReadWholeFileOrSay(path, maxBytes, room, size, failure);
}

bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, TFileReadFailure& failure) {
    out.clear();
    std::size_t size = 0;
    const bool ok = ReadWholeFileOrSay(
        path, maxBytes,
        [&](std::size_t bytes) {
            out.resize(bytes);
            return out.data();
        },
        size, failure);
    // Cuts the text to what was read: 100 bytes expected but 80 read leaves 80, and a failure
    // leaves it empty.
    out.resize(ok ? size : 0);
    return ok;
}

bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, bool* tooLarge) {
    TFileReadFailure failure;
    const bool ok = ReadWholeFile(path, out, maxBytes, failure);
    if (tooLarge) *tooLarge = failure.Kind == TKind::TooLarge;
    return ok;
}

}  // namespace upcheck
