#include "platform/f_ProfileFile.h"

#include "platform/f_FileSystem.h"
#include "support/f_IniText.h"

namespace upcheck {

std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue) {
    std::string content;
    bool tooLarge = false;
    if (!ReadWholeFile(path, content, kMaxProfileBytes, &tooLarge)) {
        if (tooLarge) throw EProfileFileTooLarge(path);
        return defaultValue;
    }
    auto value = FindIniValue(content, section, key);
    return value ? *value : defaultValue;
}

}  // namespace upcheck
