// upcheck: runs the connectivity test from the command line and reports what
// happened, for support staff and scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "config/f_CommunicationConfig.h"
#include "connect/f_Diagnosis.h"
#include "connect/f_TestReport.h"
#include "host/f_FrameKit.h"
#include "platform/f_MessagePump.h"
#include "platform/f_ProfileFile.h"
#include "support/f_TerminalText.h"

namespace {

using namespace upcheck;

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The default host services with the folder and user configuration that the
// command line names.
class TCommandHost final : public IHostServices {
public:
    TCommandHost(std::string appDir, std::string userConfig)
        : FAppDir(std::move(appDir)), FUserConfig(std::move(userConfig)) {
        if (!FAppDir.empty() && FAppDir.back() != '/') FAppDir.push_back('/');
    }
    std::string GetAppPath() override { return FAppDir.empty() ? DefaultHostServices().GetAppPath() : FAppDir; }
    std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) override {
        if (FUserConfig.empty()) return DefaultHostServices().GetUserConfigParam(section, key, defaultValue);
        return ReadProfileString(FUserConfig, section, key, defaultValue);
    }
    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return SplitColumn(text, index, separator);
    }

private:
    std::string FAppDir;
    std::string FUserConfig;
};

// The live progress line on stderr: which server is being probed and for how
// long. Refreshed from the message pump while a probe waits. The addresses
// come from the configuration file and are shown escaped (TerminalText).
class TProgressLine final : public ITestObserver {
public:
    void ServerTimingStarted(std::int32_t index, std::int32_t count, const std::string& address) override {
        FLabel = "timing server " + std::to_string(index + 1) + " of " + std::to_string(count) + ": " +
                 TerminalText(address);
        Restart();
    }
    void ConfigLoaded(const TCommuniConfig& config) override {
        FAddresses.clear();
        for (std::int32_t i = 0; i < config.GetServerCount(); ++i) FAddresses.push_back(config.GetServer(i).Address);
    }
    void ServerChosen(std::int32_t index) override {
        FLabel = "probing server " + std::to_string(index + 1) + " of " + std::to_string(FAddresses.size());
        if (index >= 0 && static_cast<std::size_t>(index) < FAddresses.size()) {
            FLabel += ": " + TerminalText(FAddresses[static_cast<std::size_t>(index)]);
        }
        Restart();
    }
    void ProbeFinished(bool, const std::string&) override { Clear(); }

    void Tick() {
        if (FLabel.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - FLastDraw < std::chrono::milliseconds(100)) return;
        FLastDraw = now;
        const double seconds = std::chrono::duration<double>(now - FStart).count();
        std::fprintf(stderr, "\r\033[K%s  %.1f s", FLabel.c_str(), seconds);
        std::fflush(stderr);
    }

    void Clear() {
        if (FLabel.empty()) return;
        FLabel.clear();
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }

private:
    void Restart() {
        FStart = std::chrono::steady_clock::now();
        FLastDraw = FStart - std::chrono::seconds(1);
        Tick();
    }
    std::string FLabel;
    std::vector<std::string> FAddresses;
    std::chrono::steady_clock::time_point FStart{}, FLastDraw{};
};

// Every text of the report that comes from a file, the user's settings or a
// path (and the messages, which quote paths) is printed through TerminalText.
// The labels and fixed words of the text report, in English or Chinese.
struct TLabels {
    const char* Configuration;
    const char* Proxy;
    const char* ProxyNone;
    const char* Login;
    const char* Yes;
    const char* No;
    const char* InvalidSetting;
    const char* User;
    const char* Servers;
    const char* ServersNone;
    const char* NotTimed;
    const char* Chosen;
    const char* Final;
    const char* Result;
    const char* Reachable;
    const char* NotReachable;
    const char* Message;
    const char* Detail;
    const char* Error;
    const char* Hint;
};

const TLabels kEnglish{"configuration: ", "proxy:         ", "none (direct)", ", login ", "yes", "no",
                       "invalid setting", ", user ", "servers:", "servers:       none", "(not timed: single server)",
                       "chosen:        ", "final probe:   ", "result:        ", "REACHABLE", "NOT REACHABLE",
                       "message:       ", "detail:        ", "error:         ", "hint:          "};
const TLabels kChinese{"配置文件：", "代理：", "无（直接连接）", "，登录 ", "是", "否", "设置无效", "，用户 ", "服务器：",
                       "服务器：无", "（未测速：只有一台服务器）", "选定：", "最终探测：", "结果：", "可以访问",
                       "无法访问", "消息：", "详情：", "错误：", "建议："};

