/*
 * Answers key lookups from a copy of the profile file's text held in memory. ReadProfileString
 * passes its one key to ReadProfileStrings, which loads the text and searches it with FindIniValue
 * for each key in turn. An absent file acts like one without keys, while other read failures leave
 * as exceptions before a lookup starts.
 */
#include <optional>
#include <system_error>

#include "platform/f_FileSystem_posix.h"
#include "platform/f_ProfileFile.h"
#include "platform/f_IniText.h"

namespace upcheck {

namespace {

// The system's text for an errno value ("Permission denied").
std::string SystemErrorText(int error) { return std::generic_category().message(error); }

// The file's whole text, nullopt when there is no file at the path.
std::optional<std::string> ReadProfileFile(const std::string& path) {
    std::string content;
    TFileReadFailure failure;
    if (ReadWholeFile(path, content, kMaxProfileBytes, failure)) return content;
    using TKind = TFileReadFailure::TKind;
    switch (failure.Kind) {
        case TKind::Missing: return std::nullopt;
        case TKind::TooLarge: throw EProfileFileTooLarge(path);
        case TKind::Grew: throw EProfileFileUnreadable(path, "it grew while it was read");
        case TKind::NotRegular:
            // Error 0 has no failure text of its own, so fixed words give the reason then.
            throw EProfileFileUnreadable(path, failure.Error != 0 ? SystemErrorText(failure.Error) : "not a regular file");
        case TKind::SystemError:
        case TKind::None: break;
    }
    // SystemError and None both end here, so a failed read is not taken for an absent file.
    throw EProfileFileUnreadable(path, SystemErrorText(failure.Error));
}

}  // namespace

std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue) {
    // One key in gives exactly one value out, so front() has an element.
    return ReadProfileStrings(path, section, {{key, defaultValue}}).front();
}

std::vector<std::string> ReadProfileStrings(const std::string& path, const std::string& section,
                                            const std::vector<TProfileKey>& keys) {
    const std::optional<std::string> content = ReadProfileFile(path);
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (const TProfileKey& key : keys) {
        // With no file, a key {"Port", "80"} yields "80".
        std::optional<std::string> value = content ? FindIniValue(*content, section, key.Key) : std::nullopt;
        values.push_back(value ? std::move(*value) : key.Default);
    }
    return values;
}

}  // namespace upcheck
