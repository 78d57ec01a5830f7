// Fuzz target: the reader of the user's configuration (INI text with the
// Windows profile rules). The first two bytes of the input give the lengths of
// the section and the key name (each below 32), which follow; the rest is the
// file's text.
//
// Beside the sanitizers it checks the documented rules: a value is one line,
// trimmed, and part of the text; names match without regard to ASCII case;
// and every 64th input goes through ReadProfileString from a temporary file,
// which must give the same value (or the default when there is none).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "platform/f_ProfileFile.h"
#include "platform/f_IniText.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string FlipAsciiCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A temporary folder of this process with one profile file, removed at exit.
class TProfileFolder {
public:
    TProfileFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "upcheck-fuzz-ini-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        FFolder = pattern;
        FFile = pattern + "/user.ini";
    }
    ~TProfileFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FFolder, ignored);
    }
    const std::string& File() const { return FFile; }

private:
    std::string FFolder;
    std::string FFile;
};

void WriteFile(const std::string& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) ||
        std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t sectionLength = data[0] % 32;
    const std::size_t keyLength = data[1] % 32;
    if (size < 2 + sectionLength + keyLength) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view section = input.substr(2, sectionLength);
    const std::string_view key = input.substr(2 + sectionLength, keyLength);
    const std::string_view content = input.substr(2 + sectionLength + keyLength);

    const std::optional<std::string> value = FindIniValue(content, section, key);
    if (value) {
        Check(value->find('\n') == std::string::npos, "a value spans lines");
        Check(value->empty() || (!IsBlank(value->front()) && !IsBlank(value->back())), "a value is not trimmed");
        Check(content.find(*value) != std::string_view::npos, "a value that is not in the text");
    }

    const std::optional<std::string> flipped = FindIniValue(content, FlipAsciiCase(section), FlipAsciiCase(key));
    Check(flipped == value, "names matched with regard to case");

    static unsigned calls = 0;
    if (++calls % 64 == 0) {
        static TProfileFolder folder;
        WriteFile(folder.File(), content);
        const std::string fallback = "\x01no value\x01";
        const std::string read = ReadProfileString(folder.File(), std::string(section), std::string(key), fallback);
        Check(read == (value ? *value : fallback), "the profile file reads differently from its text");
    }
    return 0;
}
