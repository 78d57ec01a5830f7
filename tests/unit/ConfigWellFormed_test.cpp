// One table of well-formedness cases that both readers run (the Linux build
// natively, the Windows build under Wine): at least one case for every
// well-formedness rule of XML 1.0 that a configuration file can meet, each
// with what the loader gives: the file loads with this text, fails with the
// load-failure message, or (where the reader reads the document but the
// configuration is wrong) fails with the format message.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/PlatformFacts.h"
#include "common/TestFiles.h"
#include "config/f_CommunicationConfig.h"
#include "config/f_LoadCommuniConfig.h"
#include "host/f_FrameKit.h"
#include "platform/f_XmlReader.h"
#include "support/f_DataVO.h"

using namespace upcheck;
namespace fs = std::filesystem;

namespace {

// Stands in for the host program. It names the folder where the loader looks for its file and
// answers every user setting with the caller's own default, so a row's result depends on the bytes
// of the file and not on settings of the machine.
class FolderHost : public IHostServices {
public:
    // Must end with a slash, because Load appends the file name to it directly.
    std::string AppPath;
    std::string GetAppPath() override { return AppPath; }
    std::string GetUserConfigParam(const std::string&, const std::string&, const std::string& d) override { return d; }
    // Splits with the library's SplitColumn rather than a copy of it, so the stub cannot drift
    // from the real column rules.
    std::string GetCol(const std::string& text, std::int32_t index, char sep) override {
        return SplitColumn(text, index, sep);
    }
};

// The two failures differ only in the message the loader gives: LoadFails when the document is
// refused, FormatFails when it is read but the configuration in it is not acceptable. Load maps
// messages to these values.
enum class Result { Loads, LoadFails, FormatFails };

// One case of the table. The constructor's defaults keep rows short: a failing row gives four
// values, a loading row adds its text, and a row with a Wine result must pass an empty text first
// to reach the sixth place.
struct Row {
    // The bytes come as a std::string and not as a C string, because a file may hold a NUL byte
    // and its length must survive.
    Row(const char* rule, const char* label, std::string bytes, Result expected, std::string text = "",
        std::optional<Result> underWine = std::nullopt)
        : Rule(rule), Label(label), Bytes(std::move(bytes)), Expected(expected), Text(std::move(text)),
          UnderWine(underWine) {}

