// The entries of --help: the words wrapped under each other within 79
// columns, only the first line beginning with the name, a name too long
// for the column on a line of its own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/f_HelpText.h"

using namespace upcheck;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(HelpText, EntriesWrapUnderTheirWordsWithinTheWidth) {
    const std::string words =
        "The proxy for this run instead of the user's settings: http://[user[:password]@]host[:port], "
        "socks4://[user@]host[:port], socks5://... (names resolved here); a password is better given in "
        "UPCHECK_PROXY_PASSWORD, and --noproxy excludes it";
    const struct {
        const char* Name;
        std::size_t Column;
        bool NameAlone;  // the name fills the column: the words begin on the next line
    } rows[] = {
        {"--proxy URL", kHelpColumn, false},
        {"--format text|json|openmetrics", kHelpColumn, true},
        {"0", 5, false},
        {"12345678901234567890123", kHelpColumn, false},  // 2 + 23 + a blank: just fits
        {"123456789012345678901234", kHelpColumn, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string entry = HelpEntry(row.Name, words, row.Column);
        ASSERT_EQ(entry.back(), '\n');
        const std::vector<std::string> lines = Lines(entry);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0].rfind("  " + std::string(row.Name), 0), 0u) << lines[0];
        EXPECT_EQ(lines[0].size() == 2 + std::string(row.Name).size(), row.NameAlone) << lines[0];
        std::string rejoined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(lines[i].size(), kHelpWidth) << lines[i];
            const std::string text = i == 0 ? lines[0].substr(std::min(lines[0].size(), row.Column)) : lines[i];
            if (i > 0) {
                EXPECT_EQ(text.find_first_not_of(' '), row.Column) << text;  // under the words, never at the name
            }
            if (!(i == 0 && row.NameAlone)) {
                if (!rejoined.empty()) rejoined += ' ';
                rejoined += text.substr(text.find_first_not_of(' '));
            }
        }
        EXPECT_EQ(rejoined, words);  // every word kept, in order
    }
    // A word longer than a line stands on a line of its own.
    const std::string longWord(70, 'x');
    const std::vector<std::string> lines = Lines(HelpEntry("--x", "a " + longWord + " b"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], std::string(kHelpColumn, ' ') + longWord);
}

TEST(HelpText, TheFooterHasTheExitStatusesTheEnvironmentAndTheManualPage) {
    const std::string footer = HelpFooter({{"UPCHECK_APP_DIR", "the application folder"}});
    for (const char* shown : {"Exit status:\n  0  reachable", "\n  1  not reachable", "\n  2  bad usage",
                              "\n  4  the report could not be written", "\nEnvironment:\n  UPCHECK_APP_DIR         the "
                              "application folder\n", "upcheck(1)"}) {
        EXPECT_NE(footer.find(shown), std::string::npos) << shown << "\n" << footer;
    }
    for (const std::string& line : Lines(footer)) EXPECT_LE(line.size(), kHelpWidth) << line;
}
