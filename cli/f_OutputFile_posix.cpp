#include "cli/f_OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/f_TerminalText.h"

namespace upcheck {

namespace {

// The folder and the name of `path` ("." for a name without a folder).
std::pair<std::string, std::string> Split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string SystemError(int code) { return std::strerror(code); }

}  // namespace

std::optional<std::string> OutputPathProblem(const std::string& path) {
    if (path.empty()) return std::string("the output file name is empty");
    const auto [folder, name] = Split(path);
    if (name.empty()) return "the output file " + TerminalText(path) + " names a folder";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "the folder of the output file " + TerminalText(path) + " does not exist";
    }
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return "the output file " + TerminalText(path) + " is a folder";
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
        error = "cannot make a temporary file beside " + TerminalText(path) + ": " + SystemError(errno);
        return false;
    }
    temporary.assign(buffer.data());
    const auto fail = [&](const std::string& step, int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        error = "cannot write " + TerminalText(path) + " (" + step + "): " + SystemError(code);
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
        error = "cannot write " + TerminalText(path) + " (close): " + SystemError(code);
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        error = "cannot replace " + TerminalText(path) + ": " + SystemError(code);
        return false;
    }
    return true;
}

}  // namespace upcheck
