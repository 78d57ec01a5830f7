// The report file of --output: replaced whole through a temporary file
// beside it that the textfile collector skips, with the permissions of a new
// file, and left as it was when writing fails; a node that is not a regular
// file is never replaced, even when it takes the file's place meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

TEST_F(OutputFolder, ANodeThatTakesTheFilesPlaceMeanwhileIsNeverReplaced) {
    // Another thread keeps exchanging the report's name between a regular
    // file and a FIFO (in one step, so that neither node is ever lost),
    // while the report is replaced again and again. Looking at the name
    // just before a rename would now and then rename over the FIFO; the
    // node that is replaced is looked at after the exchange, and the FIFO
    // put back.
    const fs::path target = Root / "up.prom";
    const fs::path spare = Root / "spare";
    std::ofstream(target) << "old";
    ASSERT_EQ(::mkfifo(spare.c_str(), 0600), 0);
    if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) != 0) {
        GTEST_SKIP() << "the file system of " << Root << " cannot exchange two names (" << std::strerror(errno)
                     << "); there the kind is looked at just before a plain rename";
    }
    std::atomic<bool> done{false};
    std::atomic<long> exchanges{0};
    std::thread swapper([&] {
        while (!done.load()) {
            if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
        }
    });
    int written = 0, refused = 0;
    std::string otherError;
    for (int i = 0; i < 400; ++i) {
        std::string error;
        if (ReplaceFile(target.string(), "report " + std::to_string(i) + "\n", error)) {
            ++written;
        } else if (error.find("is a FIFO (named pipe), not a regular file") != std::string::npos) {
            ++refused;
        } else {
            otherError = error;
        }
    }
    done = true;
    swapper.join();
    std::cout << "[ figures  ] 400 replacements against " << exchanges.load() << " exchanges: " << written
              << " written, " << refused << " refused (a FIFO in the file's place)\n";
    EXPECT_EQ(otherError, "");
    EXPECT_GT(exchanges.load(), 0);
    // The FIFO and one regular file, under the two names; nothing else.
    int fifos = 0, files = 0;
    for (const fs::path& p : {target, spare}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        fifos += S_ISFIFO(st.st_mode) ? 1 : 0;
        files += S_ISREG(st.st_mode) ? 1 : 0;
    }
    EXPECT_EQ(fifos, 1);
    EXPECT_EQ(files, 1);
    std::vector<std::string> names = Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"spare", "up.prom"}));
}
