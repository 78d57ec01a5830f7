#include "platform/f_ProfileFile.h"

#include "platform/f_FileSystem.h"
#include "support/f_IniText.h"

namespace upcheck {

namespace {
// Profile files are small; a larger one is not a profile file.
constexpr std::size_t kMaxProfileBytes = 16u << 20;
}

std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue) {
    std::string content;
    if (!ReadWholeFile(path, content, kMaxProfileBytes)) return defaultValue;
    auto value = FindIniValue(content, section, key);
    return value ? *value : defaultValue;
}

}  // namespace upcheck
