// The XML document reader's operations and the encoding converter, on their
// own.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "common/PlatformFacts.h"
#include "common/TestFiles.h"
#include "platform/f_TextEncoding.h"
#include "platform/f_XmlEncoding.h"
#include "platform/f_XmlReader.h"

using namespace upcheck;
namespace fs = std::filesystem;

namespace {

// Exercises XML loading through real temporary files, and encoding detection and conversion to
// UTF-8 directly on byte strings. The fixture picks a path before each test; Load writes the given
// bytes there, parses them into a new document and passes its ownership to the test, and TearDown
// removes the file. A test that needs a second load writes to the same path again and calls
// LoadFromFile on the document it already holds. The two table-driven tests use no fixture: they
// walk rows of input and expected result, and a row with no encoding, or with Ok false, expects a
// refusal.
class XmlReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // Two random numbers in the name make it unlikely that test processes running at once
        // share a file. Only the path is made here; the file itself appears when a test writes it.
        File = fs::temp_directory_path() / ("upcheck-xml-" + std::to_string(random()) + std::to_string(random()) + ".xml");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove(File, ec);
    }
    std::unique_ptr<IXmlDocument> Load(const std::string& bytes) {
        test::WriteTestFile(File, bytes);
        auto doc = CreateXmlDocument();
        // A parse failure leaves Load as an exception, so inputs that must fail are loaded by the
        // test itself inside EXPECT_THROW.
        doc->LoadFromFile(File.string());
        return doc;
    }
    fs::path File;
};

TEST_F(XmlReaderTest, ChildNodesKeepCommentsInstructionsTextAndCdataButNotWhitespace) {
    // R holds five whitespace-only runs: before and after A, after the comment, before B and after
    // B. Keeping them would make the count 11 instead of 6. The blanks around "text" belong to a
    // node that has other characters, and the comment before R lies outside the root.
    auto doc = Load("<?xml version=\"1.0\"?>\n<!-- before -->\n<R>\n  <A>1</A>\n  <!-- c -->\n  <?pi data?>\n"
                    "  text\n  <![CDATA[ cd ]]>\n  <B/>\n</R>\n");
    const auto root = doc->DocumentElement();
    // An ASSERT, because the fixed indexes below mean nothing if the count differs.
    ASSERT_EQ(root->ChildCount(), 6);  // A, comment, pi, text, cdata, B
    EXPECT_EQ(root->ChildAt(0)->Text(), "1");
    EXPECT_THROW(root->ChildAt(1)->Text(), EXmlError);  // a comment is not an element
    EXPECT_EQ(root->ChildAt(5)->Text(), "");
    // Asking a comment for children is allowed and finds none; only asking for its text throws.
    EXPECT_EQ(root->ChildAt(1)->ChildCount(), 0);
    EXPECT_EQ(root->ChildAt(1)->FindChild("A"), nullptr);
    // Valid indexes run from 0 to 5, so 6 is the first one past the end.
    EXPECT_THROW(root->ChildAt(6), std::out_of_range);
    EXPECT_THROW(root->ChildAt(-1), std::out_of_range);
}

TEST_F(XmlReaderTest, FindChildMatchesNameOrLocalNameExactlyAmongDirectChildren) {
    // The prefixed p:K stands before the plain K on purpose: a search that preferred the full name
    // over the local name would return "plain" for "K". DEEP is a grandchild of R, so it must not
    // be found.
    auto doc = Load("<R xmlns:p=\"urn:p\"><X><DEEP>no</DEEP></X><p:K>ns</p:K><K>plain</K><k>lower</k><?PI v?></R>");
    const auto root = doc->DocumentElement();
    EXPECT_EQ(root->FindChild("DEEP"), nullptr);
    EXPECT_EQ(root->FindChild("K")->Text(), "ns");  // first of the local-name matches
    EXPECT_EQ(root->FindChild("p:K")->Text(), "ns");
    EXPECT_EQ(root->FindChild("k")->Text(), "lower");
    EXPECT_EQ(root->FindChild("Kk"), nullptr);
    ASSERT_NE(root->FindChild("PI"), nullptr);  // named by its target
    EXPECT_THROW(root->FindChild("PI")->Text(), EXmlError);
}

