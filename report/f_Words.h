// The report's words in its two languages: a pair of texts, the one of the
// language chosen, and "{name}" placeholders filled in. Every bilingual text
// of report/ is a TWords.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace upcheck {

enum class TLanguage { English, Chinese };

// One text in both languages (UTF-8); placeholders are "{name}".
struct TWords {
    const char* English;
    const char* Chinese;
};

inline const char* Pick(const TWords& words, TLanguage language) {
    return language == TLanguage::Chinese ? words.Chinese : words.English;
}

// `text` with every "{name}" replaced by its value, one name after the other
// in the order given: a value put in is searched for the names that follow
// it, never for its own.
inline std::string Fill(std::string text, std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const auto& [name, value] : values) {
        const std::string key = std::string("{") + name + "}";
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

}  // namespace upcheck
