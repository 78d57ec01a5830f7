// Loader of MainCommunication.ncc: the messages of every failure with the full
// path, the structure rules, value rules, encodings and hostile documents.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// Stands in for the host application. The loader tests depend on the application path alone, so
// the other two calls give the simplest workable answers: the supplied default and a plain column
// split.
class FakeHost : public IHostServices {
public:
    std::string AppPath;
    std::string GetAppPath() override { return AppPath; }
    std::string GetUserConfigParam(const std::string&, const std::string&, const std::string& d) override { return d; }
    std::string GetCol(const std::string& text, std::int32_t index, char sep) override {
        return SplitColumn(text, index, sep);
    }
};

// A folder of its own per test, removed afterwards.
fs::path MakeTempFolder() {
    // Test information exists only while a test is running, so this may be called from SetUp() or
    // a test body but not during static initialisation.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Two random numbers beside the test name keep parallel or repeated runs of the same test from
    // sharing a folder.
    std::random_device random;
    const std::string name = std::string("upcheck-loader-") + info->name() + "-" + std::to_string(random()) +
                             std::to_string(random());
    fs::path dir = fs::temp_directory_path() / name;
    fs::create_directories(dir);
    return dir;
}

// A document with `inner` as the content of COMMUNICATIONS.
std::string Doc(const std::string& inner) {
    // A child of COMMUNICATIONS passed in `inner` stands at depth 3 and its children at depth 4;
    // the depth limit test relies on this. The line breaks and indents around `inner` put
    // whitespace text directly in COMMUNICATIONS, which the loader has to tolerate.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ROOT>\n  <COMMUNICATIONS>\n" + inner +
           "\n  </COMMUNICATIONS>\n</ROOT>\n";
}

// The loaded configuration as a compact text: the name and every value that
// differs from its default, then the servers as address:port/action.
std::string Render(const TDataVO& request) {
    // "-" means that nothing is stored under the key. It differs from a stored configuration
    // without values, which would render as "name=".
    auto* obj = request.GetObject(kCommuniConfigKey, nullptr);
    if (obj == nullptr) return "-";
    auto* config = dynamic_cast<TCommuniConfig*>(obj);
    if (config == nullptr) return "not a configuration";
    std::ostringstream s;
    s << "name=" << config->GetName();
    // Empty texts and zero numbers are left out to keep expectations short. An explicit 0
    // therefore looks like an absent value, and a test that must tell them apart has to read the
    // getter.
    auto text = [&](const char* key, const std::string& v) {
        if (!v.empty()) s << ";" << key << "=" << v;
    };
    auto num = [&](const char* key, std::int32_t v) {
        if (v != 0) s << ";" << key << "=" << v;
    };
    text("desc", config->GetDescribe());
    num("stype", config->GetServerType());
    num("timeout", config->GetTimeout());
    num("ctype", config->GetCommunType());
    num("ztype", config->GetCompressType());
    text("zcomp", config->GetCompressComponent());
    num("ytype", config->GetCryptType());
    text("ycomp", config->GetCryptComponent());
    num("ssl", config->GetSSLEnable());
    text("sslm", config->GetSSLMethod());
    num("vpeer", config->GetSSLVerifyPeer());
    num("fnpc", config->GetSSLFailIfNoPeerCert());
    num("vonce", config->GetSSLVerifyClientOnce());
    num("depth", config->GetSSLCertDepth());
    if (config->GetServerCount() > 0) {
        s << ";servers=";
        for (std::int32_t i = 0; i < config->GetServerCount(); ++i) {
            const TCommuniServer& server = config->GetServer(i);
            // Port and action are written even when empty, so a blank server still shows as ":0/"
            // and the number of servers can be read from the text.
            s << (i ? "," : "") << server.Address << ":" << server.Port << "/" << server.Action;
        }
    }
    return s.str();
}

// The first four are results of a normal return, told apart by the boolean and the message. Raises
// stands for an exception leaving the loader, of whatever type.
enum class Outcome { Ok, Missing, LoadFailure, Format, Raises };

// Each test gets its own folder and host, so a configuration file written by one test cannot be
// found by the next.
class ConfigLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Folder = MakeTempFolder();
        // The trailing slash is needed because the loader joins the application path and the file
        // name without adding a separator.
        Host.AppPath = Folder.string() + "/";
        // The host scope starts only once AppPath is set, and it refers to Host itself, so a test
        // may still change Host.AppPath later and the loader will see the new value.
        Scope.emplace(Host);
    }
    void TearDown() override {
        // The host scope ends before the folder is removed and while Host is still alive.
        Scope.reset();
        // With the error_code form a failed removal is ignored instead of throwing out of
        // TearDown().
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }

    // Built by plain concatenation, as the loader does it, so that the path quoted in the messages
    // matches byte for byte.
    std::string Path() const { return Host.AppPath + "MainCommunication.ncc"; }
    void Write(const std::string& bytes) { test::WriteTestFile(Path(), bytes); }

    // Repeats the loader's messages literally on purpose: taking them from the library would hide
    // an accidental change of the wording.
    std::string Expected(Outcome outcome) const {
        switch (outcome) {
            case Outcome::Missing: return "网络配置文件[" + Path() + "]不存在,请检查配置!";
            case Outcome::LoadFailure: return "网络配置文件[" + Path() + "]加载失败,请检查!";
            case Outcome::Format: return "网络配置文件[" + Path() + "]格式不正确,请检查!";
            // Success and an exception share a rule: the caller's message is left as it was.
            case Outcome::Ok:
            case Outcome::Raises: return kUntouched;
        }
        return {};
    }

    // Runs the loader on `request` and checks the result and message that
    // `outcome` stands for.
    void LoadExpecting(Outcome outcome, TDataVO& request) {
        // The message is preset to a non-empty text so that a loader clearing it on success would
        // be noticed.
        std::string message = kUntouched;
        if (outcome == Outcome::Raises) {
            EXPECT_ANY_THROW(LoadCommuniConfig(request, message));
        } else {
            const bool ok = LoadCommuniConfig(request, message);
            EXPECT_EQ(ok, outcome == Outcome::Ok);
        }
        // This comparison also runs after an exception, since EXPECT_ANY_THROW carries on; a
        // message written before the throw would fail here.
        EXPECT_EQ(message, Expected(outcome));
    }

    static constexpr const char* kUntouched = "message before the call";
    fs::path Folder;
    FakeHost Host;
    // Optional so that the scope is created in SetUp() rather than with the fixture. Declared
    // after Host, it would also be destroyed first if TearDown() did not reset it.
    std::optional<ScopedHostServices> Scope;
};

// ---------------------------------------------------------------------------
// The failure table, row by row, with the exact texts and the full path.

TEST_F(ConfigLoaderTest, MissingFileOrFolderAtThePathReportsNotFoundAndLeavesTheRequest) {
    TDataVO request;
    // An unrelated entry shows that a failing load neither clears the request nor adds to it; the
    // count of 1 at the end proves both.
    request.SetString("keep", "x");
    LoadExpecting(Outcome::Missing, request);
    fs::create_directory(Path());  // a folder of that name is no file
    LoadExpecting(Outcome::Missing, request);
    EXPECT_EQ(request.Items().size(), 1u);
    EXPECT_EQ(request.GetString("keep", ""), "x");
}