    // Compared by its text with the list in CoversEveryRuleWithBothOutcomes. A row with a rule
    // name that is not in that list still runs, but counts for no rule there.
    const char* Rule;   // the well-formedness rule, as XML 1.0 names its production or constraint
    const char* Label;
    std::string Bytes;  // the whole file
    // The result everywhere except under Wine on rows that set UnderWine. The coverage test counts
    // this value alone.
    Result Expected;
    std::string Text;   // DESCRIBE of the loaded configuration (UTF-8), when it loads
    // Set on the rows where Wine's MSXML differs from what Windows documents;
    // the comment above the row says how. What the Windows build gives there
    // when it runs under Wine.
    std::optional<Result> UnderWine;
};

// Ends in a line feed, so whatever a row adds after it starts on the second line; kDecl + kDecl
// therefore puts the second declaration at the start of a line.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Used both as the default content of Parts and as the expected text of a row that loads under
// Wine only, so the two cannot differ.
const std::string kDescribe = "d";

// The pieces of a file with one configuration.
struct Parts {
    // Setting this replaces the declaration as well; a row that wants to keep it has to put kDecl
    // in front of its own text.
    std::string Prolog = kDecl;
    // Pasted right behind "<C", so a value needs its own leading space: " a=\"1\"" gives <C
    // a="1">, while without the space the element would get another name.
    std::string Attributes;        // of the configuration element
    std::string InConfig;          // beside NAME and DESCRIBE
    // Raw markup, not text to be escaped: "a < b" reaches the file with its bare < sign.
    std::string Describe = kDescribe;
    // Follows </ROOT> directly and is the end of the file, so a comment or instruction left open
    // here runs into the end of the input.
    std::string Epilog = "\n";
};

// Joins the pieces without escaping or checking them, since most rows need a broken document. With
// the defaults the configuration reads <C><NAME>n</NAME><DESCRIBE>d</DESCRIBE></C>, which loads
// with the text "d".
std::string File(const Parts& p) {
    return p.Prolog + "<ROOT>\n <COMMUNICATIONS>\n  <C" + p.Attributes + "><NAME>n</NAME>" + p.InConfig +
           "<DESCRIBE>" + p.Describe + "</DESCRIBE></C>\n </COMMUNICATIONS>\n</ROOT>" + p.Epilog;
}
// Like the helpers below, changes one piece and leaves the others at their sound defaults, so that
// a failure can only come from the piece given.
std::string Describe(const std::string& content) {
    Parts p;
    p.Describe = content;
    return File(p);
}
// Replaces everything before <ROOT>; an empty string gives a file without a declaration. As the
// result is the whole file, a row can still append to it, as the first row does to put a comment
// and an instruction after the element.
std::string Prolog(const std::string& prolog) {
    Parts p;
    p.Prolog = prolog;
    return File(p);
}
std::string Epilog(const std::string& epilog) {
    Parts p;
    p.Epilog = epilog;
    return File(p);
}
std::string Attributes(const std::string& attributes) {
    Parts p;
    p.Attributes = attributes;
    return File(p);
}
// Puts the markup between NAME and DESCRIBE, where it leaves the value alone, so a row that loads
// still expects "d".
std::string InConfig(const std::string& markup) {
    Parts p;
    p.InConfig = markup;
    return File(p);
}
// A declared entity used in DESCRIBE.
std::string WithEntity(const std::string& subset, const std::string& describe) {
    // For example, the subset <!ENTITY e "x"> with the value &e; gives a file whose DESCRIBE would
    // be "x" if entities were expanded. The row expects a load failure, so an expansion shows as a
    // wrong result.
    Parts p;
    p.Prolog = kDecl + "<!DOCTYPE ROOT [" + subset + "]>\n";
    p.Describe = describe;
    return File(p);
}

// Builds the table afresh on each call, and both tests below call it. Each row is independent of
// the others, so their order matters only for reading.
std::vector<Row> Rows() {
    // M is for documents that are well-formed but whose DESCRIBE gives no usable value, such as an
    // empty CDATA section or text beside a child element. F is for documents the reader itself
    // must refuse.
    const Result L = Result::Loads, F = Result::LoadFails, M = Result::FormatFails;
    // Take care with escapes when adding rows. A hex escape takes in every hex digit that follows,
    // so "a\x01" "b" is written as two literals; joined, \x01b would be the single character 0x1B.
    // The NUL row gives the length 3, because a std::string made from the bare literal would stop
    // at the NUL and hold just "a", which is a sound value. Expected texts are what the reader
    // hands on: "a\tb\r\nc\rd" becomes "a\tb\nc\nd", as both CR LF and a lone CR turn into one
    // line feed.
    return {
        // --- Document [1] and prolog [22]-[27]: one element, declaration first
        {"document", "comments and instructions around the element",
         Prolog(kDecl + "<!-- a -->\n<?pi x?>\n") + "<!-- z --><?pi y?>", L, "d"},
        {"document", "no declaration at all", Prolog(""), L, "d"},
        {"document", "no element", kDecl + "<!-- only a comment -->", F},
        {"document", "empty file", "", F},
        {"document", "two top elements", Epilog("<ROOT/>"), F},
        {"document", "text before the element", Prolog(kDecl + "text "), F},
        {"document", "text after the element", Epilog("text"), F},
        {"document", "character reference after the element", Epilog("&#65;"), F},
        {"document", "CDATA section beside the element", Epilog("<![CDATA[x]]>"), F},
        {"prolog", "whitespace before the XML declaration", Prolog(" " + kDecl), F},
        {"prolog", "line break before the XML declaration", Prolog("\n" + kDecl), F},
        {"prolog", "declaration after a comment", Prolog("<!-- c -->" + kDecl), F},
        {"prolog", "a second XML declaration", Prolog(kDecl + kDecl), F},
        {"prolog", "an XML declaration inside the element", Describe("<?xml version=\"1.0\"?>"), F},
        {"prolog", "declaration without version", Prolog("<?xml encoding=\"UTF-8\"?>"), F},
        {"prolog", "version 1.1 (no reader here implements it)", Prolog("<?xml version=\"1.1\"?>"), F},
        {"prolog", "version 2.0", Prolog("<?xml version=\"2.0\"?>"), F},
        {"prolog", "standalone yes, single quotes, space before ?>",
         Prolog("<?xml version='1.0' encoding='utf-8' standalone='yes' ?>"), L, "d"},
        {"prolog", "standalone neither yes nor no", Prolog("<?xml version=\"1.0\" standalone=\"maybe\"?>"), F},
        {"prolog", "standalone before encoding",
         Prolog("<?xml version=\"1.0\" standalone=\"no\" encoding=\"UTF-8\"?>"), F},
        {"prolog", "no space between pseudo-attributes", Prolog("<?xml version=\"1.0\"encoding=\"UTF-8\"?>"), F},
        {"prolog", "upper-case XML in the declaration", Prolog("<?XML version=\"1.0\"?>"), F},
        {"prolog", "declaration never closed", Prolog("<?xml version=\"1.0\" "), F},
        {"prolog", "encoding name with a space", Prolog("<?xml version=\"1.0\" encoding=\"UTF 8\"?>"), F},

        // --- Characters [2]: Char, line ends
        {"characters", "tab, line feed and carriage return are characters", Describe("a\tb\r\nc\rd"), L, "a\tb\nc\nd"},
        {"characters", "U+0001", Describe("a\x01" "b"), F},
        {"characters", "U+001F", Describe("a\x1F" "b"), F},
        {"characters", "NUL byte", Describe(std::string("a\0b", 3)), F},
        {"characters", "U+FFFE", Describe("a\xEF\xBF\xBE"), F},
        {"characters", "U+FFFF", Describe("a\xEF\xBF\xBF"), F},
        {"characters", "a surrogate written in UTF-8", Describe("a\xED\xA0\x80"), F},
        {"characters", "an over-long UTF-8 form", Describe("a\xC0\xAF"), F},
        {"characters", "a UTF-8 sequence cut short", Describe("a\xE4\xB8"), F},
        {"characters", "C1 control U+0085 is a character of XML 1.0", Describe("a\xC2\x85" "b"), L, "a\xC2\x85" "b"},
        {"characters", "U+FFFD and a Chinese text", Describe("\xEF\xBF\xBD\xE4\xB8\xAD"), L, "\xEF\xBF\xBD\xE4\xB8\xAD"},
        {"characters", "a character beyond U+FFFF", Describe("\xF0\x9F\x98\x80"), L, "\xF0\x9F\x98\x80"},
        {"characters", "U+0001 in an attribute value", Attributes(" a=\"\x01\""), F},
        {"characters", "U+0001 in a comment", Describe("d<!-- \x01 -->"), F},
        {"characters", "raw < in text", Describe("a < b"), F},
        {"characters", "]]> in text", Describe("a ]]> b"), F},
        {"characters", "] and > alone in text", Describe("a ] b > c ]]"), L, "a ] b > c ]]"},

        // --- Names [4]-[6]
        {"names", "Chinese and other letters in names", InConfig("<名称 属性=\"1\">x</名称><_a.b-c\xC2\xB7/>"), L,
         "d"},
        {"names", "element name starting with a digit", Describe("<1a/>"), F},
        {"names", "element name starting with a hyphen", Describe("<-a/>"), F},
        {"names", "element name with a character names may not hold", Describe("<a!b/>"), F},
        {"names", "space after <", Describe("< a/>"), F},
        {"names", "attribute name starting with a digit", Attributes(" 1a=\"x\""), F},
        {"names", "processing instruction target starting with a digit", Describe("d<?1pi x?>"), F},

        // --- References [66]-[68]: Legal Character, Entity Declared
        {"references", "the five predefined entities", Describe("&lt;&gt;&amp;&apos;&quot;"), L, "<>&'\""},
        {"references", "decimal and hexadecimal character references", Describe("&#65;&#x4E2D;&#x1F600;&#9;"), L,
         "A\xE4\xB8\xAD\xF0\x9F\x98\x80\t"},
        {"references", "&#0; (the value is not cut there)", Describe("127.0.0.1&#0;.evil.example"), F},
        {"references", "&#x0;", Describe("&#x0;"), F},
        {"references", "&#1;", Describe("&#1;"), F},
        {"references", "&#xD800; (a surrogate)", Describe("&#xD800;"), F},
        {"references", "&#xDFFF;", Describe("&#xDFFF;"), F},
        {"references", "&#xFFFE;", Describe("&#xFFFE;"), F},
        {"references", "&#x110000; (beyond Unicode)", Describe("&#x110000;"), F},
        {"references", "&#99999999999; (overflows)", Describe("&#99999999999;"), F},
        {"references", "&#X41; (upper-case X)", Describe("&#X41;"), F},
        {"references", "&#x; (no digits)", Describe("&#x;"), F},
        {"references", "&#12a; (not a number)", Describe("&#12a;"), F},
        {"references", "undeclared entity", Describe("&undefined;"), F},
        {"references", "undeclared entity in an attribute", Attributes(" a=\"&undefined;\""), F},
        {"references", "an HTML entity is undeclared", Describe("&nbsp;"), F},
        {"references", "entity name with a different case", Describe("&AMP;"), F},
        {"references", "raw &", Describe("a & b"), F},
        {"references", "& without ;", Describe("&amp b"), F},
        {"references", "raw & in an attribute", Attributes(" a=\"x & y\""), F},

        // --- Comments [15]
        {"comments", "comments beside the values are ignored", InConfig("<!-- a - b -->"), L, "d"},
        {"comments", "empty comment", Epilog("<!---->"), L, "d"},
        {"comments", "-- inside a comment", Epilog("<!-- a -- b -->"), F},
        {"comments", "comment ending in --->", Epilog("<!-- a --->"), F},
        {"comments", "comment never closed", Epilog("<!-- a "), F},
        {"comments", "a comment in a value makes it no text", Describe("d<!-- c -->"), M},
        {"comments", "comment markup inside CDATA is text", Describe("<![CDATA[<!-- c -->]]>"), L, "<!-- c -->"},

        // --- Processing instructions [16]-[17]
        {"instructions", "instructions beside the values are ignored", InConfig("<?app data?>"), L, "d"},
        {"instructions", "xml-stylesheet is an ordinary target", Prolog(kDecl + "<?xml-stylesheet href=\"a\"?>"), L,
         "d"},
        {"instructions", "target xml in another case", Epilog("<?XmL data?>"), F},
        {"instructions", "no target", Epilog("<? data?>"), F},
        {"instructions", "never closed", Epilog("<?app data"), F},

        // --- CDATA sections [18]-[21]
        {"CDATA", "markup characters are text", Describe("<![CDATA[<a> & ]] > &amp;]]>"), L, "<a> & ]] > &amp;"},
        {"CDATA", "whitespace around a section is dropped", Describe("\n  <![CDATA[ x ]]>\n  "), L, " x "},
        {"CDATA", "an empty section is an empty value", Describe("<![CDATA[]]>"), M},
        {"CDATA", "text and a section are two nodes: no value", Describe("a<![CDATA[b]]>"), M},
        {"CDATA", "a section never closed", Describe("<![CDATA[abc"), F},
        {"CDATA", "lower-case cdata", Describe("<![cdata[abc]]>"), F},
        {"CDATA", "]]> after a section", Describe("<![CDATA[a]]>]]>"), F},

        // --- Attributes [40]-[41]: each attribute once, no < in attribute values
        {"attributes", "attributes are read past", Attributes(" a=\"1\" b='2' c=\"&lt;&#65;\" d=\"\""), L, "d"},
        {"attributes", "a repeated attribute", Attributes(" a=\"1\" a=\"2\""), F},
        {"attributes", "< in an attribute value", Attributes(" a=\"<\""), F},
        {"attributes", "attribute without a value", Attributes(" a"), F},
        {"attributes", "unquoted value", Attributes(" a=1"), F},
        {"attributes", "quotes that do not match", Attributes(" a=\"1'"), F},
        {"attributes", "no space between attributes", Attributes(" a=\"1\"b=\"2\""), F},
        {"attributes", "attribute on an end tag", Describe("<x></x a=\"1\">"), F},

        // --- Nesting [39]-[44]: Element Type Match
        {"nesting", "empty-element tags and space before >", InConfig("<x/><y /><z>t</z >"), L, "d"},
        {"nesting", "an element in a value makes it no text", Describe("<x/>d"), M},
        {"nesting", "end tag of another name", Describe("<x></y>"), F},
        {"nesting", "overlapping elements", Describe("<x><y></x></y>"), F},
        {"nesting", "an end tag without a start", Describe("</x>"), F},
        {"nesting", "an element never closed", Describe("<x>"), F},
        {"nesting", "end-tag names are case-sensitive", Describe("<x></X>"), F},

        // --- Namespaces: each prefix declared, as the Windows DOM requires
        {"namespaces", "a declared prefix", Attributes(" xmlns:p=\"urn:p\" p:a=\"1\""), L, "d"},
        // Wine differs: Windows' MSXML refuses a prefix that no xmlns attribute declares ("Reference to
        // undeclared namespace prefix"); Wine's MSXML, built on libxml2, reports it as a namespace warning
        // only and loads the document (the element prefix leaves DESCRIBE with an element, so the format
        // check fails; the attribute prefix changes nothing the loader reads).
        {"namespaces", "an undeclared element prefix", Describe("<p:x/>"), F, "", M},
        {"namespaces", "an undeclared attribute prefix", Attributes(" p:a=\"1\""), F, "", L},
        {"namespaces", "one attribute twice through two prefixes",
         Attributes(" xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:a=\"1\" q:a=\"2\""), F},

        // --- Document type declaration and internal subset [28]-[35]:
        // refused outright, so no entity is ever declared or expanded
        {"declarations", "DOCTYPE without a subset", Prolog(kDecl + "<!DOCTYPE ROOT>\n"), F},
        {"declarations", "DOCTYPE with an external subset",
         Prolog(kDecl + "<!DOCTYPE ROOT SYSTEM \"config.dtd\">\n"), F},
        {"declarations", "DOCTYPE after the element", Epilog("<!DOCTYPE ROOT>"), F},
        {"declarations", "DOCTYPE inside the element", Describe("<!DOCTYPE ROOT>"), F},
        {"declarations", "an element declaration outside a DOCTYPE", Prolog(kDecl + "<!ELEMENT ROOT ANY>\n"), F},
        {"internal subset", "an empty internal subset", Prolog(kDecl + "<!DOCTYPE ROOT []>\n"), F},
        {"internal subset", "a declared entity (that would expand to a value)",
         WithEntity("<!ENTITY e \"x\">", "&e;"), F},
        {"internal subset", "a parameter entity", Prolog(kDecl + "<!DOCTYPE ROOT [<!ENTITY % p \"\"> %p;]>\n"), F},
        {"internal subset", "a malformed subset", Prolog(kDecl + "<!DOCTYPE ROOT [<!ENTITY>]>\n"), F},
        {"internal subset", "an attribute default", Prolog(kDecl + "<!DOCTYPE ROOT [<!ATTLIST C a CDATA \"1\">]>\n"), F},
    };
}

// Gives the test a folder of its own and directs the loader to it for as long as the test runs.
// SetUp and TearDown work in opposite order: folder, path, scope, then scope and folder.
class ConfigWellFormedTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // The random part keeps test processes that run at the same time from writing over each
        // other's configuration file.
        Folder = fs::temp_directory_path() / ("upcheck-wf-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(Folder);
        Host.AppPath = Folder.string() + "/";
        // The scope starts only once the folder exists and AppPath is complete, so nothing can ask
        // the host for a half-set path.
        Scope.emplace(Host);
    }
    void TearDown() override {
        // Ends the scope before the folder goes, so the host services never name a folder that has
        // been removed.
        Scope.reset();
        // With an error code remove_all reports a failure instead of throwing, so a file that
        // cannot be deleted does not fail the test.
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }

    // What the loader makes of `bytes`: the result, and the message or the
    // stored DESCRIBE.
    std::pair<Result, std::string> Load(const std::string& bytes) {
        // Every row uses this one path, so each call writes its bytes over the file of the row
        // before.
        const std::string path = Host.AppPath + kCommuniConfigFileName;
        test::WriteTestFile(path, bytes);
        // A new request for each call, so a configuration stored by an earlier row cannot be
        // mistaken for this one's.
        TDataVO request;
        std::string message;
        if (LoadCommuniConfig(request, message)) {
            // The cast yields null both for a missing object and for one of another type. The text
            // "nothing stored" then fails the comparison in the test instead of crashing on a null
            // pointer.
            auto* config = dynamic_cast<TCommuniConfig*>(request.GetObject(kCommuniConfigKey, nullptr));
            return {Result::Loads, config ? config->GetDescribe() : "nothing stored"};
        }
        // Both messages are written out in full and compared whole, path included, so a change in
        // the loader's wording or in the path it reports shows up as a failing row.
        const std::string loadFailure = "网络配置文件[" + path + "]加载失败,请检查!";
        const std::string formatFailure = "网络配置文件[" + path + "]格式不正确,请检查!";
        if (message == loadFailure) return {Result::LoadFails, ""};
        if (message == formatFailure) return {Result::FormatFails, ""};
        // An unknown message is counted as a load failure but carries text. A row that expects
        // LoadFails therefore still fails, at the check for an empty text, and prints the message.
        return {Result::LoadFails, "unexpected message: " + message};
    }

