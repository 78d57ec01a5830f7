/*
 * Scans INI text in one forward pass, consuming the view line by line; only the returned value is
 * copied, so the caller's text need not outlive the call.
 */
#include "platform/f_IniText.h"
#include "base/f_AsciiText.h"

namespace upcheck {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> FindIniValue(std::string_view content, std::string_view section, std::string_view key) {
    // A UTF-8 byte order mark is not blank to Trim, so left in place it would hide a '[' opening
    // the first line.
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    const std::string_view wantSection = Trim(section);
    const std::string_view wantKey = Trim(key);
    bool inSection = false;
    while (!content.empty()) {
        const std::size_t eol = content.find('\n');
        std::string_view line = Trim(content.substr(0, eol));
        // A last line without '\n' consumes everything left, which ends the loop.
        content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // For "[ab]" close is 3, so two characters are taken; without ']' the rest of the line
            // is the name.
            const std::string_view name =
                Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            if (inSection) return std::nullopt;  // the first matching section is the one that counts
            inSection = AsciiEqualsNoCase(name, wantSection);
            continue;
        }
        if (!inSection) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // "k=a=b" yields "a=b"; "k=" yields an empty string, not nullopt.
        if (AsciiEqualsNoCase(Trim(line.substr(0, eq)), wantKey)) return std::string(Trim(line.substr(eq + 1)));
    }
    return std::nullopt;
}

}  // namespace upcheck