TEST_F(ConfigLoaderTest, PathIsTheAppFolderWithTheFileNameAppendedWithoutSeparator) {
    // Ends in a name fragment instead of a slash. A loader that joined path and name as a folder
    // and a file would look for "prefix-/MainCommunication.ncc" and miss the file.
    Host.AppPath = Folder.string() + "/prefix-";
    TDataVO request;
    LoadExpecting(Outcome::Missing, request);  // Expected() quotes ".../prefix-MainCommunication.ncc"
    test::WriteTestFile(Folder / "prefix-MainCommunication.ncc", Doc("<C><NAME>p</NAME></C>"));
    LoadExpecting(Outcome::Ok, request);
    EXPECT_EQ(Render(request), "name=p");
}

TEST_F(ConfigLoaderTest, UnreadableFileReportsLoadFailure) {
    // Larger than the reader accepts: refused as unreadable (sparse, so cheap).
    Write("");
    // 64 * 1024 * 1024 + 1 = 67108865 bytes, one byte over 64 MiB. The file has to exist before it
    // can be resized, hence the empty write above.
    fs::resize_file(Path(), 64u * 1024u * 1024u + 1u);
    TDataVO request;
    request.SetString("keep", "x");
    LoadExpecting(Outcome::LoadFailure, request);
    EXPECT_EQ(request.Items().size(), 1u);
}

#if defined(__linux__)
TEST_F(ConfigLoaderTest, FifoAtThePathFailsToLoadInsteadOfBlocking) {
    // Nobody ever writes to the pipe: a reader that opened it blocking would
    // hang here, and the test run's time limit would catch it.
    ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
    // The outcome is LoadFailure and not Missing: something does exist at the path and it is not a
    // folder, yet it cannot be loaded.
    TDataVO request;
    LoadExpecting(Outcome::LoadFailure, request);
}
#endif

TEST_F(ConfigLoaderTest, DocumentsThatDoNotLoadReportLoadFailure) {
    // Documents with a NUL need an explicit length, or the literal would end at the NUL: 6 + 1 + 7
    // = 14 bytes for the ROOT case. In the last case 2 bytes of mark are followed by 7, which
    // cannot be split into two-byte units.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file", ""},
        {"only a declaration", "<?xml version=\"1.0\"?>"},
        {"unclosed element", "<ROOT><COMMUNICATIONS>"},
        {"mismatched tags", "<ROOT></COMMUNICATIONS>"},
        {"two top elements", "<A/><B/>"},
        {"CDATA beside the top element", "<A/><![CDATA[x]]>"},
        {"plain text", "MainCommunication"},
        {"NUL byte", std::string("<ROOT>\0</ROOT>", 14)},
        {"internal DTD", "<!DOCTYPE ROOT [<!ELEMENT ROOT ANY>]><ROOT/>"},
        {"DOCTYPE after the element", "<ROOT/><!DOCTYPE ROOT>"},
        {"DOCTYPE inside content", "<ROOT><!DOCTYPE ROOT></ROOT>"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NO-SUCH-CODEPAGE\"?><ROOT/>"},
        {"encoding name with iconv suffix", "<?xml version=\"1.0\" encoding=\"GB2312//IGNORE\"?><ROOT/>"},
        {"invalid GB2312 bytes", "<?xml version=\"1.0\" encoding=\"GB2312\"?><ROOT>\xFF\xFF</ROOT>"},
        {"GB2312 cut in a character", "<?xml version=\"1.0\" encoding=\"GB2312\"?><ROOT/>\xB2"},
        {"invalid UTF-8", "<ROOT>\xC3\x28</ROOT>"},
        {"UTF-8 mark with another declaration", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"GBK\"?><ROOT/>"},
        {"UTF-16 declared on single bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><ROOT/>"},
        {"UTF-16 mark with odd length", std::string("\xFF\xFE<\0R\0/\0>", 9)},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        Write(bytes);
        // A new request per document keeps a configuration stored by one case from hiding that
        // another stored something.
        TDataVO request;
        LoadExpecting(Outcome::LoadFailure, request);
        EXPECT_EQ(Render(request), "-");
    }
}

// ---------------------------------------------------------------------------
// Structure and value rules: one table of documents and what they give.

struct DocCase {
    // Shown through SCOPED_TRACE, so a failing row can be found by its text.
    const char* Label;
    std::string Bytes;
    // Result and stored configuration are checked separately because they are independent: a
    // document can fail and still leave an earlier configuration in the request.
    Outcome Result;
    std::string Stored;  // Render() of the request afterwards
};