TEST_F(XmlReaderTest, TextOfAnElementIsItsSingleTextOrCdataOrEmpty) {
    // What counts is the number of child nodes left after whitespace-only runs are dropped. In h
    // the blanks around the CDATA go and one node remains, giving "z"; f has text plus CDATA and g
    // has text plus a comment, so both are refused, as is d with its child element.
    auto doc = Load("<R><a> x &amp; y </a><b><![CDATA[<raw>]]></b><c/><d><e/></d><f>t<![CDATA[c]]></f>"
                    "<g>t<!--c--></g><h>\n <![CDATA[z]]> \n</h><i>\r\nline\r\n</i></R>");
    const auto root = doc->DocumentElement();
    EXPECT_EQ(root->FindChild("a")->Text(), " x & y ");
    EXPECT_EQ(root->FindChild("b")->Text(), "<raw>");
    EXPECT_EQ(root->FindChild("c")->Text(), "");
    EXPECT_THROW(root->FindChild("d")->Text(), EXmlError);
    EXPECT_THROW(root->FindChild("f")->Text(), EXmlError);
    EXPECT_THROW(root->FindChild("g")->Text(), EXmlError);
    EXPECT_EQ(root->FindChild("h")->Text(), "z");
    EXPECT_EQ(root->FindChild("i")->Text(), "\nline\n");  // XML line-end normalisation only
}

TEST_F(XmlReaderTest, LoadingReplacesTheDocumentAndFailureLeavesNone) {
    auto doc = Load("<First/>");
    // The child count tells the documents apart: First has none, Second has one.
    EXPECT_EQ(doc->DocumentElement()->ChildCount(), 0);
    test::WriteTestFile(File, "<Second><x/></Second>");
    doc->LoadFromFile(File.string());
    EXPECT_EQ(doc->DocumentElement()->ChildCount(), 1);
    test::WriteTestFile(File, "<broken>");
    EXPECT_THROW(doc->LoadFromFile(File.string()), EXmlError);
    // The failed load must also discard Second, which had loaded well, so a caller cannot go on
    // reading old content after an error.
    EXPECT_THROW(doc->DocumentElement(), EXmlError);
    EXPECT_THROW(doc->LoadFromFile((File.string() + ".absent")), EXmlError);
    EXPECT_THROW(CreateXmlDocument()->DocumentElement(), EXmlError);
}

// ASCII text as UTF-16 bytes.
std::string Utf16Of(const std::string& ascii, bool bigEndian) {
    std::string out;
    // The braces build a string from a list of two characters, so the zero byte is kept. '<'
    // becomes 00 3C in big-endian order and 3C 00 in little-endian order.
    for (char c : ascii) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
}

