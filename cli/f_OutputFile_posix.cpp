#include "cli/f_OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "report/f_TerminalText.h"

namespace upcheck {

namespace {

// The folder and the name of `path` ("." for a name without a folder).
std::pair<std::string, std::string> Split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string SystemError(int code) { return std::strerror(code); }

// What a node that is not a regular file is, in words; nullptr for a
// regular file.
const char* KindWords(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string Refusal(const std::string& path, const char* kind) {
    std::string text = SystemTerminalText(path) + " is " + kind + ", not a regular file: --output replaces only a regular file";
    if (std::strcmp(kind, "a symbolic link") == 0) text += " and does not follow a link (name the file it points to)";
    return text;
}

// Moves the finished temporary file to `path` when `path` is a regular file
// or nothing. The kind is looked at on the node that is actually replaced:
// the new file is exchanged with the old one in one step (RENAME_EXCHANGE),
// and the old one, now under the temporary name, is put back when it is not
// the regular file that it was a moment before (another process replaced
// it meanwhile); where nothing is, RENAME_NOREPLACE takes the name only if
// it is still free. On a file system that has neither, the kind is looked at
// just before a plain rename. False with `error` set; the temporary file is
// gone either way.
bool MoveInPlace(const std::string& temporary, const std::string& path, std::string& error) {
    const auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        error = "cannot replace " + SystemTerminalText(path) + ": " + SystemError(code);
        return false;
    };
    const auto refuse = [&](const char* kind) {
        ::unlink(temporary.c_str());
        error = "cannot write " + Refusal(path, kind);
        return false;
    };
    const auto plainRename = [&] { return ::rename(temporary.c_str(), path.c_str()) == 0 ? true : fail(errno); };
    for (int attempt = 0; attempt < 16; ++attempt) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(errno);
#ifdef RENAME_NOREPLACE
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
            if (errno == EEXIST) continue;  // made meanwhile: look at it
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(errno);
#endif
            return plainRename();
        }
        if (const char* kind = KindWords(st.st_mode)) return refuse(kind);
#ifdef RENAME_EXCHANGE
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;  // removed meanwhile
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(errno);
            return plainRename();
        }
        // The new report is at `path`; the old node has the temporary name.
        struct stat old {};
        if (::lstat(temporary.c_str(), &old) == 0) {
            if (const char* kind = KindWords(old.st_mode)) {
                // Back to its name, over the new report.
                error = "cannot write " + Refusal(path, kind);
                if (::rename(temporary.c_str(), path.c_str()) != 0) {
                    error += " (it was replaced meanwhile, and putting it back from " + SystemTerminalText(temporary) +
                             " failed: " + SystemError(errno) + ")";
                }
                return false;
            }
        }
        ::unlink(temporary.c_str());
        return true;
#else
        return plainRename();
#endif
    }
    ::unlink(temporary.c_str());
    error = "cannot replace " + SystemTerminalText(path) + ": it keeps changing";
    return false;
}

}  // namespace

std::optional<std::string> OutputPathProblem(const std::string& path) {
    if (path.empty()) return std::string("the output file name is empty");
    const auto [folder, name] = Split(path);
    if (name.empty()) return "the output file " + SystemTerminalText(path) + " names a folder";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "the folder of the output file " + SystemTerminalText(path) + " does not exist";
    }
    if (::lstat(path.c_str(), &st) == 0) {
        if (const char* kind = KindWords(st.st_mode)) return "the output file " + Refusal(path, kind);
    }
    return std::nullopt;
}

std::string TemporaryTemplate(const std::string& path) {
    const auto [folder, name] = Split(path);
    return (folder == "/" ? std::string("/") : folder + "/") + "." + name + ".XXXXXX";
}

bool ReplaceFile(const std::string& path, std::string_view content, std::string& error) {
    std::string temporary = TemporaryTemplate(path);
    std::vector<char> buffer(temporary.begin(), temporary.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot make a temporary file beside " + SystemTerminalText(path) + ": " + SystemError(errno);
        return false;
    }
    temporary.assign(buffer.data());
    const auto fail = [&](const std::string& step, int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        error = "cannot write " + SystemTerminalText(path) + " (" + step + "): " + SystemError(code);
        return false;
    };
    // The permissions of a new file under the umask (mkstemp makes it 0600).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return fail("permissions", errno);
    for (std::size_t written = 0; written < content.size();) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("flush", errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        error = "cannot write " + SystemTerminalText(path) + " (close): " + SystemError(code);
        return false;
    }
    return MoveInPlace(temporary, path, error);
}

}  // namespace upcheck