// Configurations are stored one after another, and a failure keeps what was stored before it. With
// "one", "two", a broken "three" and "four" the result is a format error with "name=two" left in
// the request. With no failure the last one stays, replacing the earlier one as a whole: "second"
// has its own timeout and nothing of "first".
std::vector<DocCase> StructureCases() {
    // Where a fault sits decides how it is reported. A missing NAME is a format error, while a
    // NAME that is present but empty or not plain text raises. Other configuration values must not
    // be empty when present, but PORT, SERVERIP and SERVERACTION of a server may be. Nodes that
    // are not elements are refused in COMMUNICATIONS, counted as blank servers in SERVERS, and
    // ignored inside a configuration or a server.
    return {
        {"two configurations: the second stays",
         Doc("<C><NAME>first</NAME><TIMEOUT>1</TIMEOUT></C><C><NAME>second</NAME><TIMEOUT>2</TIMEOUT></C>"),
         Outcome::Ok, "name=second;timeout=2"},
        {"same NAME twice is no special case", Doc("<C><NAME>n</NAME><TIMEOUT>1</TIMEOUT></C><C><NAME>n</NAME></C>"),
         Outcome::Ok, "name=n"},
        {"any name text, untrimmed", Doc("<X><NAME> 更新 server &amp; co </NAME></X>"), Outcome::Ok,
         "name= 更新 server & co "},
        {"character references", Doc("<C><NAME>&#20013;&#x6587;</NAME></C>"), Outcome::Ok, "name=中文"},
        {"empty COMMUNICATIONS", Doc(""), Outcome::Ok, "-"},
        {"self-closed COMMUNICATIONS", "<ROOT><COMMUNICATIONS/></ROOT>", Outcome::Ok, "-"},
        {"no COMMUNICATIONS", "<ROOT><OTHER><C><NAME>x</NAME></C></OTHER></ROOT>", Outcome::Ok, "-"},
        {"COMMUNICATIONS only as a grandchild",
         "<ROOT><WRAP><COMMUNICATIONS><C><NAME>x</NAME></C></COMMUNICATIONS></WRAP></ROOT>", Outcome::Ok, "-"},
        {"top element is COMMUNICATIONS itself", "<COMMUNICATIONS><C><NAME>x</NAME></C></COMMUNICATIONS>",
         Outcome::Ok, "-"},
        {"first COMMUNICATIONS counts",
         "<ROOT><COMMUNICATIONS><C><NAME>a</NAME></C></COMMUNICATIONS>"
         "<COMMUNICATIONS><C><NAME>b</NAME></C></COMMUNICATIONS></ROOT>",
         Outcome::Ok, "name=a"},
        {"namespaced element found by local name",
         "<ROOT xmlns:n=\"urn:x\"><n:COMMUNICATIONS><C><n:NAME>ns</n:NAME></C></n:COMMUNICATIONS></ROOT>",
         Outcome::Ok, "name=ns"},
        {"third of three fails, second stays",
         Doc("<C><NAME>one</NAME></C><C><NAME>two</NAME></C><C><NAME>three</NAME><TIMEOUT>x</TIMEOUT></C>"
             "<C><NAME>four</NAME></C>"),
         Outcome::Format, "name=two"},
        {"all values",
         Doc("<C><NAME>all</NAME><DESCRIBE>d</DESCRIBE><SERVERTYPE>1</SERVERTYPE><TIMEOUT>30</TIMEOUT>"
             "<COMMUNTYPE>2</COMMUNTYPE><COMPRESSTYPE>3</COMPRESSTYPE><COMPRESSCOMPONENT>zc</COMPRESSCOMPONENT>"
             "<CRYPTTYPE>4</CRYPTTYPE><CRYPTCOMPONENT>yc</CRYPTCOMPONENT><SSLENABLE>5</SSLENABLE>"
             "<SSLMETHOD>m</SSLMETHOD><SSLVERIFYPEER>6</SSLVERIFYPEER><SSLFAILIFNOPEERCERT>7</SSLFAILIFNOPEERCERT>"
             "<SSLVERIFYCLIENTONCE>8</SSLVERIFYCLIENTONCE><SSLCERTDEPTH>-9</SSLCERTDEPTH>"
             "<SERVERS><S><SERVERIP>h1</SERVERIP><PORT>80</PORT><SERVERACTION>a/b</SERVERACTION></S>"
             "<S><SERVERIP>h2</SERVERIP><PORT>8080</PORT></S></SERVERS></C>"),
         Outcome::Ok,
         "name=all;desc=d;stype=1;timeout=30;ctype=2;ztype=3;zcomp=zc;ytype=4;ycomp=yc;ssl=5;sslm=m;vpeer=6;"
         "fnpc=7;vonce=8;depth=-9;servers=h1:80/a/b,h2:8080/"},
        {"any order, other names and attributes ignored",
         Doc("<C id=\"1\"><EXTRA>e</EXTRA><TIMEOUT unit=\"s\">5</TIMEOUT><SERVERS><S><PORT>1</PORT></S></SERVERS>"
             "<NAME lang=\"x\">o</NAME></C>"),
         Outcome::Ok, "name=o;timeout=5;servers=:1/"},
        {"line breaks inside PORT are kept, so it is no integer",
         Doc("\n\t<C>\r\n\t\t<NAME>w</NAME>\n\t\t<SERVERS>\n\t\t\t<S>\n\t\t\t\t<PORT>\n7\n</PORT>\n\t\t\t</S>\n"
             "\t\t</SERVERS>\n\t</C>\n"),
         Outcome::Format, "-"},
        {"whitespace around elements only",
         Doc("\n\t<C>\r\n\t\t<NAME>w</NAME>\n\t\t<SERVERS>\n\t\t\t<S>\n\t\t\t\t<PORT>7</PORT>\n\t\t\t</S>\n"
             "\t\t</SERVERS>\n\t</C>\n"),
         Outcome::Ok, "name=w;servers=:7/"},
        {"two TIMEOUT elements: the first counts", Doc("<C><NAME>t</NAME><TIMEOUT>3</TIMEOUT><TIMEOUT>x</TIMEOUT></C>"),
         Outcome::Ok, "name=t;timeout=3"},
        {"TIMEOUT only in an attribute is empty", Doc("<C><NAME>t</NAME><TIMEOUT value=\"5\"/></C>"),
         Outcome::Format, "-"},
        {"Name and name are not NAME", Doc("<C><Name>a</Name><name>b</name></C>"), Outcome::Format, "-"},
        {"configuration without NAME", Doc("<C><TIMEOUT>1</TIMEOUT></C>"), Outcome::Format, "-"},
        {"comment directly in COMMUNICATIONS", Doc("<C><NAME>a</NAME></C><!-- note -->"), Outcome::Format,
         "name=a"},
        {"processing instruction directly in COMMUNICATIONS", Doc("<?app hint?><C><NAME>a</NAME></C>"),
         Outcome::Format, "-"},
        {"text directly in COMMUNICATIONS", Doc("<C><NAME>a</NAME></C>stray"), Outcome::Format, "name=a"},
        {"CDATA directly in COMMUNICATIONS", Doc("<![CDATA[x]]>"), Outcome::Format, "-"},
        {"comment in SERVERS adds an empty server",
         Doc("<C><NAME>c</NAME><SERVERS><!-- s --><S><SERVERIP>h</SERVERIP></S></SERVERS></C>"), Outcome::Ok,
         "name=c;servers=:0/,h:0/"},
        {"text in SERVERS adds an empty server", Doc("<C><NAME>c</NAME><SERVERS>x</SERVERS></C>"), Outcome::Ok,
         "name=c;servers=:0/"},
        {"empty SERVERS", Doc("<C><NAME>c</NAME><SERVERS/></C>"), Outcome::Ok, "name=c"},
        {"comments in a configuration and a server are ignored",
         Doc("<C><!-- a --><NAME>c</NAME><SERVERS><S><!-- b --><PORT>2</PORT></S></SERVERS><?pi x?></C>"),
         Outcome::Ok, "name=c;servers=:2/"},
        {"server without PORT, with empty PORT, empty SERVERIP and SERVERACTION",
         Doc("<C><NAME>s</NAME><SERVERS><S><SERVERIP>a</SERVERIP></S><S><PORT/><SERVERIP></SERVERIP>"
             "<SERVERACTION/></S></SERVERS></C>"),
         Outcome::Ok, "name=s;servers=a:0/,:0/"},
        {"PORT with letters", Doc("<C><NAME>s</NAME><SERVERS><S><PORT>http</PORT></S></SERVERS></C>"),
         Outcome::Format, "-"},
        {"SERVERIP with a child element", Doc("<C><NAME>s</NAME><SERVERS><S><SERVERIP><B/></SERVERIP></S></SERVERS></C>"),
         Outcome::Format, "-"},
        {"TIMEOUT and SERVERTYPE inside a server are ignored",
         Doc("<C><NAME>s</NAME><SERVERS><S><TIMEOUT>9</TIMEOUT><SERVERTYPE>x</SERVERTYPE></S></SERVERS></C>"),
         Outcome::Ok, "name=s;servers=:0/"},
        {"empty DESCRIBE", Doc("<C><NAME>d</NAME><DESCRIBE></DESCRIBE></C>"), Outcome::Format, "-"},
        {"empty TIMEOUT", Doc("<C><NAME>d</NAME><TIMEOUT/></C>"), Outcome::Format, "-"},
        {"whitespace-only DESCRIBE is empty", Doc("<C><NAME>d</NAME><DESCRIBE>  </DESCRIBE></C>"), Outcome::Format,
         "-"},
        {"empty SSLMETHOD", Doc("<C><NAME>d</NAME><SSLMETHOD/></C>"), Outcome::Format, "-"},
        {"texts are not trimmed", Doc("<C><NAME>d</NAME><DESCRIBE>  two words \n</DESCRIBE></C>"), Outcome::Ok,
         "name=d;desc=  two words \n"},
        {"CDATA value", Doc("<C><NAME><![CDATA[<n&m>]]></NAME><DESCRIBE><![CDATA[ x ]]></DESCRIBE></C>"),
         Outcome::Ok, "name=<n&m>;desc= x "},
        {"whitespace around a CDATA section is dropped", Doc("<C><NAME>c</NAME><DESCRIBE>\n  <![CDATA[v]]>\n</DESCRIBE></C>"),
         Outcome::Ok, "name=c;desc=v"},
        {"empty CDATA in DESCRIBE is empty", Doc("<C><NAME>c</NAME><DESCRIBE><![CDATA[]]></DESCRIBE></C>"),
         Outcome::Format, "-"},
        {"value with a child element", Doc("<C><NAME>c</NAME><DESCRIBE><B>x</B></DESCRIBE></C>"), Outcome::Format,
         "-"},
        {"value with a comment", Doc("<C><NAME>c</NAME><DESCRIBE>x<!-- y --></DESCRIBE></C>"), Outcome::Format, "-"},
        {"value with text and CDATA", Doc("<C><NAME>c</NAME><DESCRIBE>x<![CDATA[y]]></DESCRIBE></C>"),
         Outcome::Format, "-"},
        {"integer with a comment", Doc("<C><NAME>c</NAME><TIMEOUT>5<!-- s --></TIMEOUT></C>"), Outcome::Format, "-"},
        {"empty NAME raises", Doc("<C><NAME>a</NAME></C><C><NAME/></C>"), Outcome::Raises, "name=a"},
        {"whitespace-only NAME raises", Doc("<C><NAME> </NAME></C>"), Outcome::Raises, "-"},
        {"NAME with a child element raises", Doc("<C><NAME><B>x</B></NAME></C>"), Outcome::Raises, "-"},
        {"NAME with a comment raises", Doc("<C><NAME>x<!-- y --></NAME></C>"), Outcome::Raises, "-"},
        {"NAME with text and CDATA raises", Doc("<C><NAME>x<![CDATA[y]]></NAME></C>"), Outcome::Raises, "-"},
        {"processing instruction named NAME raises", Doc("<C><?NAME x?></C>"), Outcome::Raises, "-"},
    };
}

