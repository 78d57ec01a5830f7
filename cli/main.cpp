// upcheck: runs the connectivity test from the command line and reports what
// happened, for support staff and scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "config/f_CommunicationConfig.h"
#include "connect/f_TestReport.h"
#include "host/f_FrameKit.h"
#include "platform/f_MessagePump.h"
#include "platform/f_ProfileFile.h"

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
// long. Refreshed from the message pump while a probe waits.
class TProgressLine final : public ITestObserver {
public:
    void ServerTimingStarted(std::int32_t index, std::int32_t count, const std::string& address) override {
        FLabel = "timing server " + std::to_string(index + 1) + " of " + std::to_string(count) + ": " + address;
        Restart();
    }
    void ConfigLoaded(const TCommuniConfig& config) override {
        FAddresses.clear();
        for (std::int32_t i = 0; i < config.GetServerCount(); ++i) FAddresses.push_back(config.GetServer(i).Address);
    }
    void ServerChosen(std::int32_t index) override {
        FLabel = "probing server " + std::to_string(index + 1) + " of " + std::to_string(FAddresses.size());
        if (index >= 0 && static_cast<std::size_t>(index) < FAddresses.size()) {
            FLabel += ": " + FAddresses[static_cast<std::size_t>(index)];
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

std::string ServerLine(const TServerReport& s) {
    std::string line = s.Address + ":" + std::to_string(s.Port);
    if (!s.Action.empty()) line += " /" + s.Action;
    if (!s.Ok) return line + "  (not timed: single server)";
    if (*s.Ok && s.ElapsedMs) return line + "  " + std::to_string(*s.ElapsedMs) + " ms";
    return line + "  failed: " + (s.Detail.empty() ? std::string("no answer") : s.Detail);
}

void PrintReport(const TTestReport& r) {
    std::cout << "configuration: " << r.ConfigFile << "\n";
    if (r.Proxy.Enabled) {
        std::cout << "proxy:         " << r.Proxy.Type << " " << r.Proxy.Host << ":" << r.Proxy.Port << ", login "
                  << (r.Proxy.Login ? (*r.Proxy.Login ? "yes" : "no") : "invalid setting");
        if (r.Proxy.Login.value_or(false)) std::cout << ", user " << r.Proxy.User;
        std::cout << "\n";
    } else {
        std::cout << "proxy:         none (direct)\n";
    }
    if (r.Servers.empty()) {
        std::cout << "servers:       none\n";
    } else {
        std::cout << "servers:\n";
        for (std::size_t i = 0; i < r.Servers.size(); ++i) {
            std::cout << "  [" << i << "] " << ServerLine(r.Servers[i]) << "\n";
        }
    }
    if (r.Chosen) std::cout << "chosen:        [" << *r.Chosen << "]\n";
    std::cout << "result:        " << (r.Reachable ? "REACHABLE" : "NOT REACHABLE") << " (" << r.ElapsedMs
              << " ms)\n";
    std::cout << "message:       " << (r.Message.empty() ? "-" : r.Message) << "\n";
    std::cout << "detail:        " << (r.Detail.empty() ? "-" : r.Detail) << "\n";
    std::cout << "error:         " << (r.Error ? *r.Error : std::string("-")) << "\n";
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
        std::cerr << "upcheck: application folder not found: " << appDir << "\n";
        return 2;
    }
    if (!userConfig.empty() && !IsFile(userConfig)) {
        std::cerr << "upcheck: user configuration file not found: " << userConfig << "\n";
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
        PrintReport(report);
    }
    return reachable ? 0 : 1;
}
