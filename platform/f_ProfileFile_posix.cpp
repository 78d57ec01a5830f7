#include "platform/f_ProfileFile.h"

#include <optional>

#include "platform/f_FileSystem.h"
#include "support/f_IniText.h"

namespace upcheck {

std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue) {
    return ReadProfileStrings(path, section, {{key, defaultValue}}).front();
}

std::vector<std::string> ReadProfileStrings(const std::string& path, const std::string& section,
                                            const std::vector<TProfileKey>& keys) {
    std::string content;
    bool tooLarge = false;
    const bool read = ReadWholeFile(path, content, kMaxProfileBytes, &tooLarge);
    if (!read && tooLarge) throw EProfileFileTooLarge(path);
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (const TProfileKey& key : keys) {
        std::optional<std::string> value = read ? FindIniValue(content, section, key.Key) : std::nullopt;
        values.push_back(value ? std::move(*value) : key.Default);
    }
    return values;
}

}  // namespace upcheck