TEST_F(ConfigLoaderTest, StructureAndValueRules) {
    // The loop keeps the returned vector alive until it ends, so the reference to each case stays
    // valid.
    for (const DocCase& c : StructureCases()) {
        SCOPED_TRACE(c.Label);
        Write(c.Bytes);
        TDataVO request;
        LoadExpecting(c.Result, request);
        EXPECT_EQ(Render(request), test::NativeText(c.Stored));
    }
}

// The rule is an optional sign followed by ASCII digits alone, within the 32-bit range.
// Surrounding blanks, fractions, exponents and hexadecimal prefixes are format errors, not partly
// read numbers.
TEST_F(ConfigLoaderTest, IntegerForms) {
    struct Row {
        const char* Text;
        std::optional<std::int32_t> Value;  // none: format error
    };
    // Both ends of the range are paired with the first value outside: 2147483647 loads and
    // 2147483648 does not. Empty text has no row because the two elements differ there: an empty
    // PORT gives 0, an empty TIMEOUT is a format error.
    const Row rows[] = {
        {"5", 5},           {"+7", 7},         {"-12", -12},     {"007", 7},   {"-0", 0},
        {"2147483647", 2147483647},            {"-2147483648", INT32_MIN},     {" 5", {}},
        {"5 ", {}},         {"5.0", {}},       {"0x10", {}},     {"1e3", {}},  {"2147483648", {}},
        {"-2147483649", {}}, {"99999999999999999999", {}},   {"+", {}},   {"-", {}},
        {"+-5", {}},        {"--5", {}},       {"\xEF\xBC\x95", {}},  // full-width digit five
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("integer text [") + row.Text + "]");
        // TIMEOUT belongs to the configuration and PORT to a server, so running each text through
        // both shows that they share one integer rule.
        for (const char* element : {"TIMEOUT", "PORT"}) {
            SCOPED_TRACE(element);
            const std::string value = std::string("<") + element + ">" + row.Text + "</" + element + ">";
            // A PORT directly under the configuration would be ignored as an unknown name, so it
            // has to be wrapped in a server.
            Write(Doc(std::string(element) == "PORT" ? "<C><NAME>i</NAME><SERVERS><S>" + value + "</S></SERVERS></C>"
                                                      : "<C><NAME>i</NAME>" + value + "</C>"));
            TDataVO request;
            LoadExpecting(row.Value ? Outcome::Ok : Outcome::Format, request);
            // A rejected integer leaves no configuration at all, so there is nothing to read a
            // value from.
            if (!row.Value) {
                EXPECT_EQ(Render(request), "-");
                continue;
            }
            auto* config = dynamic_cast<TCommuniConfig*>(request.GetObject(kCommuniConfigKey, nullptr));
            ASSERT_NE(config, nullptr);
            // Read from the getter rather than through Render(), which omits a zero timeout and so
            // could not confirm the row "-0".
            EXPECT_EQ(std::string(element) == "PORT" ? config->GetServer(0).Port : config->GetTimeout(), *row.Value);
        }
    }
}

// Two kinds of exception reach the caller: a NAME that cannot be read as plain text gives the
// reader's EXmlError, an empty one gives ECommuniConfigFormat. Callers that want to handle both
// must not catch just one of them.
TEST_F(ConfigLoaderTest, NameErrorLeavesMessageAndEarlierConfiguration) {
    Write(Doc("<C><NAME>kept</NAME></C><C><NAME><X/></NAME></C><C><NAME>never</NAME></C>"));
    TDataVO request;
    std::string message = "before";
    EXPECT_THROW(LoadCommuniConfig(request, message), EXmlError);
    EXPECT_EQ(message, "before");
    // "kept" was stored before the second configuration raised, and "never" must not replace it,
    // so the loop over configurations ends at the exception.
    EXPECT_EQ(Render(request), "name=kept");

    Write(Doc("<C><NAME></NAME></C>"));
    EXPECT_THROW(LoadCommuniConfig(request, message), ECommuniConfigFormat);
    EXPECT_EQ(message, "before");
}

TEST_F(ConfigLoaderTest, ParseCommuniConfigOnItsOwnLeavesBareFormatMessage) {
    // The configuration is itself the top element here, because ParseCommuniConfig() takes a
    // configuration node and knows nothing of ROOT or COMMUNICATIONS.
    Write("<C><TIMEOUT>x</TIMEOUT><NAME>n</NAME></C>");
    auto document = CreateXmlDocument();
    document->LoadFromFile(Path());
    const auto node = document->DocumentElement();
    TDataVO request;
    std::string message = "untouched";
    EXPECT_FALSE(ParseCommuniConfig(request, *node, message));
    // No file path appears in this text: the parser is given only a node, and LoadCommuniConfig()
    // forms the message that names the file.
    EXPECT_EQ(message, "格式不正确,请检查!");
    EXPECT_EQ(Render(request), "-");

    Write("<C><TIMEOUT>4</TIMEOUT><NAME>n</NAME></C>");
    // The same document object is loaded a second time, so the element is fetched again for the
    // next call instead of using `node` from the first load.
    document->LoadFromFile(Path());
    message = "untouched";
    EXPECT_TRUE(ParseCommuniConfig(request, *document->DocumentElement(), message));
    // On success the parser leaves the message alone, the same rule as for the loader.
    EXPECT_EQ(message, "untouched");
    EXPECT_EQ(Render(request), "name=n;timeout=4");
}

