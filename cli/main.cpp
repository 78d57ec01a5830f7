// upcheck: runs the connectivity test from the command line and reports what
// happened, for support staff and scripts.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "report/f_ReportJson.h"
#include "cli/f_CommandNumbers.h"
#include "cli/f_CommandSystem.h"
#include "cli/f_HelpText.h"
#include "report/f_ReportText.h"
#include "cli/f_OutputFile.h"
#include "config/f_CommunicationConfig.h"
#include "report/f_Diagnosis.h"
#include "diagnose/f_ProxyUrl.h"
#include "report/f_ReportMetrics.h"
#include "diagnose/f_RouteDiagnosis.h"
#include "diagnose/f_SystemProxy.h"
#include "connect/f_TestReport.h"
#include "connect/f_TestUpdateServer.h"
#include "host/f_FrameKit.h"
#include "platform/f_MessagePump.h"
#include "platform/f_TextEncoding.h"
#include "base/f_SecretText.h"
#include "report/f_TerminalText.h"
#include "report/f_Words.h"

namespace {

using namespace upcheck;

// The live progress line on stderr: which server is being probed and for how
// long, in the language of the report's labels. Refreshed from the message
// pump while a probe waits. The addresses come from the configuration file
// (in the system's encoding) and are shown escaped in UTF-8 (TerminalText);
// the line is kept in UTF-8.
class TProgressLine final : public ITestObserver {
public:
    explicit TProgressLine(TLanguage language) : FLanguage(language) {}

    void ServerTimingStarted(std::int32_t index, std::int32_t count, const std::string& address) override {
        FLabel = Fill(Pick({"timing server {n} of {count}: {address}", "正在测速第 {n} 台服务器（共 {count} 台）：{address}"},
                           FLanguage),
                      {{"n", std::to_string(index + 1)},
                       {"count", std::to_string(count)},
                       {"address", TerminalText(SystemToUtf8(address))}});
        Restart();
    }
    void ConfigLoaded(const TCommuniConfig& config) override {
        FAddresses.clear();
        for (std::int32_t i = 0; i < config.GetServerCount(); ++i) FAddresses.push_back(config.GetServer(i).Address);
    }
    void ServerChosen(std::int32_t index) override {
        const bool known = index >= 0 && static_cast<std::size_t>(index) < FAddresses.size();
        FLabel = Fill(Pick(known ? TWords{"probing server {n} of {count}: {address}",
                                          "正在探测第 {n} 台服务器（共 {count} 台）：{address}"}
                                 : TWords{"probing server {n} of {count}", "正在探测第 {n} 台服务器（共 {count} 台）"},
                           FLanguage),
                      {{"n", std::to_string(index + 1)},
                       {"count", std::to_string(FAddresses.size())},
                       {"address", known ? TerminalText(SystemToUtf8(FAddresses[static_cast<std::size_t>(index)]))
                                         : std::string()}});
        Restart();
    }
    void ProbeFinished(bool, const std::string&) override { Clear(); }
    // A label of its own (the routes of --diagnose), its clock restarted.
    void Show(const TWords& label) {
        FLabel = Pick(label, FLanguage);
        Restart();
    }

    void Tick() {
        if (FLabel.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - FLastDraw < std::chrono::milliseconds(100)) return;
        FLastDraw = now;
        const double seconds = std::chrono::duration<double>(now - FStart).count();
        char time[32];
        std::snprintf(time, sizeof time, "  %.1f", seconds);
        WriteStandardError("\r\033[K" + FLabel + time + Pick({" s", " 秒"}, FLanguage));
    }

