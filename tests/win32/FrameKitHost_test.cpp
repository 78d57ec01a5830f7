// Host services of the Windows build: FrameKit.dll found at first use, its
// texts, and what a missing library, a missing function or a NULL result do;
// a FrameKit.dll in the current directory or on PATH is never loaded.
// The stand-in is found the way the suite's own library is: the host has
// loaded it (the tests load it by its full path). Checks that need a process
// without the library loaded run in a child process of their own
// (EXPECT_EXIT), since a loaded host library stays.
#include <windows.h>
#undef GetObject  // windows.h renames it; the value object has a GetObject

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "common/PlatformFacts.h"
#include "common/TestFiles.h"
#include "config/f_CommunicationConfig.h"
#include "config/f_LoadCommuniConfig.h"
#include "host/f_FrameKit.h"
#include "support/f_DataVO.h"

using namespace upcheck;
namespace fs = std::filesystem;

namespace {

class FrameKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        Folder = fs::temp_directory_path() /
                 ("upcheck-framekit-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(Folder);
        Ini = (Folder / "framekit.ini").string();
        ASSERT_TRUE(::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", Ini.c_str()));
    }
    void TearDown() override {
        ::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", nullptr);
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }

    void WriteIni(const std::string& bytes) { test::WriteTestFile(Ini, bytes); }

    // The host loads its frame library, the stand-in in `folder`.
    static bool HostLoads(const char* folder) {
        return ::LoadLibraryA((std::string(folder) + "\\FrameKit.dll").c_str()) != nullptr;
    }
    static void HostLoadsItsLibrary(const char* folder) { ASSERT_TRUE(HostLoads(folder)) << folder; }

    // True when `call` raises.
    template <class F>
    static bool Raises(F call) {
        try {
            call();
        } catch (const std::exception&) {
            return true;
        }
        return false;
    }

    fs::path Folder;
    std::string Ini;
};

TEST_F(FrameKitTest, ServicesComeFromTheHostLibrary) {
    HostLoadsItsLibrary(UPCHECK_FRAMEKIT_DIR);
    const std::string longValue = "(*)" + std::string(997, 'x');
    const std::string user = test::NativeText("用户甲");
    WriteIni("[FrameKit]\r\nAppPath=C:\\Tax Suite\\\r\n"
             "[NetWork]\r\nProxyServer=proxy.local\r\nProxyPassword=" + longValue +
             "\r\nProxyUser=" + user + "\r\nProxyEnable=\r\n");

    EXPECT_EQ(GetAppPath(), "C:\\Tax Suite\\");
    const struct {
        const char* Section;
        const char* Key;
        std::string Default;
        std::string Expected;
    } reads[] = {
        {"NetWork", "ProxyServer", "dflt", "proxy.local"},
        {"NetWork", "ProxyPassword", "", longValue},  // a long text comes back whole
        {"NetWork", "ProxyUser", "", user},           // ANSI code page texts pass unchanged
        {"NetWork", "ProxyEnable", "dflt", ""},       // present but empty
        {"NetWork", "ProxyMode", " dflt ", " dflt "},  // missing: the default, as given
        {"Other", "ProxyServer", "", ""},
    };
    for (const auto& r : reads) {
        EXPECT_EQ(GetUserConfigParam(r.Section, r.Key, r.Default), r.Expected) << r.Section << "/" << r.Key;
    }
    const struct {
        std::string Text;
        std::int32_t Index;
        std::string Expected;
    } cols[] = {
        {"12:00:01.250|12:00:01.500", 0, "12:00:01.250"},
        {"12:00:01.250|12:00:01.500", 1, "12:00:01.500"},
        {"a|b", 2, ""},
        {"|", 1, ""},
    };
    for (const auto& c : cols) EXPECT_EQ(GetCol(c.Text, c.Index, '|'), c.Expected) << c.Text << " " << c.Index;
}

TEST_F(FrameKitTest, LoaderReadsTheFileInTheFolderTheHostNames) {
    HostLoadsItsLibrary(UPCHECK_FRAMEKIT_DIR);
    const std::string app = Folder.string() + "\\";
    WriteIni("[FrameKit]\r\nAppPath=" + app + "\r\n");

    TDataVO request;
    std::string message = "before";
    EXPECT_FALSE(LoadCommuniConfig(request, message));
    EXPECT_EQ(message, "网络配置文件[" + app + "MainCommunication.ncc]不存在,请检查配置!");

    test::WriteTestFile(Folder / "MainCommunication.ncc",
              "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<ROOT>\r\n  <COMMUNICATIONS>\r\n    <C>\r\n"
              "      <NAME>\xB8\xFC\xD0\xC2</NAME>\r\n      <TIMEOUT>7</TIMEOUT>\r\n    </C>\r\n"
              "  </COMMUNICATIONS>\r\n</ROOT>\r\n");
    message = "before";
    ASSERT_TRUE(LoadCommuniConfig(request, message));
    EXPECT_EQ(message, "before");
    auto* config = dynamic_cast<TCommuniConfig*>(request.GetObject(kCommuniConfigKey, nullptr));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->GetName(), test::NativeText("更新"));
    EXPECT_EQ(config->GetTimeout(), 7);
}