TEST_F(ConfigLoaderTest, EveryCallReadsTheFileAnew) {
    // One request serves both loads, so the final count of 1 shows that the second configuration
    // replaced the first under the same key.
    TDataVO request;
    Write(Doc("<C><NAME>old</NAME></C>"));
    LoadExpecting(Outcome::Ok, request);
    Write(Doc("<C><NAME>new</NAME></C>"));
    LoadExpecting(Outcome::Ok, request);
    EXPECT_EQ(Render(request), "name=new");
    EXPECT_EQ(request.Items().size(), 1u);
}

// ---------------------------------------------------------------------------
// Encodings: every form must give the same UTF-8 texts.

// UTF-8 to UTF-16 code units, for building test files.
std::u16string Utf16(const std::string& utf8) {
    // Expects well-formed UTF-8: the lead byte alone decides how many bytes are read, and
    // continuation bytes are not checked. Malformed UTF-16 for a test has to be put together from
    // raw bytes instead.
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // Masks off the length bits of the lead byte. For E4 B8 AD that leaves 4, and the two
        // continuation bytes add six bits each, giving U+4E2D.
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(len);
        // Code points above U+FFFF need two units. F0 9F 98 80 is U+1F600; less 0x10000 that is
        // 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16Bytes(const std::string& utf8, bool bigEndian, bool mark) {
    std::u16string units = Utf16(utf8);
    // The mark is added as an ordinary unit before the bytes are split, so it gets the chosen byte
    // order itself: FF FE for little-endian and FE FF for big-endian.
    if (mark) units.insert(units.begin(), u'\xFEFF');
    std::string out;
    for (char16_t u : units) {
        // Shifts and masks make the result independent of the byte order of the machine that runs
        // the test.
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// Written as byte escapes so that the values do not depend on how the compiler reads the source
// file's encoding.
const std::string kNameUtf8 = "\xE6\xB5\x8B\xE8\xAF\x95\xE9\x85\x8D\xE7\xBD\xAE";      // 测试配置
const std::string kDescribeUtf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE6\x8F\x8F\xE8\xBF\xB0";  // 中文描述
// The same four characters as kNameUtf8 at two bytes each, so that documents in either encoding
// can be held against one expected text.
const std::string kNameGb = "\xB2\xE2\xCA\xD4\xC5\xE4\xD6\xC3";
const std::string kDescribeGb = "\xD6\xD0\xCE\xC4\xC3\xE8\xCA\xF6";

// The declaration has to be the very first thing in an XML document, so nothing is put before it.
// An empty one gives a document without a declaration. The texts are inserted as raw bytes and
// must already be in the encoding that is declared.
std::string ChineseDoc(const std::string& declaration, const std::string& name, const std::string& describe) {
    return declaration + "<ROOT><COMMUNICATIONS><C><NAME>" + name + "</NAME><DESCRIBE>" + describe +
           "</DESCRIBE></C></COMMUNICATIONS></ROOT>";
}

TEST_F(ConfigLoaderTest, EncodingsGiveUtf8Texts) {
    // Whatever the encoding of the file, the configuration must hold these UTF-8 bytes, so most of
    // the successful rows share this one expectation.
    const std::string expected = "name=" + kNameUtf8 + ";desc=" + kDescribeUtf8;
    const std::string utf8Doc = ChineseDoc("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", kNameUtf8, kDescribeUtf8);
    const std::string utf16Doc = ChineseDoc("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", kNameUtf8, kDescribeUtf8);
    const bool gb18030 = test::EncodingAvailable("GB18030");  // a system without it fails the load
    // A mark and a declaration must agree: UTF-16 bytes labelled GB2312 fail, and so does a UTF-8
    // mark with a UTF-16 label. In the unpaired surrogate case the bytes 00 DC form the unit DC00
    // with no high half before it; the closing part is made without a mark, which would otherwise
    // land in the middle of the text.
    const std::vector<DocCase> cases = {
        {"GB2312", ChineseDoc("<?xml version=\"1.0\" encoding=\"GB2312\"?>", kNameGb, kDescribeGb), Outcome::Ok,
         expected},
        {"gb2312 in small letters", ChineseDoc("<?xml version='1.0' encoding='gb2312'?>", kNameGb, kDescribeGb),
         Outcome::Ok, expected},
        {"GBK", ChineseDoc("<?xml version=\"1.0\" encoding=\"GBK\"?>", kNameGb, kDescribeGb), Outcome::Ok, expected},
        {"GB18030 with a four-byte character",
         ChineseDoc("<?xml version=\"1.0\" encoding=\"GB18030\" standalone=\"yes\"?>", kNameGb,
                    kDescribeGb + "\x81\x30\x81\x30"),
         gb18030 ? Outcome::Ok : Outcome::LoadFailure, gb18030 ? expected + "\xC2\x80" : "-"},
        {"ISO-8859-1", ChineseDoc("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "caf\xE9", "x"), Outcome::Ok,
         "name=caf\xC3\xA9;desc=x"},
        {"UTF-8 without declaration", ChineseDoc("", kNameUtf8, kDescribeUtf8), Outcome::Ok, expected},
        {"UTF-8 declared", utf8Doc, Outcome::Ok, expected},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + utf8Doc, Outcome::Ok, expected},
        {"UTF-16 LE with mark", Utf16Bytes(utf16Doc, false, true), Outcome::Ok, expected},
        {"UTF-16 BE with mark", Utf16Bytes(utf16Doc, true, true), Outcome::Ok, expected},
        {"UTF-16 LE with mark, no declaration", Utf16Bytes(ChineseDoc("", kNameUtf8, kDescribeUtf8), false, true),
         Outcome::Ok, expected},
        {"UTF-16 LE without mark", Utf16Bytes(utf16Doc, false, false), Outcome::Ok, expected},
        {"UTF-16 with a surrogate pair", Utf16Bytes(ChineseDoc("", "\xF0\x9F\x98\x80", "d"), true, true),
         Outcome::Ok, "name=\xF0\x9F\x98\x80;desc=d"},
        {"UTF-16 mark with a GB2312 declaration",
         Utf16Bytes(ChineseDoc("<?xml version=\"1.0\" encoding=\"GB2312\"?>", "n", "d"), false, true),
         Outcome::LoadFailure, "-"},
        {"UTF-16 with an unpaired surrogate",
         Utf16Bytes("<ROOT>", false, true) + std::string("\x00\xDC", 2) + Utf16Bytes("</ROOT>", false, false),
         Outcome::LoadFailure, "-"},
        {"GB2312 bytes read as UTF-8", ChineseDoc("", kNameGb, kDescribeGb), Outcome::LoadFailure, "-"},
        {"unknown encoding", ChineseDoc("<?xml version=\"1.0\" encoding=\"NO-SUCH-ENCODING\"?>", "n", "d"),
         Outcome::LoadFailure, "-"},
        // Windows tools write code page 936 under the GB2312 label: 們 and 镕 are GBK only, and A1A4, A1AA
        // are read as 936 reads them (U+00B7, U+2014), not as EUC-CN does.
        {"GB2312 label on code page 936 text",
         ChineseDoc("<?xml version=\"1.0\" encoding=\"GB2312\"?>", "\x82\x83\xE9\x46", "\xA1\xA4\xA1\xAA"),
         Outcome::Ok, "name=\xE5\x80\x91\xE9\x95\x95;desc=\xC2\xB7\xE2\x80\x94"},
        {"CP936", ChineseDoc("<?xml version=\"1.0\" encoding=\"CP936\"?>", kNameGb, "\x82\x83"), Outcome::Ok,
         "name=" + kNameUtf8 + ";desc=\xE5\x80\x91"},
        {"GBK with bytes that 936 cannot map", ChineseDoc("<?xml version=\"1.0\" encoding=\"GBK\"?>", "n", "\x81\x20"),
         Outcome::LoadFailure, "-"},
        {"GB18030 with an invalid four-byte form",
         ChineseDoc("<?xml version=\"1.0\" encoding=\"GB18030\"?>", "n", "\x81\x30\xFF\x30"), Outcome::LoadFailure,
         "-"},
        {"US-ASCII", ChineseDoc("<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "plain", "&#x4E2D;"), Outcome::Ok,
         "name=plain;desc=\xE4\xB8\xAD"},
        {"US-ASCII with a byte above 0x7F", ChineseDoc("<?xml version=\"1.0\" encoding=\"us-ascii\"?>", "caf\xE9", "d"),
         Outcome::LoadFailure, "-"},
        {"UTF-16 BE without mark", Utf16Bytes(utf16Doc, true, false), Outcome::Ok, expected},
        {"UTF-16LE label on little-endian bytes",
         Utf16Bytes(ChineseDoc("<?xml version=\"1.0\" encoding=\"UTF-16LE\"?>", kNameUtf8, kDescribeUtf8), false, true),
         Outcome::Ok, expected},
        {"UTF-16BE label on little-endian bytes",
         Utf16Bytes(ChineseDoc("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?>", "n", "d"), false, true),
         Outcome::LoadFailure, "-"},
        {"UTF-16 without mark and without an encoding declaration",
         Utf16Bytes(ChineseDoc("<?xml version=\"1.0\"?>", "n", "d"), false, false), Outcome::LoadFailure, "-"},
        {"UTF-8 mark with a UTF-16 declaration", "\xEF\xBB\xBF" + utf16Doc, Outcome::LoadFailure, "-"},
        {"UTF-32 LE with mark", std::string("\xFF\xFE\0\0<\0\0\0R\0\0\0/\0\0\0>\0\0\0", 20),
         Outcome::LoadFailure, "-"},
        {"UTF-32 BE without mark", std::string("\0\0\0<\0\0\0R\0\0\0/\0\0\0>", 16), Outcome::LoadFailure, "-"},
        {"UTF-32 label", ChineseDoc("<?xml version=\"1.0\" encoding=\"UTF-32\"?>", "n", "d"), Outcome::LoadFailure,
         "-"},
        // Labels outside the accepted list fail on both platforms, even where a converter knows them.
        {"BIG5 label", ChineseDoc("<?xml version=\"1.0\" encoding=\"BIG5\"?>", "n", "d"), Outcome::LoadFailure, "-"},
        {"windows-1252 label", ChineseDoc("<?xml version=\"1.0\" encoding=\"windows-1252\"?>", "n", "d"),
         Outcome::LoadFailure, "-"},
        {"EUC-CN label", ChineseDoc("<?xml version=\"1.0\" encoding=\"EUC-CN\"?>", kNameGb, "d"), Outcome::LoadFailure,
         "-"},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // The bytes go to the file as they are, so a mark or an invalid sequence reaches the
        // reader unchanged.
        Write(c.Bytes);
        TDataVO request;
        LoadExpecting(c.Result, request);
        EXPECT_EQ(Render(request), test::NativeText(c.Stored));
    }
}

// ---------------------------------------------------------------------------
// Hostile documents.

std::string NestedEntities(int levels, int refsPerLevel) {
    // Each level refers to the one below `refsPerLevel` times, so the last entity stands for
    // refsPerLevel to the power of levels - 1 copies of "lol". NestedEntities(10, 10) is a short
    // document that would expand to 10^9 copies.
    std::string dtd = "<!DOCTYPE ROOT [\n<!ENTITY e0 \"lol\">\n";
    for (int i = 1; i < levels; ++i) {
        dtd += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < refsPerLevel; ++k) dtd += "&e" + std::to_string(i - 1) + ";";
        dtd += "\">\n";
    }
    dtd += "]>\n";
    // Only the highest entity, e9 for ten levels, is used in the content; expanding it would pull
    // in all the others.
    return dtd + "<ROOT><COMMUNICATIONS><C><NAME>&e" + std::to_string(levels - 1) +
           ";</NAME></C></COMMUNICATIONS></ROOT>";
}

TEST_F(ConfigLoaderTest, EntityDefinitionsAreRefusedWithoutExpansion) {
    // The first case would expand to just 2^9 = 512 copies, which is harmless in size. It has to
    // fail as well, so the refusal rests on the definitions being there and not on how large the
    // result grows.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"ten levels of nested definitions", NestedEntities(10, 2)},
        {"billion laughs", NestedEntities(10, 10)},
        {"parameter entities", "<!DOCTYPE ROOT [<!ENTITY % p \"<!ENTITY q 'x'>\"> %p;]><ROOT/>"},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        Write(bytes);
        TDataVO request;
        LoadExpecting(Outcome::LoadFailure, request);
        EXPECT_EQ(Render(request), "-");
    }
}

#if defined(__linux__)
// Watches one file for being opened or read.
class OpenWatch {
public:
    // The non-blocking flag is what lets Drain() stop at an empty queue. If creating the instance
    // fails, no watch is attempted and FWatch keeps its -1, which Ready() reports.
    explicit OpenWatch(const fs::path& file) : FFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (FFd >= 0) FWatch = ::inotify_add_watch(FFd, file.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() {
        // Closing the inotify descriptor also drops its watch, so FWatch needs no release of its
        // own.
        if (FFd >= 0) ::close(FFd);
    }
    // A test has to check this first: without a working watch Drain() would return 0, which looks
    // just like a file that was not opened.
    bool Ready() const { return FFd >= 0 && FWatch >= 0; }
    // Number of events seen since the last call.
    int Drain() {
        int events = 0;
        // The records are read in place through a cast pointer, so the buffer needs the alignment
        // of inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(FFd, buffer, sizeof buffer);
            // On an empty queue the non-blocking read gives -1, which ends the loop. Any other
            // read error ends it the same way, with the events counted so far.
            if (n <= 0) return events;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                ++events;
                // Records vary in length because a name of `len` bytes may follow the fixed part,
                // so the step is taken from the record itself.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

private:
    int FFd;
    int FWatch = -1;
};

TEST_F(ConfigLoaderTest, ExternalEntityFileIsNeverOpened) {
    // The file lies beside the configuration, so the bare name "secret.xml" would also find it if
    // references were resolved against the document's folder.
    const fs::path secret = Folder / "secret.xml";
    test::WriteTestFile(secret, "<NAME>leaked</NAME>");
    // The watch starts only after the file has been written; otherwise the write's own open would
    // be counted as an event.
    OpenWatch watch(secret);
    ASSERT_TRUE(watch.Ready());

    // A file URL, an absolute path and a relative name are tried because a reader may resolve each
    // of them in a different way.
    const std::vector<std::string> references = {"file://" + secret.string(), secret.string(), "secret.xml"};
    for (const std::string& ref : references) {
        SCOPED_TRACE(ref);
        Write("<?xml version=\"1.0\"?>\n<!DOCTYPE ROOT [<!ENTITY ext SYSTEM \"" + ref +
              "\">]>\n<ROOT><COMMUNICATIONS><C>&ext;</C></COMMUNICATIONS></ROOT>");
        TDataVO request;
        LoadExpecting(Outcome::LoadFailure, request);
        // Draining inside the loop empties the queue each time, so an event is charged to the
        // reference that caused it.
        EXPECT_EQ(watch.Drain(), 0) << "the entity's file was opened";
    }
    // The watch does see an open, so the checks above can fail.
    std::ifstream(secret).get();
    EXPECT_GT(watch.Drain(), 0);
}
#endif

// Deep nesting: nothing on the way (parse, traversal, release) may recurse.
std::string Nested(int depth) {
    std::string s;
    // "<d>" and "</d>" take 3 + 4 = 7 bytes per level, so the text is built in a single
    // allocation.
    s.reserve(static_cast<std::size_t>(depth) * 7);
    for (int i = 0; i < depth; ++i) s += "<d>";
    for (int i = 0; i < depth; ++i) s += "</d>";
    return s;
}

TEST_F(ConfigLoaderTest, DeeplyNestedElementsDoNotExhaustTheStack) {
    // 300000 levels come to about 2.1 million bytes, far below the file size limit, so these
    // documents fail because of their nesting and not their size.
    constexpr int kDepth = 300000;
    const std::string deep = Nested(kDepth);
    // Both readers refuse nesting beyond their depth limit as a whole, wherever it stands.
    const std::vector<DocCase> cases = {
        {"inside DESCRIBE", Doc("<C><NAME>n</NAME><DESCRIBE>" + deep + "</DESCRIBE></C>"), Outcome::LoadFailure, "-"},
        {"inside NAME", Doc("<C><NAME>" + deep + "</NAME></C>"), Outcome::LoadFailure, "-"},
        // These two loaded on Linux before the reader had a depth limit; now they fail on both.
        {"beside the configuration", Doc("<C><NAME>n</NAME><X>" + deep + "</X></C>"), Outcome::LoadFailure, "-"},
        {"as a server", Doc("<C><NAME>n</NAME><SERVERS>" + deep + "</SERVERS></C>"), Outcome::LoadFailure, "-"},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.Label);
        Write(c.Bytes);
        TDataVO request;
        LoadExpecting(c.Result, request);
        // The request must stay empty even where the deep part stands beside a valid NAME: the
        // document is refused as a whole before a configuration is taken from it.
        EXPECT_EQ(Render(request), c.Stored);
    }
}

// The reader's own limits fail the load (not the format check), at one past
// each limit and not at it.
TEST_F(ConfigLoaderTest, ReaderLimitsFailTheLoad) {
    // Doc() puts a configuration's children at depth 4: these reach kXmlMaxDepth.
    const int belowConfig = kXmlMaxDepth - 3;
    // Exactly the permitted length. The failing rows append a single "y", so they are over by one
    // byte and by nothing else.
    const std::string longText(kXmlMaxTextBytes, 'x');
    // Empty comments are the cheapest nodes to write, and a configuration ignores them, so they
    // raise the node count without changing what is stored.
    std::string manyComments;
    // ROOT, COMMUNICATIONS, C, NAME and its text: five nodes besides these.
    for (int i = 0; i < kXmlMaxNodes - 5; ++i) manyComments += "<!---->";
    // Limits are tested in pairs where the full size can be stored: the at-limit row guards
    // against a check that is one too strict, the other against one too lax. Whitespace is held to
    // the text limit although it would be ignored, while the whitespace that Doc() adds does not
    // count as nodes, or "nodes at the limit" would fail.
    const std::vector<DocCase> cases = {
        {"nesting at the limit", Doc("<C><NAME>n</NAME>" + Nested(belowConfig) + "</C>"), Outcome::Ok, "name=n"},
        {"nesting one past the limit", Doc("<C><NAME>n</NAME>" + Nested(belowConfig + 1) + "</C>"),
         Outcome::LoadFailure, "-"},
        {"text at the limit", Doc("<C><NAME>n</NAME><DESCRIBE>" + longText + "</DESCRIBE></C>"), Outcome::Ok,
         "name=n;desc=" + longText},
        {"text one past the limit", Doc("<C><NAME>n</NAME><DESCRIBE>" + longText + "y</DESCRIBE></C>"),
         Outcome::LoadFailure, "-"},
        {"whitespace one past the limit", Doc("<C><NAME>n</NAME>" + std::string(kXmlMaxTextBytes + 1, ' ') + "</C>"),
         Outcome::LoadFailure, "-"},
        {"character data one past the limit",
         Doc("<C><NAME>n</NAME><DESCRIBE><![CDATA[" + longText + "y]]></DESCRIBE></C>"), Outcome::LoadFailure, "-"},
        {"comment one past the limit", Doc("<C><NAME>n</NAME><!--" + longText + "y--></C>"), Outcome::LoadFailure,
         "-"},
        {"name one past the limit", Doc("<C><NAME>n</NAME><" + longText + "y/></C>"), Outcome::LoadFailure, "-"},
        {"nodes at the limit", Doc("<C><NAME>n</NAME>" + manyComments + "</C>"), Outcome::Ok, "name=n"},
        {"nodes one past the limit", Doc("<C><NAME>n</NAME>" + manyComments + "<!----></C>"), Outcome::LoadFailure,
         "-"},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.Label);
        Write(c.Bytes);
        TDataVO request;
        // LoadFailure, not Format, is expected past a limit: the reader gives up before the loader
        // looks at the structure.
        LoadExpecting(c.Result, request);
        EXPECT_EQ(Render(request), test::NativeText(c.Stored));
    }
}

TEST_F(ConfigLoaderTest, ManyServersKeepTheirOrder) {
    // Uses the largest permitted number, so this also shows that a full list still loads.
    constexpr int kServers = kMaxServersPerConfig;
    std::string servers;
    for (int i = 0; i < kServers; ++i) {
        // Address and port both carry the index, so a server that changed places, or got another
        // one's port, is noticed.
        servers += "<S><SERVERIP>h" + std::to_string(i) + "</SERVERIP><PORT>" + std::to_string(i) + "</PORT></S>";
    }
    Write(Doc("<C><NAME>many</NAME><SERVERS>" + servers + "</SERVERS></C>"));
    TDataVO request;
    LoadExpecting(Outcome::Ok, request);
    auto* config = dynamic_cast<TCommuniConfig*>(request.GetObject(kCommuniConfigKey, nullptr));
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->GetServerCount(), kServers);
    // The two at the start, the middle and the last are sampled, enough to notice a reversed or
    // shifted list without comparing every record.
    for (int i : {0, 1, kServers / 2, kServers - 1}) {
        EXPECT_EQ(config->GetServer(i).Address, "h" + std::to_string(i));
        EXPECT_EQ(config->GetServer(i).Port, i);
    }
}

