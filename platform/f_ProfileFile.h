// Reading values from an INI-style profile file on disk.
//
// Threads: any number of threads may call these functions at once, on the
// same file or on others; they keep nothing between calls (each call reads
// the file, on Windows through the system's profile functions, which bear
// concurrent callers). The values returned are copies the caller owns.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace upcheck {

// The largest profile file that is read. Profile files are small (a few KiB);
// a larger one is not taken for a profile file.
inline constexpr std::size_t kMaxProfileBytes = 16u << 20;

// A profile file larger than kMaxProfileBytes. Its text names no value of the
// file, only its path.
class EProfileFileTooLarge : public std::runtime_error {
public:
    explicit EProfileFileTooLarge(const std::string& path)
        : std::runtime_error("profile file larger than 16 MiB: " + path), FPath(path) {}
    const std::string& Path() const noexcept { return FPath; }

private:
    std::string FPath;
};

// A profile file that is there but cannot be read: no permission to read it,
// a folder or another file that is no regular file in its place, a failed
// read. `Reason` is the system's text for it ("Permission denied", "Is a
// directory"); neither text holds anything of the file's content.
class EProfileFileUnreadable : public std::runtime_error {
public:
    EProfileFileUnreadable(const std::string& path, const std::string& reason)
        : std::runtime_error("profile file " + path + " cannot be read: " + reason), FPath(path), FReason(reason) {}
    const std::string& Path() const noexcept { return FPath; }
    const std::string& Reason() const noexcept { return FReason; }

private:
    std::string FPath;
    std::string FReason;
};

// A key to read and the value it has when the file does not hold it.
struct TProfileKey {
    std::string Key;
    std::string Default;
};

// The value of `key` in `section` of the profile file at `path`, or
// `defaultValue` when the section or the key is missing, or no file exists
// at the path. Raises EProfileFileTooLarge, rather than reading any of it,
// when the file is larger than kMaxProfileBytes: a file that is there must
// not be taken for an absent one without a word. On POSIX it raises
// EProfileFileUnreadable when the file is there but cannot be read (only "no
// such file", ENOENT, or a folder of the path being a file, ENOTDIR, counts
// as absent); Windows' profile functions give the default then.
std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue);

// The values of `keys` in `section`, in their order, each as ReadProfileString
// gives it. On POSIX the file is read once for all of them, so that they come
// from one state of the file even while another program replaces it; the
// system's profile functions on Windows read it anew for every key.
std::vector<std::string> ReadProfileStrings(const std::string& path, const std::string& section,
                                            const std::vector<TProfileKey>& keys);

}  // namespace upcheck
