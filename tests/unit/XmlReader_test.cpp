// The XML document reader's operations and the encoding converter, on their
// own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "common/PlatformFacts.h"
#include "platform/f_TextEncoding.h"
#include "platform/f_XmlReader.h"

using namespace upcheck;
namespace fs = std::filesystem;

namespace {

class XmlReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        File = fs::temp_directory_path() / ("upcheck-xml-" + std::to_string(random()) + std::to_string(random()) + ".xml");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(File, ec);
    }
    std::unique_ptr<IXmlDocument> Load(const std::string& bytes) {
        std::ofstream(File, std::ios::binary | std::ios::trunc) << bytes;
        auto doc = CreateXmlDocument();
        doc->LoadFromFile(File.string());
        return doc;
    }
    fs::path File;
};

TEST_F(XmlReaderTest, ChildNodesKeepCommentsInstructionsTextAndCdataButNotWhitespace) {
    auto doc = Load("<?xml version=\"1.0\"?>\n<!-- before -->\n<R>\n  <A>1</A>\n  <!-- c -->\n  <?pi data?>\n"
                    "  text\n  <![CDATA[ cd ]]>\n  <B/>\n</R>\n");
    const auto root = doc->DocumentElement();
    ASSERT_EQ(root->ChildCount(), 6);  // A, comment, pi, text, cdata, B
    EXPECT_EQ(root->ChildAt(0)->Text(), "1");
    EXPECT_THROW(root->ChildAt(1)->Text(), EXmlError);  // a comment is not an element
    EXPECT_EQ(root->ChildAt(5)->Text(), "");
    EXPECT_EQ(root->ChildAt(1)->ChildCount(), 0);
    EXPECT_EQ(root->ChildAt(1)->FindChild("A"), nullptr);
    EXPECT_THROW(root->ChildAt(6), std::out_of_range);
    EXPECT_THROW(root->ChildAt(-1), std::out_of_range);
}

TEST_F(XmlReaderTest, FindChildMatchesNameOrLocalNameExactlyAmongDirectChildren) {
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
    EXPECT_EQ(doc->DocumentElement()->ChildCount(), 0);
    std::ofstream(File, std::ios::binary | std::ios::trunc) << "<Second><x/></Second>";
    doc->LoadFromFile(File.string());
    EXPECT_EQ(doc->DocumentElement()->ChildCount(), 1);
    std::ofstream(File, std::ios::binary | std::ios::trunc) << "<broken>";
    EXPECT_THROW(doc->LoadFromFile(File.string()), EXmlError);
    EXPECT_THROW(doc->DocumentElement(), EXmlError);
    EXPECT_THROW(doc->LoadFromFile((File.string() + ".absent")), EXmlError);
    EXPECT_THROW(CreateXmlDocument()->DocumentElement(), EXmlError);
}

TEST(TextEncodingTest, ConvertsKnownEncodingsAndRefusesTheRest) {
    struct Row {
        const char* Label;
        std::string Bytes;
        std::string Encoding;
        bool Ok;
        std::string Utf8;
    };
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
        std::string out = "stale";
        EXPECT_EQ(ConvertToUtf8(row.Bytes, row.Encoding, out), row.Ok);
        EXPECT_EQ(out, row.Utf8);
    }
}

}  // namespace