// SERVERS elements of `count` child nodes, each made by `server(i)`.
std::string ServerList(int count, const std::function<std::string(int)>& server) {
    // `count` is the number of child nodes, which need not be elements: a comment returned by
    // `server` counts as one node too.
    std::string list = "<SERVERS>";
    for (int i = 0; i < count; ++i) list += server(i);
    return list + "</SERVERS>";
}

// Without PORT the server loads with port 0, so this is a short form that is still valid.
std::string PlainServer(int i) { return "<S><SERVERIP>h" + std::to_string(i) + "</SERVERIP></S>"; }

TEST_F(ConfigLoaderTest, ServersPerConfigurationAreCappedBeforeAnyRecordIsMade) {
    const int cap = kMaxServersPerConfig;
    const auto empty = [](int) { return std::string("<S/>"); };
    // Odd indices give comments, so about half of the cap + 1 nodes are real servers. A cap that
    // counted elements only would let this document through.
    const auto comment = [](int i) { return i % 2 ? std::string("<!-- c -->") : PlainServer(i); };
    const struct {
        const char* Label;
        std::string Bytes;
        bool Loads;
        // For failing rows this is not compared and is just set to 0.
        int Servers;           // of the stored configuration, when it loads
        // Compared only when the load fails; the rows that load leave it empty and check the
        // server count instead.
        std::string Stored;    // Render() of what the request holds afterwards
    } cases[] = {
        {"at the cap", Doc("<C><NAME>a</NAME>" + ServerList(cap, PlainServer) + "</C>"), true, cap, ""},
        {"one over the cap", Doc("<C><NAME>a</NAME>" + ServerList(cap + 1, PlainServer) + "</C>"), false, 0, "-"},
        // Every child node of SERVERS is a server, comments included.
        {"over the cap with comments", Doc("<C><NAME>a</NAME>" + ServerList(cap + 1, comment) + "</C>"), false, 0,
         "-"},
        {"a million empty elements", Doc("<C><NAME>a</NAME>" + ServerList(1000000, empty) + "</C>"), false, 0, "-"},
        // The cap is per configuration: two full ones load, the last stays.
        {"two configurations at the cap",
         Doc("<C><NAME>a</NAME>" + ServerList(cap, PlainServer) + "</C><C><NAME>b</NAME>" +
             ServerList(cap, PlainServer) + "</C>"),
         true, cap, ""},
        // A configuration before the one over the cap stays stored.
        {"a good configuration, then one over the cap",
         Doc("<C><NAME>a</NAME></C><C><NAME>b</NAME>" + ServerList(cap + 1, PlainServer) + "</C>"), false, 0,
         "name=a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        Write(c.Bytes);
        TDataVO request;
        // Passing this optional third argument is the only way to learn the detailed reason; the
        // message alone cannot tell too many servers from any other format error.
        TConfigLoadFailure failure;
        std::string message = kUntouched;
        EXPECT_EQ(LoadCommuniConfig(request, message, &failure), c.Loads);
        if (c.Loads) {
            EXPECT_EQ(message, kUntouched);
            // A successful load must report None, so a caller can look at the failure record
            // without checking the return value first.
            EXPECT_EQ(failure.Error, TConfigLoadError::None);
            auto* config = dynamic_cast<TCommuniConfig*>(request.GetObject(kCommuniConfigKey, nullptr));
            ASSERT_NE(config, nullptr);
            EXPECT_EQ(config->GetServerCount(), c.Servers);
        } else {
            // The cap is reported to the user with the ordinary format message, so the text a user
            // sees does not depend on which rule was broken.
            EXPECT_EQ(message, Expected(Outcome::Format));
            EXPECT_EQ(failure.Error, TConfigLoadError::TooManyServers);
            EXPECT_EQ(failure.Path, Path());
            // "name=a" in the last row shows that exceeding the cap undoes only its own
            // configuration, not the one stored before it.
            EXPECT_EQ(Render(request), c.Stored);
        }
    }
}

TEST_F(ConfigLoaderTest, ParseCommuniConfigSaysWhichFormatFault) {
    // The wording is the same for all three rows, so the error code is what separates a document
    // with too many servers from a malformed one.
    const struct {
        const char* Label;
        std::string Bytes;
        TConfigLoadError Error;
    } cases[] = {
        {"no NAME", "<C><DESCRIBE>d</DESCRIBE></C>", TConfigLoadError::Malformed},
        {"bad integer", "<C><NAME>n</NAME><TIMEOUT>x</TIMEOUT></C>", TConfigLoadError::Malformed},
        {"too many servers", "<C><NAME>n</NAME>" + ServerList(kMaxServersPerConfig + 1, PlainServer) + "</C>",
         TConfigLoadError::TooManyServers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        Write(c.Bytes);
        // A separate reader per case keeps each document independent of the one loaded before.
        auto document = CreateXmlDocument();
        document->LoadFromFile(Path());
        TDataVO request;
        std::string message;
        // Set to None first, which no row expects, so the parser must really write the reason for
        // the comparison to pass.
        TConfigLoadError error = TConfigLoadError::None;
        EXPECT_FALSE(ParseCommuniConfig(request, *document->DocumentElement(), message, &error));
        EXPECT_EQ(message, "格式不正确,请检查!");
        EXPECT_EQ(error, c.Error);
        EXPECT_EQ(Render(request), "-");
    }
}

// What the loader says about a failure beside its message: the reason and
// the file, for each row of the failure table.
TEST_F(ConfigLoaderTest, FailureSaysWhyAndOnWhichFile) {
    const struct {
        const char* Label;
        std::optional<std::string> Bytes;  // nullopt: no file
        // Separate from Error because a raised fault and a returned one can carry the same reason:
        // both are Malformed for a bad NAME.
        bool Raises;
        TConfigLoadError Error;
    } cases[] = {
        {"missing", std::nullopt, false, TConfigLoadError::Missing},
        {"not well-formed", std::string("<ROOT><COMMUNICATIONS>"), false, TConfigLoadError::NotLoadable},
        {"no NAME", Doc("<C><DESCRIBE>d</DESCRIBE></C>"), false, TConfigLoadError::Malformed},
        {"empty TIMEOUT", Doc("<C><NAME>n</NAME><TIMEOUT></TIMEOUT></C>"), false, TConfigLoadError::Malformed},
        {"empty NAME (raised)", Doc("<C><NAME></NAME></C>"), true, TConfigLoadError::Malformed},
        {"NAME with a child (raised)", Doc("<C><NAME><X/></NAME></C>"), true, TConfigLoadError::Malformed},
        {"loads", Doc("<C><NAME>n</NAME></C>"), false, TConfigLoadError::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        std::error_code ec;
        // Removes the previous case's file, so the row without bytes really finds nothing. The
        // error_code form lets the first pass go through, when there is no file yet.
        fs::remove(Path(), ec);
        if (c.Bytes) Write(*c.Bytes);
        TDataVO request;
        TConfigLoadFailure failure;
        std::string message;
        if (c.Raises) {
            // The failure record must be filled in before the exception leaves, because the checks
            // below read it in this case as well.
            EXPECT_ANY_THROW(LoadCommuniConfig(request, message, &failure));
        } else {
            // The expected return value follows from the reason: true for None, false for any
            // other.
            EXPECT_EQ(LoadCommuniConfig(request, message, &failure), c.Error == TConfigLoadError::None);
        }
        EXPECT_EQ(failure.Error, c.Error);
        // The path is given only with a failure; after a successful load it stays empty.
        EXPECT_EQ(failure.Path, c.Error == TConfigLoadError::None ? std::string() : Path());
    }
}

}  // namespace
