/*
 * Builds help text by greedy wrapping: HelpEntry sets one name and its words, and HelpFooter joins
 * such entries under fixed headings. Neither keeps state between calls. Widths are counted in
 * bytes, which match columns for ASCII text.
 */
#include "cli/f_HelpText.h"

namespace upcheck {

std::string HelpEntry(const std::string& name, const std::string& words, std::size_t indent) {
    const std::string margin(indent, ' ');
    std::string out = "  " + name;
    // Two blanks go before the name and at least one after: at indent 26, 23 characters still fit
    // and 24 do not. This also keeps the unsigned subtraction below from wrapping around.
    if (name.size() + 3 > indent) {
        out += "\n" + margin;
    } else {
        out += std::string(indent - 2 - name.size(), ' ');
    }
    std::size_t column = indent;
    bool first = true;
    for (std::size_t at = 0; at < words.size();) {
        // Runs of blanks collapse to one, and trailing blanks end the loop.
        const std::size_t start = words.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        std::size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        const std::size_t length = end - start;
        // The 1 is the joining blank: from column 70, 8 characters reach 79 and stay, 9 wrap.
        // Testing `first` avoids an empty line before an overlong word.
        if (!first && column + 1 + length > kHelpWidth) {
            out += "\n" + margin;
            column = indent;
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out.append(words, start, length);
        column += length;
        first = false;
        at = end;
    }
    return out + "\n";
}

std::string HelpFooter(const std::vector<std::pair<std::string, std::string>>& environment) {
    constexpr std::size_t kStatusColumn = 5;
    std::string out = "Exit status:\n";
    out += HelpEntry("0", "reachable (with --repeat: every run done was reachable); also --help and --version",
                     kStatusColumn);
    out += HelpEntry("1", "not reachable (with --repeat: some run was not, or no run was done)", kStatusColumn);
    out += HelpEntry("2",
                     "bad usage, before any test: an unknown option or a bad value, a folder or file that does not "
                     "exist, an --output FILE that is not a regular file",
                     kStatusColumn);
    out += HelpEntry("4",
                     "the report could not be written, to standard output or to --output, or the command ran out "
                     "of memory; said on standard error",
                     kStatusColumn);
    out += "\nEnvironment:\n";
    for (const auto& [name, words] : environment) out += HelpEntry(name, words);
    // Not passed through HelpEntry, so its line breaks are set by hand.
    out += "\nThe manual page upcheck(1) has the rest: the report, its causes with what to\n"
           "check for each, the files read, and examples.\n";
    return out;
}

}  // namespace upcheck