    void Clear() {
        if (FLabel.empty()) return;
        FLabel.clear();
        WriteStandardError("\r\033[K");
    }

private:
    void Restart() {
        FStart = std::chrono::steady_clock::now();
        FLastDraw = FStart - std::chrono::seconds(1);
        Tick();
    }
    TLanguage FLanguage;
    std::string FLabel;  // UTF-8
    std::vector<std::string> FAddresses;
    std::chrono::steady_clock::time_point FStart{}, FLastDraw{};
};

// Set by Ctrl-C, SIGTERM and SIGHUP while --repeat runs; read by the loop
// and the pump.
volatile std::sig_atomic_t gInterrupted = 0;

// The exit status when a report could not be written (standard output or
// --output), apart from 1 (not reachable), so that a monitoring unit tells
// "cannot reach" from "cannot report". 3 is left out: a Windows program that
// aborts ends with it.
constexpr int kNotReported = 4;

struct TOutput {
    std::string Format = "text";  // "text", "json" or "openmetrics"
    std::string File;             // --output; empty: standard output
};

// The report in the chosen format, in UTF-8.
std::string Rendered(const TTestReport& report, const std::string& format, TLanguage language) {
    if (format == "json") return ReportToJson(report) + "\n";
    if (format == "openmetrics") return ReportToOpenMetrics(report, UPCHECK_VERSION);
    return ReportText(ReportInUtf8(report), language);
}

// A line of the command on stderr; `text` is in the system's encoding (it
// quotes paths and arguments).
void SayError(const std::string& text) { WriteStandardError(SystemToUtf8("upcheck: " + text + "\n")); }

// Writes the report to --output; false (with a word on stderr) when that failed.
bool WriteOutputFile(const TOutput& output, const std::string& content) {
    std::string error;
    if (ReplaceFile(output.File, content, error)) return true;
    SayError(error);
    return false;
}

// Writes a report (or a line of --repeat) to standard output; false (with a
// word on stderr) when that failed: a full disk, a reader that closed the
// pipe (with SIGPIPE ignored, as a service manager may start the command).
bool WriteReport(const std::string& content) {
    std::string error;
    if (WriteStandardOutput(content, &error)) return true;
    SayError("cannot write the report to standard output: " + error);
    return false;
}

// The value of the last --proxy among the arguments as given ("--proxy
// URL" or "--proxy=URL"); empty when there is none.
TSecretText ProxyArgument(const std::vector<TSecretText>& given) {
    TSecretText value;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const std::string_view a = given[i].view();
        if (a == "--proxy" && i + 1 < given.size()) {
            value = given[++i];
        } else if (a.substr(0, 8) == "--proxy=") {
            value.assign(a.substr(8));
        }
    }
    return value;
}

// --help: each option with the metavariable that says what to type (DIR,
// FILE, URL, MS, N, SECONDS), its words wrapped at 79 columns under each
// other, the synopsis, and after the options the exit statuses, the
// environment and the manual page.
class THelpFormatter final : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: upcheck [--app-dir DIR] [--user-config FILE] [--proxy URL | --noproxy]\n"
               "               [--proxy-auth basic|digest|ntlm|negotiate|any]\n"
               "               [--server URL] [--timeout MS] [--diagnose]\n"
               "               [--repeat N [--interval SECONDS]] [--output FILE] [--quiet]\n"
               "               [--format text|json|openmetrics | --json]\n"
               "       upcheck --version | --help\n";
    }
    std::string make_description(const CLI::App* app) const override { return app->get_description() + "\n\n";
    }
    std::string make_option_opts(const CLI::Option* option) const override {
        return option->get_option_text().empty() ? std::string() : " " + option->get_option_text();
    }
    std::string make_option(const CLI::Option* option, bool positional) const override {
        return HelpEntry(make_option_name(option, positional) + make_option_opts(option), option->get_description());
    }
};

int Usage(const std::string& message) {
    SayError(MaskUrlPasswords(message) + "\nRun with --help for more information.");
    return 2;
}

}  // namespace

static int RunCommand(int argc, char** argv) {
    // The arguments as given, kept as secret texts; then the passwords are
    // blanked where other users could read them, and CLI11 reads the blanked
    // arguments (in reverse order, as it takes a vector), so that neither its
    // copies nor its messages hold a password. --proxy's value is taken from
    // the arguments as given.
    const std::vector<TSecretText> given(argv + 1, argv + argc);
    BlankPasswordsInCommandLine(argc, argv);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::reverse(arguments.begin(), arguments.end());

    CLI::App app{"Tests whether the update server can be reached through the user's proxy.", "upcheck"};
    app.formatter(std::make_shared<THelpFormatter>());
    app.footer(HelpFooter(CommandEnvironmentHelp()));
    app.get_formatter()->label("Options", "Options");
    std::string appDir, userConfig, proxyText, serverText, format, outputFile, timeoutText, repeatText, intervalText,
        proxyAuthText;
    bool json = false, quiet = false, noProxy = false, diagnose = false;
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.add_option("--app-dir", appDir,
                   "The application folder, which holds MainCommunication.ncc and upcheck.ini (default: "
                   "$UPCHECK_APP_DIR, else the program's folder)")
        ->option_text("DIR");
    app.add_option("--user-config", userConfig, "The user's proxy settings, an INI file with the section [NetWork]")
        ->option_text("FILE");
    CLI::Option* proxyOption =
        app.add_option("--proxy", proxyText,
                       "The proxy for this run instead of the user's settings: http://[user[:password]@]host[:port], "
                       "socks4://[user@]host[:port], socks5://... (names resolved here) or socks5h://... (names "
                       "resolved by the proxy); a password is better given in UPCHECK_PROXY_PASSWORD")
            ->option_text("URL");
    CLI::Option* proxyAuthOption =
        app.add_option("--proxy-auth", proxyAuthText,
                       "How the probe logs in to an HTTP proxy: basic (the suite's way, the default: Basic sent with "
                       "the request), digest, ntlm or negotiate (in rounds on one connection, after the proxy's "
                       "challenge), or any (the best login the proxy offers that can be made here); the Boolean "
                       "result of the suite's own test does not change")
            ->check(CLI::IsMember({"basic", "digest", "ntlm", "negotiate", "any"}))
            ->option_text("basic|digest|ntlm|negotiate|any");
    app.add_flag("--noproxy", noProxy, "Go direct for this run, whatever the user's settings say (not with --proxy)")
        ->excludes(proxyOption);
    app.add_option("--server", serverText,
                   "Probe http://host[:port][/path] alone instead of the configuration's servers (no configuration "
                   "file needed)")
        ->option_text("URL");
    CLI::Option* timeoutOption =
        app.add_option("--timeout", timeoutText,
                       "The limit of each phase of a probe, in milliseconds (1 to 2147483647), instead of the "
                       "configuration's TIMEOUT")
            ->option_text("MS");
    app.add_flag("--diagnose", diagnose,
                 "After the test, probe the chosen server directly, through the system's proxy and through the "
                 "configured proxy at once, and say which route works");
    CLI::Option* repeatOption =
        app.add_option("--repeat", repeatText, "Run the test N times (0: until interrupted), one line per run, then a summary")
            ->option_text("N");
    CLI::Option* intervalOption =
        app.add_option("--interval", intervalText,
                       "Seconds from the start of one run to the start of the next (0 to 86400, default 1; with "
                       "--repeat)")
            ->option_text("SECONDS")
            ->needs(repeatOption);
    CLI::Option* formatOption = app.add_option("--format", format, "The form of the report (default text)")
                                    ->check(CLI::IsMember({"text", "json", "openmetrics"}))
                                    ->option_text("text|json|openmetrics");
    app.add_flag("--json", json, "The report as one JSON object, the same as --format json");
    app.add_option("--output", outputFile,
                   "Write the report to FILE instead of standard output: a regular file, replaced whole through a "
                   "temporary file beside it (a link, a device or any other kind of file is refused)")
        ->option_text("FILE");
    app.add_flag("--quiet", quiet, "No progress line on standard error");
    app.set_version_flag("--version", std::string("upcheck ") + UPCHECK_VERSION, "Print the version and exit");
    try {
        app.parse(arguments);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        return Usage(e.what());
    }
    std::int64_t timeoutMs = 0, repeat = 0;
    double interval = 1.0;
    if (timeoutOption->count() > 0) {
        const TNumberParse parsed = ParseWholeNumber(timeoutText, 1, 2147483647, "milliseconds");
        if (!parsed.Value) return Usage("--timeout: " + parsed.Error);
        timeoutMs = *parsed.Value;
    }
    if (repeatOption->count() > 0) {
        const TNumberParse parsed = ParseWholeNumber(repeatText, 0, std::int64_t{1} << 40, "runs");
        if (!parsed.Value) return Usage("--repeat: " + parsed.Error);
        repeat = *parsed.Value;
    }
    if (intervalOption->count() > 0) {
        const TDecimalParse parsed = ParseDecimalNumber(intervalText, 0.0, 86400.0, "seconds");
        if (!parsed.Value) return Usage("--interval: " + parsed.Error);
        interval = *parsed.Value;
    }

    TOutput output;
    if (json && formatOption->count() > 0 && format != "json") return Usage("--json and --format " + format + " disagree");
    if (json) output.Format = "json";
    if (formatOption->count() > 0) output.Format = format;
    output.File = outputFile;
    const bool repeated = repeatOption->count() > 0;
    if (repeated && output.Format == "openmetrics" && output.File.empty()) {
        return Usage("--format openmetrics with --repeat needs --output FILE, which is replaced after every run");
    }
    if (!output.File.empty()) {
        if (const auto problem = OutputPathProblem(output.File)) return Usage(*problem);
    }
    if (!appDir.empty() && !CommandIsFolder(appDir)) {
        SayError("application folder not found: " + SystemTerminalText(appDir));
        return 2;
    }
    if (!userConfig.empty() && !CommandIsFile(userConfig)) {
        SayError("user configuration file not found: " + SystemTerminalText(userConfig));
        return 2;
    }

    TTestOverrides overrides;
    if (proxyOption->count() > 0) {
        const TProxyUrlParse parsed = ParseProxyUrl(ProxyArgument(given), TProxyUrlForm::Option);
        if (!parsed.Url) return Usage("--proxy: " + parsed.Error);
        const char* password = std::getenv("UPCHECK_PROXY_PASSWORD");
        overrides.Proxy = ProxyInforFromUrl(*parsed.Url, password ? password : "");
        overrides.ProxyResolvesHere = parsed.Url->Scheme == TProxyScheme::Socks5;
    } else if (noProxy) {
        TProxyInfor direct;
        direct.ProxyEnable = "0";
        direct.ProxyMode = "0";
        direct.ProxyPort = "80";
        direct.ProxyAuthor = "0";
        overrides.Proxy = direct;
    }
    if (app.count("--server") > 0) {
        const TServerUrlParse parsed = ParseServerUrl(serverText);
        if (!parsed.Server) return Usage("--server: " + parsed.Error);
        overrides.Server = *parsed.Server;
    }
    if (timeoutOption->count() > 0) overrides.Timeout = static_cast<std::int32_t>(timeoutMs);
    if (proxyAuthOption->count() > 0) {
        for (TProxyAuthMode mode : {TProxyAuthMode::Basic, TProxyAuthMode::Digest, TProxyAuthMode::Ntlm,
                                    TProxyAuthMode::Negotiate, TProxyAuthMode::Any}) {
            if (proxyAuthText == ProxyAuthModeName(mode)) overrides.ProxyAuth = mode;
        }
    }

    // Messages and the report quote the full path of the configuration file.
    if (!appDir.empty()) appDir = CommandAbsolutePath(appDir);
    if (!userConfig.empty()) userConfig = CommandAbsolutePath(userConfig);
    std::string hostError;
    const std::unique_ptr<IHostServices> host = MakeCommandHost(appDir, userConfig, hostError);
    if (!host) {
        WriteStandardError("upcheck: " + hostError + "\n");
        return 2;
    }
    ScopedHostServices useHost(*host);
    const TLanguage language = CommandLanguage();

    TProgressLine progress(language);
    const bool showProgress = !quiet && ProgressLineShown();
    TRunSummary summary;
    // The summary that ends --repeat, on standard output; the exit status.
    const auto finishRepeat = [&](bool interrupted) {
        if (!WriteReport(output.Format == "json" ? summary.Json(interrupted) + "\n"
                                                 : summary.Text(language, interrupted))) {
            return kNotReported;
        }
        return summary.ExitStatus();
    };
    // While a probe waits: the progress line, and with --repeat the
    // interruption, which ends the command with the summary of the runs done
    // (a run under way is left unfinished; its workers end with the process).
    if (showProgress || repeated) {
        SetMessagePumpCallback([&] {
            if (showProgress) progress.Tick();
            if (repeated && gInterrupted) {
                progress.Clear();
                std::_Exit(finishRepeat(true));
            }
        });
    }
    if (repeated) CatchInterrupt(gInterrupted);

    int status = 0;
    bool stdoutFailed = false;  // then no summary is tried
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval));
    for (std::int64_t run = 1; !repeated || repeat == 0 || run <= repeat; ++run) {
        const auto runStart = std::chrono::steady_clock::now();
        TTestReport report;
        RunReportedTest(report, showProgress ? &progress : nullptr, &overrides);
        if (diagnose) {
            if (showProgress) progress.Show({"diagnosing the routes to the chosen server", "正在诊断到选定服务器的各条线路"});
            DiagnoseRoutes(report, &overrides, DefaultSystemProxy());
            if (showProgress) progress.Clear();
        }
        if (!repeated) {
            status = report.Reachable ? 0 : 1;
            const std::string content = Rendered(report, output.Format, language);
            if (!(output.File.empty() ? WriteReport(content) : WriteOutputFile(output, content))) status = kNotReported;
            break;
        }
        summary.Add(report.Reachable, report.ElapsedMs);
        // The file first: once a run's line is out, the file holds that run.
        // A report that could not be written ends the runs.
        if (!output.File.empty() && !WriteOutputFile(output, Rendered(report, output.Format, language))) {
            status = kNotReported;
            break;
        }
        if (!WriteReport(output.Format == "json" ? ReportToJson(report) + "\n"
                                                 : RunLine(run, ReportInUtf8(report), language) + "\n")) {
            status = kNotReported;
            stdoutFailed = true;
            break;
        }
        if (gInterrupted || (repeat != 0 && run >= repeat)) break;
        // Until the next run is due, or an interruption.
        while (!gInterrupted && std::chrono::steady_clock::now() - runStart < period) {
            const auto left = period - (std::chrono::steady_clock::now() - runStart);
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
        }
        if (gInterrupted) break;
    }
    if (showProgress || repeated) SetMessagePumpCallback(nullptr);
    if (showProgress) progress.Clear();
    if (repeated) {
        if (stdoutFailed) return kNotReported;
        const int summaryStatus = finishRepeat(gInterrupted != 0 || status == kNotReported);
        return status == kNotReported ? status : summaryStatus;
    }
    return status;
}

int main(int argc, char** argv) {
    try {
        return RunCommand(argc, argv);
    } catch (const std::bad_alloc&) {
        // No report can be made without memory; said without allocating.
        std::fputs("upcheck: out of memory\n", stderr);
        return kNotReported;
    }
}