// What one probe found, in words: its time, or its cause (with the
// system's message), the address connected and the total time.
std::string OutcomeWords(const TProbeOutcome& o, const std::string& message, TLanguage language) {
    std::string words = CauseWords(o, language);
    if (!message.empty()) words += " (" + message + ")";
    if (!o.OsError.empty()) words += ": " + TerminalText(o.OsError);
    if (!o.Remote.empty()) words += ", " + o.Remote;
    if (o.TimingsMs.Total) words += ", " + std::to_string(static_cast<long long>(*o.TimingsMs.Total + 0.5)) + " ms";
    return words;
}

std::string ServerLine(const TServerReport& s, const TLabels& l, TLanguage language) {
    std::string line = TerminalText(s.Address) + ":" + std::to_string(s.Port);
    if (!s.Action.empty()) line += " /" + TerminalText(s.Action);
    if (!s.Ok) return line + "  " + l.NotTimed;
    if (*s.Ok && s.ElapsedMs) return line + "  " + std::to_string(*s.ElapsedMs) + " ms";
    if (s.Outcome) return line + "  " + OutcomeWords(*s.Outcome, s.Detail, language);
    return line + "  " + (s.Detail.empty() ? std::string("-") : TerminalText(s.Detail));
}

std::string Shown(const std::string& text) { return text.empty() ? std::string("-") : TerminalText(text); }

void PrintReport(const TTestReport& r, TLanguage language) {
    const TLabels& l = language == TLanguage::Chinese ? kChinese : kEnglish;
    std::cout << l.Configuration << TerminalText(r.ConfigFile) << "\n";
    if (r.Proxy.Enabled) {
        std::cout << l.Proxy << r.Proxy.Type << " " << TerminalText(r.Proxy.Host) << ":"
                  << TerminalText(r.Proxy.Port) << l.Login
                  << (r.Proxy.Login ? (*r.Proxy.Login ? l.Yes : l.No) : l.InvalidSetting);
        if (r.Proxy.Login.value_or(false)) std::cout << l.User << TerminalText(r.Proxy.User);
        std::cout << "\n";
    } else {
        std::cout << l.Proxy << l.ProxyNone << "\n";
    }
    if (r.Servers.empty()) {
        std::cout << l.ServersNone << "\n";
    } else {
        std::cout << l.Servers << "\n";
        for (std::size_t i = 0; i < r.Servers.size(); ++i) {
            std::cout << "  [" << i << "] " << ServerLine(r.Servers[i], l, language) << "\n";
        }
    }
    if (r.Chosen) std::cout << l.Chosen << "[" << *r.Chosen << "]\n";
    if (r.Final) std::cout << l.Final << OutcomeWords(*r.Final, r.Detail, language) << "\n";
    std::cout << l.Result << (r.Reachable ? l.Reachable : l.NotReachable) << " (" << r.ElapsedMs << " ms)\n";
    std::cout << l.Message << Shown(r.Message) << "\n";
    std::cout << l.Detail << Shown(r.Detail) << "\n";
    std::cout << l.Error << Shown(r.Error.value_or(std::string())) << "\n";
    std::cout << l.Hint << TerminalText(ProbeHint(r, language)) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Tests whether the update server can be reached through the user's proxy settings.", "upcheck"};
    std::string appDir, userConfig;
    bool json = false, quiet = false;
    app.add_option("--app-dir", appDir, "Application folder holding MainCommunication.ncc and upcheck.ini");
    app.add_option("--user-config", userConfig, "User configuration file (INI, section [NetWork])");
    app.add_flag("--json", json, "Print the report as one JSON object");
    app.add_flag("--quiet", quiet, "No progress line");
    app.set_version_flag("--version", std::string("upcheck ") + UPCHECK_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (!appDir.empty() && !IsFolder(appDir)) {
        std::cerr << "upcheck: application folder not found: " << TerminalText(appDir) << "\n";
        return 2;
    }
    if (!userConfig.empty() && !IsFile(userConfig)) {
        std::cerr << "upcheck: user configuration file not found: " << TerminalText(userConfig) << "\n";
        return 2;
    }

    // Messages and the report quote the full path of the configuration file.
    std::error_code ec;
    if (!appDir.empty()) appDir = std::filesystem::absolute(appDir, ec).lexically_normal().string();
    TCommandHost host(appDir, userConfig);
    ScopedHostServices useHost(host);

    TProgressLine progress;
    const bool showProgress = !quiet && ::isatty(STDERR_FILENO);
    if (showProgress) SetMessagePumpCallback([&progress] { progress.Tick(); });

    TTestReport report;
    const bool reachable = RunReportedTest(report, showProgress ? &progress : nullptr);
    if (showProgress) {
        SetMessagePumpCallback(nullptr);
        progress.Clear();
    }

    if (json) {
        std::cout << ReportToJson(report) << "\n";
    } else {
        PrintReport(report, LanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                               std::getenv("LANG")));
    }
    return reachable ? 0 : 1;
}
