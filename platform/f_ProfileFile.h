// Reading values from an INI-style profile file on disk.
#pragma once

#include <cstddef>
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

// A key to read and the value it has when the file does not hold it.
struct TProfileKey {
    std::string Key;
    std::string Default;
};

// The value of `key` in `section` of the profile file at `path`, or
// `defaultValue` when the file, the section or the key is missing (or the
// file cannot be read). Raises EProfileFileTooLarge, rather than reading any
// of it, when the file is larger than kMaxProfileBytes: a file that is there
// must not be taken for an absent one without a word.
std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue);

// The values of `keys` in `section`, in their order, each as ReadProfileString
// gives it. On POSIX the file is read once for all of them, so that they come
// from one state of the file even while another program replaces it; the
// system's profile functions on Windows read it anew for every key.
std::vector<std::string> ReadProfileStrings(const std::string& path, const std::string& section,
                                            const std::vector<TProfileKey>& keys);

}  // namespace upcheck