TEST(XmlEncodingTest, DecidesByMarkFirstCharactersAndDeclaration) {
    const std::string gb = "<?xml version=\"1.0\" encoding=\"GB2312\"?>";
    const std::string utf16Decl = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><R/>";
    struct Row {
        const char* Label;
        std::string Bytes;
        std::optional<TXmlEncoding> Encoding;  // none: refused
        // Length in bytes of the byte order mark: 3 for UTF-8, 2 for UTF-16, 0 when there is none.
        std::size_t Mark = 0;
        std::string Attribute = "";  // the declaration's encoding attribute, as it stands
    };
    // Literals with zero bytes inside are given an explicit length, since they would otherwise end
    // at the first zero. The UTF-32 LE mark begins with the same FF FE as the UTF-16 LE mark, so
    // two bytes are not enough to decide. A label must also agree with the bytes: GB2312 is
    // accepted on plain bytes but refused after a UTF-8 or UTF-16 mark.
    const Row rows[] = {
        {"empty", "", TXmlEncoding::Utf8},
        {"no declaration", "<R/>", TXmlEncoding::Utf8},
        {"declaration without encoding", "<?xml version='1.0'?><R/>", TXmlEncoding::Utf8},
        {"an instruction named xml-stylesheet is no declaration", "<?xml-stylesheet href='a'?><R/>", TXmlEncoding::Utf8},
        {"GB2312 is code page 936", gb + "<R/>", TXmlEncoding::Gbk, 0, " encoding=\"GB2312\""},
        {"gbk, then standalone", "<?xml version=\"1.0\"  encoding = 'gbk' standalone='no'?>", TXmlEncoding::Gbk, 0,
         "  encoding = 'gbk'"},
        {"CP936", "<?xml version=\"1.0\" encoding=\"CP936\"?>", TXmlEncoding::Gbk, 0, " encoding=\"CP936\""},
        {"GB18030", "<?xml version=\"1.0\" encoding=\"GB18030\"?>", TXmlEncoding::Gb18030, 0, " encoding=\"GB18030\""},
        {"US-ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", TXmlEncoding::Ascii, 0, " encoding=\"US-ASCII\""},
        {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>", TXmlEncoding::Latin1, 0,
         " encoding=\"iso-8859-1\""},
        {"UTF-8 mark", "\xEF\xBB\xBF<R/>", TXmlEncoding::Utf8, 3},
        {"UTF-8 mark and declaration", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", TXmlEncoding::Utf8, 3,
         " encoding=\"UTF-8\""},
        {"UTF-8 mark with GB2312 declared", "\xEF\xBB\xBF" + gb, std::nullopt},
        {"UTF-16 LE mark", "\xFF\xFE" + Utf16Of("<R/>", false), TXmlEncoding::Utf16LE, 2},
        {"UTF-16 BE mark", "\xFE\xFF" + Utf16Of("<R/>", true), TXmlEncoding::Utf16BE, 2},
        {"UTF-16 LE mark and declaration", "\xFF\xFE" + Utf16Of(utf16Decl, false), TXmlEncoding::Utf16LE, 2,
         " encoding=\"UTF-16\""},
        {"UTF-16 LE without mark, declared", Utf16Of(utf16Decl, false), TXmlEncoding::Utf16LE, 0,
         " encoding=\"UTF-16\""},
        {"UTF-16 BE without mark, declared UTF-16BE",
         Utf16Of("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?>", true), TXmlEncoding::Utf16BE, 0,
         " encoding=\"UTF-16BE\""},
        {"UTF-16 without mark or encoding", Utf16Of("<?xml version=\"1.0\"?><R/>", false), std::nullopt},
        {"UTF-16 BE label on little-endian text",
         "\xFF\xFE" + Utf16Of("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?>", false), std::nullopt},
        {"UTF-16 mark with GB2312 declared", "\xFE\xFF" + Utf16Of(gb, true), std::nullopt},
        {"UTF-16 declared on single bytes", utf16Decl, std::nullopt},
        {"UTF-32 LE mark", std::string("\xFF\xFE\0\0<\0\0\0", 8), std::nullopt},
        {"UTF-32 BE mark", std::string("\0\0\xFE\xFF\0\0\0<", 8), std::nullopt},
        {"UTF-32 BE without mark", std::string("\0\0\0<\0\0\0R", 8), std::nullopt},
        {"UTF-32 LE without mark", std::string("<\0\0\0R\0\0\0", 8), std::nullopt},
        {"UCS-4 unusual order", std::string("\0<\0\0R\0\0\0", 8), std::nullopt},
        {"EBCDIC", "\x4C\x6F\xA7\x94", std::nullopt},
        {"UTF-32 label", "<?xml version=\"1.0\" encoding=\"UTF-32\"?>", std::nullopt},
        {"a label outside the list", "<?xml version=\"1.0\" encoding=\"BIG5\"?>", std::nullopt},
        {"version 1.1", "<?xml version=\"1.1\"?>", std::nullopt},
        {"no version", "<?xml encoding=\"UTF-8\"?>", std::nullopt},
        {"a space in the label", "<?xml version=\"1.0\" encoding=\"GB 2312\"?>", std::nullopt},
        {"a label starting with a digit", "<?xml version=\"1.0\" encoding=\"8859-1\"?>", std::nullopt},
        {"a Chinese label", "<?xml version=\"1.0\" encoding=\"\xE4\xB8\xAD\"?>", std::nullopt},
        {"an iconv suffix", "<?xml version=\"1.0\" encoding=\"GB2312//IGNORE\"?>", std::nullopt},
        {"encoding after standalone", "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"GBK\"?>", std::nullopt},
        {"declaration never closed", "<?xml version=\"1.0\" encoding=\"GBK\"", std::nullopt},
        {"mismatched quotes", "<?xml version=\"1.0' ?>", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Label);
        if (!row.Encoding) {
            EXPECT_THROW(DetectXmlEncoding(row.Bytes), EXmlError);
            // The refused rows stop here, as the checks below dereference Encoding.
            continue;
        }
        const TXmlSourceEncoding source = DetectXmlEncoding(row.Bytes);
        EXPECT_EQ(static_cast<int>(source.Encoding), static_cast<int>(*row.Encoding));
        EXPECT_EQ(source.MarkBytes, row.Mark);
        // The attribute's place counts characters after the mark: two bytes each in UTF-16.
        const bool utf16 = source.Encoding == TXmlEncoding::Utf16LE || source.Encoding == TXmlEncoding::Utf16BE;
        const std::size_t unit = utf16 ? 2 : 1;
        std::string attribute;
        // In the row with a UTF-16 LE mark and declaration, 19 characters precede the attribute,
        // so its leading blank is read at byte 2 + 19 * 2 = 40. Big-endian text adds 1 to skip the
        // zero high byte. Without an encoding attribute the range must be empty.
        for (std::size_t i = source.EncodingAttributeBegin; i < source.EncodingAttributeEnd; ++i) {
            attribute += row.Bytes[row.Mark + i * unit + (source.Encoding == TXmlEncoding::Utf16BE ? 1 : 0)];
        }
        EXPECT_EQ(attribute, row.Attribute);
    }
}