TEST_F(FrameKitTest, MissingLibraryRaisesAndALaterCallFindsIt) {
    WriteIni("[FrameKit]\r\nAppPath=C:\\App\\\r\n");
    EXPECT_EXIT(
        {
            const bool raisedFirst = Raises([] { GetAppPath(); });
            const bool foundLater = HostLoads(UPCHECK_FRAMEKIT_DIR) && GetAppPath() == "C:\\App\\";
            std::exit(raisedFirst && foundLater ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FrameKitTest, MissingFunctionRaisesWhileTheOthersWork) {
    WriteIni("[FrameKit]\r\nAppPath=C:\\App\\\r\n[NetWork]\r\nProxyMode=1\r\n");
    EXPECT_EXIT(
        {
            const bool others = HostLoads(UPCHECK_FRAMEKIT_PARTIAL_DIR) && GetAppPath() == "C:\\App\\" && GetUserConfigParam("NetWork", "ProxyMode", "") == "1";
            const bool raised = Raises([] { GetCol("a|b", 0, '|'); });
            std::exit(others && raised ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The unsafe places of the DLL search: the current directory, PATH and the
// folder that SetDllDirectory names. A FrameKit.dll there is not the host's.
TEST_F(FrameKitTest, LibraryOnlyInUnsafePlacesIsNotLoaded) {
    WriteIni("[FrameKit]\r\nAppPath=C:\\App\\\r\n");
    EXPECT_EXIT(
        {
            bool placed = ::SetCurrentDirectoryA(UPCHECK_FRAMEKIT_DIR) != 0;
            const char* oldPath = std::getenv("PATH");
            const std::string path = std::string(UPCHECK_FRAMEKIT_DIR) + ";" + (oldPath ? oldPath : "");
            placed = placed && ::SetEnvironmentVariableA("PATH", path.c_str()) && ::SetDllDirectoryA(UPCHECK_FRAMEKIT_DIR);
            const bool raised = Raises([] { GetAppPath(); });
            const bool notLoaded = ::GetModuleHandleA("FrameKit.dll") == nullptr;
            // The plain search would have taken it: the check above could fail.
            const bool plainSearchFindsIt = ::LoadLibraryA("FrameKit.dll") != nullptr;
            std::exit(placed && raised && notLoaded && plainSearchFindsIt ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FrameKitTest, NullResultRaises) {
    HostLoadsItsLibrary(UPCHECK_FRAMEKIT_DIR);
    WriteIni("[FrameKit]\r\nAppPath=C:\\App\\\r\nNullResults=1\r\n");
    EXPECT_TRUE(Raises([] { GetAppPath(); }));
    EXPECT_TRUE(Raises([] { GetUserConfigParam("NetWork", "ProxyMode", "0"); }));
    EXPECT_TRUE(Raises([] { GetCol("a|b", 0, '|'); }));
    WriteIni("[FrameKit]\r\nAppPath=C:\\App\\\r\n");
    EXPECT_EQ(GetAppPath(), "C:\\App\\");
}

}  // namespace
