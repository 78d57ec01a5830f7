// The cause vocabulary is documented: every name ProbeCauseName can give
// has its entry, with what to check, in the manual page's CAUSES section
// and in the README's table of causes, and neither documents a name that
// the vocabulary does not have. A cause added without its entry fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "protocol/f_ProbeOutcome.h"

using namespace upcheck;

namespace {

std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(UPCHECK_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every name of the vocabulary: each value the cause's byte can hold, so
// that a cause added anywhere in the enumeration is among them.
std::set<std::string> Vocabulary() {
    std::set<std::string> names;
    for (int value = 0; value <= 255; ++value) names.insert(ProbeCauseName(static_cast<TProbeCause>(value)));
    return names;
}

// The part of `text` from the line `start` to the next line that begins
// with `next` (or the end).
std::string Section(const std::string& text, const std::string& start, const std::string& next) {
    const std::size_t begin = text.find("\n" + start + "\n");
    if (begin == std::string::npos) return std::string();
    const std::size_t end = text.find("\n" + next, begin + start.size() + 2);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool IsCauseName(const std::string& word) {
    if (word.empty()) return false;
    for (const char c : word) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

}  // namespace

TEST(CauseVocabulary, EveryCauseHasItsEntryInTheManualPageAndTheReadme) {
    const std::set<std::string> vocabulary = Vocabulary();
    ASSERT_GE(vocabulary.size(), 14u);

    // The manual page: ".TP", ".B name", then at least a line of words.
    const std::string causes = Section(ReadSource("packaging/upcheck.1"), ".SH CAUSES", ".SH ");
    ASSERT_FALSE(causes.empty()) << "no CAUSES section in packaging/upcheck.1";
    std::set<std::string> documented;
    std::istringstream lines(causes);
    std::string previous, line;
    while (std::getline(lines, line)) {
        if (previous == ".TP" && line.rfind(".B ", 0) == 0 && IsCauseName(line.substr(3))) {
            const std::string name = line.substr(3);
            std::string words;
            EXPECT_TRUE(std::getline(lines, words) && !words.empty() && words[0] != '.') << name << " has no words";
            documented.insert(name);
            line = words;
        }
        previous = line;
    }
    for (const std::string& name : vocabulary) EXPECT_EQ(documented.count(name), 1u) << name << ": not in upcheck(1)";
    for (const std::string& name : documented) EXPECT_EQ(vocabulary.count(name), 1u) << name << ": no such cause";

    // The README: a row "| `name` | what happened | what to check |".
    const std::string readme = Section(ReadSource("README.md"), "### Causes", "#");
    ASSERT_FALSE(readme.empty()) << "no Causes section in README.md";
    std::set<std::string> rows;
    std::istringstream readmeLines(readme);
    while (std::getline(readmeLines, line)) {
        if (line.rfind("| `", 0) != 0) continue;
        const std::size_t end = line.find('`', 3);
        const std::string name = line.substr(3, end - 3);
        if (!IsCauseName(name)) continue;
        // Three cells, none empty.
        std::size_t cells = 0;
        for (std::size_t at = 0; (at = line.find(" | ", at)) != std::string::npos; at += 3) ++cells;
        EXPECT_EQ(cells, 2u) << line;
        rows.insert(name);
    }
    for (const std::string& name : vocabulary) EXPECT_EQ(rows.count(name), 1u) << name << ": not in README.md";
    for (const std::string& name : rows) EXPECT_EQ(vocabulary.count(name), 1u) << name << ": no such cause";
}
