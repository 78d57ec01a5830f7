// A configuration file that the system will not open because the process
// has run out of file descriptors: the system's message stays the loader's
// own, and the report says what happened rather than calling a sound file
// broken.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/TestFiles.h"
#include "config/f_LoadCommuniConfig.h"
#include "connect/f_TestReport.h"
#include "connect/f_TestUpdateServer.h"
#include "host/f_FrameKit.h"
#include "platform/f_XmlReader.h"
#include "report/f_Diagnosis.h"
#include "support/f_DataVO.h"

using namespace upcheck;
namespace fs = std::filesystem;

namespace {

class FolderHost : public IHostServices {
public:
    std::string AppPath;
    std::string GetAppPath() override { return AppPath; }
    std::string GetUserConfigParam(const std::string&, const std::string&, const std::string& d) override { return d; }
    std::string GetCol(const std::string& text, std::int32_t index, char sep) override {
        return SplitColumn(text, index, sep);
    }
};

// Holds every descriptor the process may still open (under a lowered soft
// limit, so that there are few), and gives them back.
class TDescriptorsTaken {
public:
    TDescriptorsTaken() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        rlimit lowered = saved_;
        if (lowered.rlim_cur > 256) lowered.rlim_cur = 256;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        lowered_ = true;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                exhausted_ = errno == EMFILE;
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~TDescriptorsTaken() {
        for (int fd : fds_) ::close(fd);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool Exhausted() const { return exhausted_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
    bool exhausted_ = false;
    std::vector<int> fds_;
};

}  // namespace

TEST(ConfigOpenError, OutOfDescriptorsIsSaidAsSuchAndTheMessageStays) {
    std::random_device random;
    const fs::path folder = fs::temp_directory_path() / ("upcheck-emfile-" + std::to_string(random()));
    fs::create_directories(folder);
    FolderHost host;
    host.AppPath = folder.string() + "/";
    const ScopedHostServices scope(host);
    const std::string path = host.AppPath + kCommuniConfigFileName;
    test::WriteTestFile(path,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>u</NAME>"
                        "<SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>1</PORT></S></SERVERS></C>"
                        "</COMMUNICATIONS></ROOT>");
    // The settings' texts in place of the user's file, so that the
    // configuration file is the first file the test opens.
    TTestOverrides overrides;
    overrides.Proxy = TProxyInfor{};
    overrides.Proxy->ProxyEnable = "0";
    overrides.Proxy->ProxyAuthor = "0";

    {
        // First, so that the same calls are made once with descriptors to
        // spare (a sanitizer's checks of them then need no descriptor).
        SCOPED_TRACE("with descriptors to spare the same file is sound");
        TDataVO request;
        std::string message;
        EXPECT_TRUE(LoadCommuniConfig(request, message)) << message;
        TTestReport report;
        RunReportedTest(report, nullptr, &overrides);
        EXPECT_FALSE(report.Error.has_value()) << *report.Error;
        EXPECT_TRUE(report.Final.has_value());
        // The error the reader raises, once, for the same reason.
        try {
            throw EXmlFileUnreadable(path, "warm-up", false);
        } catch (const EXmlError& e) {
            const auto* unreadable = dynamic_cast<const EXmlFileUnreadable*>(&e);
            ASSERT_NE(unreadable, nullptr);
            EXPECT_EQ(unreadable->Reason(), "warm-up");
            EXPECT_FALSE(unreadable->OutOfDescriptors());
        }
    }
    {
        SCOPED_TRACE("the loader");
        TDataVO request;
        std::string message;
        TConfigLoadFailure failure;
        bool loaded = true;
        {
            const TDescriptorsTaken taken;
            ASSERT_TRUE(taken.Exhausted());
            loaded = LoadCommuniConfig(request, message, &failure);
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(message, "网络配置文件[" + path + "]加载失败,请检查!");
        EXPECT_EQ(failure.Error, TConfigLoadError::NotLoadable);
        EXPECT_EQ(failure.Path, path);
        EXPECT_EQ(failure.Reason, std::generic_category().message(EMFILE));
        EXPECT_TRUE(failure.OutOfDescriptors);
    }
    {
        SCOPED_TRACE("the whole test and its report");
        TTestReport report;
        bool reachable = true;
        {
            const TDescriptorsTaken taken;
            ASSERT_TRUE(taken.Exhausted());
            reachable = RunReportedTest(report, nullptr, &overrides);
        }
        EXPECT_FALSE(reachable);
        EXPECT_EQ(report.Message, "网络配置文件[" + path + "]加载失败,请检查!");
        ASSERT_TRUE(report.Error.has_value());
        EXPECT_EQ(*report.Error, "the configuration file " + path + " could not be read: " +
                                     std::generic_category().message(EMFILE) +
                                     ": the process has run out of file descriptors, so the file was not opened (the "
                                     "file itself was not checked)");
        const std::string hint = ProbeHint(report, TLanguage::English);
        EXPECT_NE(hint.find("run out of file descriptors"), std::string::npos) << hint;
        EXPECT_EQ(hint.find("not well-formed"), std::string::npos) << hint;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}
