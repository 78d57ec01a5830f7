// The report file of --output: replaced whole through a temporary file
// beside it that the textfile collector skips, with the permissions of a new
// file, and left as it was when writing fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "cli/f_OutputFile.h"

using namespace upcheck;
namespace fs = std::filesystem;

namespace {

class OutputFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        Root = fs::temp_directory_path() / ("upcheck-output-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(Root);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Root)) names.push_back(entry.path().filename().string());
        return names;
    }
    fs::path Root;
};

}  // namespace

TEST_F(OutputFolder, TheFileIsWrittenThenReplacedWholeAndNoTemporaryFileStays) {
    const fs::path file = Root / "upcheck.prom";
    std::string error;
    ASSERT_TRUE(ReplaceFile(file.string(), "first\n", error)) << error;
    EXPECT_EQ(Read(file), "first\n");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(ReplaceFile(file.string(), big, error)) << error;
    EXPECT_EQ(Read(file), big);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, not rewritten in place";
    EXPECT_EQ(Names(), std::vector<std::string>{"upcheck.prom"});
    // A name without a folder is beside the current one.
    const fs::path old = fs::current_path();
    fs::current_path(Root);
    EXPECT_TRUE(ReplaceFile("plain.txt", "x", error)) << error;
    fs::current_path(old);
    EXPECT_EQ(Read(Root / "plain.txt"), "x");
}

TEST(OutputFile, TheTemporaryFileIsHiddenBesideTheTargetAndDoesNotEndInProm) {
    struct TCase {
        const char* Path;
        const char* Template;
    } cases[] = {
        {"/var/lib/node_exporter/upcheck.prom", "/var/lib/node_exporter/.upcheck.prom.XXXXXX"},
        {"upcheck.prom", "./.upcheck.prom.XXXXXX"},
        {"/top.prom", "/.top.prom.XXXXXX"},
        {"a/b/report.json", "a/b/.report.json.XXXXXX"},
    };
    for (const TCase& c : cases) EXPECT_EQ(TemporaryTemplate(c.Path), c.Template);
}

TEST_F(OutputFolder, ManyReplacementsLeaveOnlyTheTarget) {
    std::string error;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ReplaceFile((Root / "a.prom").string(), std::to_string(i), error)) << error;
    EXPECT_EQ(Names(), std::vector<std::string>{"a.prom"});
    EXPECT_EQ(Read(Root / "a.prom"), "19");
}

TEST_F(OutputFolder, PermissionsFollowTheUmask) {
    const mode_t old = ::umask(027);
    std::string error;
    const bool written = ReplaceFile((Root / "m.prom").string(), "x", error);
    ::umask(old);
    ASSERT_TRUE(written) << error;
    struct stat st {};
    ASSERT_EQ(::stat((Root / "m.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OutputFolder, AFailureLeavesTheTargetAsItWas) {
    const fs::path target = Root / "keep.prom";
    std::ofstream(target) << "old";
    std::string error;
    // The target is a folder now: the rename fails and nothing is left behind.
    const fs::path folderTarget = Root / "folder.prom";
    fs::create_directories(folderTarget / "inside");
    EXPECT_FALSE(ReplaceFile(folderTarget.string(), "new", error));
    EXPECT_NE(error.find("folder.prom"), std::string::npos) << error;
    EXPECT_EQ(Read(target), "old");
    for (const std::string& name : Names()) EXPECT_TRUE(name == "keep.prom" || name == "folder.prom") << name;
    EXPECT_FALSE(ReplaceFile((Root / "missing" / "x.prom").string(), "new", error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST_F(OutputFolder, PathProblemsAreNamedBeforeTheTest) {
    fs::create_directories(Root / "dir");
    struct TCase {
        std::string Path;
        const char* Problem;  // empty: none
    } cases[] = {
        {(Root / "ok.prom").string(), ""},
        {(Root / "dir").string(), "is a folder"},
        {(Root / "dir").string() + "/", "names a folder"},
        {(Root / "missing" / "x.prom").string(), "does not exist"},
        {"", "empty"},
        {"relative.prom", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        const auto problem = OutputPathProblem(c.Path);
        if (*c.Problem == '\0') {
            EXPECT_FALSE(problem.has_value()) << *problem;
        } else {
            ASSERT_TRUE(problem.has_value());
            EXPECT_NE(problem->find(c.Problem), std::string::npos) << *problem;
        }
    }
}
