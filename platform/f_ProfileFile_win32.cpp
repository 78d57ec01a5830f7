// Profile files through the system's own GetPrivateProfileStringA.
#include <windows.h>

#include <vector>

#include "platform/f_ProfileFile.h"
#include "platform/f_TextEncoding_win32.h"

namespace upcheck {

namespace {

// GetPrivateProfileStringA into a buffer that grows until the text fits. The
// function cuts a text that does not fit and then returns the buffer's size
// less one (less two for a list of names, which ends in two NULs).
std::string ReadGrowing(const char* path, const char* section, const char* key, const char* defaultValue) {
    const DWORD slack = key == nullptr ? 2 : 1;
    std::vector<char> buffer(1024);
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD n = ::GetPrivateProfileStringA(section, key, defaultValue, buffer.data(), size, path);
        if (n + slack < size || size >= (1u << 26)) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 4);
    }
}

// True when `section` of the file holds `key` (names without regard to case).
bool HasKey(const std::string& path, const std::string& section, const std::string& key) {
    const std::string names = ReadGrowing(path.c_str(), section.c_str(), nullptr, "");
    for (std::size_t start = 0; start < names.size();) {
        std::size_t end = names.find('\0', start);
        if (end == std::string::npos) end = names.size();
        if (win32::EqualsIgnoringAsciiCase(std::string_view(names).substr(start, end - start), key)) return true;
        start = end + 1;
    }
    return false;
}

// True when a file (not a folder) at `path` is larger than kMaxProfileBytes.
// The system's reader has no limit of its own; the same one as on POSIX
// applies here.
bool LargerThanAProfileFile(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    const unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return size > kMaxProfileBytes;
}

}  // namespace

std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue) {
    if (LargerThanAProfileFile(path)) throw EProfileFileTooLarge(path);
    // Read with an empty default: the system trims a default it hands back,
    // and the caller's default must come back byte for byte.
    std::string value = ReadGrowing(path.c_str(), section.c_str(), key.c_str(), "");
    if (!value.empty()) return value;
    return HasKey(path, section, key) ? value : defaultValue;
}

std::vector<std::string> ReadProfileStrings(const std::string& path, const std::string& section,
                                            const std::vector<TProfileKey>& keys) {
    // The system's profile functions read the file at every call: one state
    // of the file per key.
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (const TProfileKey& key : keys) values.push_back(ReadProfileString(path, section, key.Key, key.Default));
    return values;
}

}  // namespace upcheck