    fs::path Folder;
    FolderHost Host;
    // Declared after Host so that it is destroyed first, should TearDown not have reset it. It is
    // optional because it can only be built once SetUp has filled in the path.
    std::optional<ScopedHostServices> Scope;
};

// Lets a mismatch print as words, such as "loads" against "load failure", instead of as bare enum
// values.
const char* Name(Result r) {
    switch (r) {
        case Result::Loads: return "loads";
        case Result::LoadFails: return "load failure";
        case Result::FormatFails: return "format failure";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new result is left out.
    return "?";
}

TEST_F(ConfigWellFormedTest, EveryRuleGivesTheSameResultOnBothReaders) {
    const bool wine = test::RunsUnderWine();
    for (const Row& row : Rows()) {
        SCOPED_TRACE(std::string(row.Rule) + ": " + row.Label);
        // The Wine result applies only when both hold: the test runs under Wine and the row sets
        // one. The undeclared element prefix, for instance, expects LoadFails on the other builds
        // and FormatFails under Wine.
        const Result expected = wine && row.UnderWine ? *row.UnderWine : row.Expected;
        const auto [result, text] = Load(row.Bytes);
        // An EXPECT and not an ASSERT, so one wrong row does not hide the rows after it; the trace
        // above names the rule and the case.
        EXPECT_STREQ(Name(result), Name(expected));
        // Texts are compared only when both sides load. If a load was expected and did not happen,
        // the line above has already reported it. NativeText is applied because the table holds
        // UTF-8.
        if (expected == Result::Loads && result == Result::Loads) {
            // A row that loads under Wine only holds the DESCRIBE every file has.
            EXPECT_EQ(text, test::NativeText(row.Expected == Result::Loads ? row.Text : kDescribe));
        } else if (expected != Result::Loads) {
            // Load gives an empty text only for the two known messages, so this also catches a
            // failure with any other message.
            EXPECT_EQ(text, "");
        }
    }
}

// Every rule of the list above has a row that loads or fails as it should,
// and the table is not one-sided.
TEST(ConfigWellFormedTable, CoversEveryRuleWithBothOutcomes) {
    // Has to be kept in step with the rule names in Rows: a new group of rows is checked for
    // coverage only after its name is added here.
    const char* const rules[] = {"document",  "prolog",     "characters", "names",        "references",
                                 "comments",  "instructions", "CDATA",    "attributes",   "nesting",
                                 "namespaces", "declarations", "internal subset"};
    const std::vector<Row> rows = Rows();
    for (const char* rule : rules) {
        SCOPED_TRACE(rule);
        int failing = 0;
        // Adds one for each row where both comparisons hold. Rows expecting FormatFails do not
        // count, because there the document itself was accepted.
        for (const Row& row : rows) failing += std::string(row.Rule) == rule && row.Expected == Result::LoadFails;
        EXPECT_GT(failing, 0);
    }
    // Counted over the whole table and not for each rule, since some rules have no loading row at
    // all: under "declarations" and "internal subset" every row expects a load failure.
    int loading = 0;
    for (const Row& row : rows) loading += row.Expected == Result::Loads;
    EXPECT_GT(loading, 10);
}

}  // namespace