TEST(TextEncodingTest, ConvertsKnownEncodingsAndRefusesTheRest) {
    struct Row {
        const char* Label;
        std::string Bytes;
        std::string Encoding;
        bool Ok;
        std::string Utf8;
    };
    // Where the system lacks GB18030, its row expects a refusal and empty output instead of being
    // skipped.
    const bool gb18030 = test::EncodingAvailable("GB18030");  // not every system has it (Wine has not)
    const Row rows[] = {
        {"GB2312", "\xD6\xD0\xCE\xC4", "GB2312", true, "\xE4\xB8\xAD\xE6\x96\x87"},
        // GB2312 is read as code page 936, as Windows reads it: characters only GBK has, and
        // A1A4 as U+00B7 (not U+30FB).
        {"GB2312 label on GBK-only characters", "\x82\x83\xE9\x46\xA1\xA4", "GB2312", true,
         "\xE5\x80\x91\xE9\x95\x95\xC2\xB7"},
        {"GBK in small letters", "\xD6\xD0", "gbk", true, "\xE4\xB8\xAD"},
        {"GB18030 four bytes", "\x81\x30\x81\x30", "GB18030", gb18030, gb18030 ? "\xC2\x80" : ""},
        {"UTF-16LE", std::string("A\0\x2D\x4E", 4), "UTF-16LE", true, "A\xE4\xB8\xAD"},
        {"UTF-8 checked", "ok \xE4\xB8\xAD", "UTF-8", true, "ok \xE4\xB8\xAD"},
        {"empty input", "", "GB2312", true, ""},
        {"invalid UTF-8", "\xC3\x28", "UTF-8", false, ""},
        {"invalid GB2312", "\xFF\xFF", "GB2312", false, ""},
        {"cut short", "\xD6", "GB2312", false, ""},
        {"unknown name", "abc", "NO-SUCH-ENCODING", false, ""},
        {"empty name", "abc", "", false, ""},
        {"iconv suffix", "\xFF", "GB2312//IGNORE", false, ""},
        {"translit suffix", "abc", "UTF-8//TRANSLIT", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Label);
        // The old content shows that the output is replaced, not appended to, and that it is
        // emptied on failure and for empty input.
        std::string out = "stale";
        EXPECT_EQ(ConvertToUtf8(row.Bytes, row.Encoding, out), row.Ok);
        EXPECT_EQ(out, row.Utf8);
    }
}

}  // namespace
