// The diagnostic entry of upcheck.dll hands its JSON out in the ANSI code
// page (936 under the suites' Wine): a Chinese message, a Chinese folder of
// the host and a Chinese user name arrive as code page 936 bytes, and the
// JSON, read back from that code page, holds exactly the texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/PlatformFacts.h"
#include "platform/f_TextEncoding.h"

namespace fs = std::filesystem;
using namespace upcheck;

namespace {

using TTestUpdateServerReport = bool(__stdcall*)(char*, size_t, size_t*, int*);

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ReportEncoding, ChineseTextsArriveInTheAnsiCodePage) {
    ASSERT_EQ(::GetACP(), 936u) << "the suites run with the Chinese ANSI code page (tests/win32/wine-run.in)";

    std::random_device random;
    const fs::path folder = fs::temp_directory_path() / ("upcheck-report-" + std::to_string(random()));
    fs::create_directories(folder);
    const std::string ini = (folder / "framekit.ini").string();
    // The application folder (which does not exist: the loader's message
    // names it) and the user name, in the ANSI code page as the host has them.
    const std::string appUtf8 = folder.string() + "\\税务软件\\";
    const std::string app = test::NativeText(appUtf8);
    {
        std::ofstream out(ini, std::ios::binary);
        out << "[FrameKit]\r\nAppPath=" << app << "\r\n[NetWork]\r\nProxyEnable=1\r\nProxyMode=2\r\n"
            << "ProxyServer=127.0.0.1\r\nProxyPort=1080\r\nProxyUser=" << test::NativeText("用户甲") << "\r\n";
    }
    ASSERT_TRUE(::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", ini.c_str()));
    ASSERT_NE(::LoadLibraryA(UPCHECK_FRAMEKIT_DIR "\\FrameKit.dll"), nullptr) << "the host loads its library";
    const HMODULE dll = ::LoadLibraryA(UPCHECK_DLL_PATH);
    ASSERT_NE(dll, nullptr) << UPCHECK_DLL_PATH;
    const auto report = reinterpret_cast<TTestUpdateServerReport>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "TestUpdateServerReport")));
    ASSERT_NE(report, nullptr);

    size_t required = 0;
    int status = -1;
    EXPECT_FALSE(report(nullptr, 0, &required, &status));
    ASSERT_GT(required, 1u);
    // The second call is a test of its own: its report may be longer by a
    // digit or two (its elapsed times), so the buffer has room to spare.
    std::vector<char> buffer(required + 64);
    EXPECT_FALSE(report(buffer.data(), buffer.size(), &required, &status));
    ASSERT_EQ(status, 0) << "needed " << required << " of " << buffer.size();
    const std::string json(buffer.data());

    const std::string messageUtf8 = "网络配置文件[" + appUtf8 + "MainCommunication.ncc]不存在,请检查配置!";
    // Code page 936 bytes, not UTF-8 ones.
    EXPECT_TRUE(Contains(json, test::NativeText("网络配置文件["))) << json;
    EXPECT_TRUE(Contains(json, test::NativeText("]不存在,请检查配置!"))) << json;
    EXPECT_TRUE(Contains(json, test::NativeText("税务软件"))) << json;
    EXPECT_TRUE(Contains(json, test::NativeText("用户甲"))) << json;
    EXPECT_FALSE(Contains(json, "网络配置文件")) << "UTF-8 bytes in the entry's JSON";
    EXPECT_FALSE(Contains(json, "税务软件")) << "UTF-8 bytes in the entry's JSON";

    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(SystemToUtf8(json))) << json;
    EXPECT_EQ(parsed["reachable"], false);
    EXPECT_EQ(parsed["message"], messageUtf8);
    EXPECT_EQ(parsed["config_file"], appUtf8 + "MainCommunication.ncc");
    EXPECT_EQ(parsed["proxy"]["user"], "用户甲");
    EXPECT_EQ(parsed["proxy"]["type"], "socks5");

    ::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", nullptr);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace
