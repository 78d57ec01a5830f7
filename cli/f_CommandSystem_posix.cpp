// The upcheck command's system layer on Linux and other POSIX systems.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/f_CommandSystem.h"
#include "diagnose/f_ProxyUrl.h"
#include "platform/f_ProfileFile.h"

namespace upcheck {

namespace {

// The default host services with the folder and user configuration that the
// command line names.
class TCommandHost final : public IHostServices {
public:
    TCommandHost(std::string appDir, std::string userConfig)
        : FAppDir(std::move(appDir)), FUserConfig(std::move(userConfig)) {
        // Gives the folder a closing slash, "/opt/app" becoming "/opt/app/". An empty value must
        // stay empty, because the methods below read it as "option not given".
        if (!FAppDir.empty() && FAppDir.back() != '/') FAppDir.push_back('/');
    }
    std::string GetAppPath() override { return FAppDir.empty() ? DefaultHostServices().GetAppPath() : FAppDir; }
    std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) override {
        // The two options work independently: with only a folder given, settings still come from
        // the default services.
        if (FUserConfig.empty()) return DefaultHostServices().GetUserConfigParam(section, key, defaultValue);
        return ReadProfileString(FUserConfig, section, key, defaultValue);
    }
    std::vector<std::string> GetUserConfigParams(const std::string& section,
                                                 const std::vector<TProfileKey>& keys) override {
        if (FUserConfig.empty()) return DefaultHostServices().GetUserConfigParams(section, keys);
        return ReadProfileStrings(FUserConfig, section, keys);
    }
    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return SplitColumn(text, index, separator);
    }
    TSettingsSource SettingsSource() override {
        // Starts from the default description and replaces only what an option overrides, so the
        // report matches where the getters above really read.
        TSettingsSource source = DefaultHostServices().SettingsSource();
        if (!FUserConfig.empty()) {
            struct stat st {};
            source.Kind = TUserSettingsKind::File;
            source.File = FUserConfig;
            source.FileOrigin = "--user-config";
            // Found only says that the path exists; whether it can be read is not tested here.
            source.Found = ::stat(FUserConfig.c_str(), &st) == 0;
        }
        if (!FAppDir.empty()) source.AppFolder = TAppFolderOrigin::Given;
        return source;
    }

private:
    std::string FAppDir;
    std::string FUserConfig;
};

volatile std::sig_atomic_t* gInterruptFlag = nullptr;

// Does nothing but one store to a volatile sig_atomic_t, which a signal handler may do at any
// point of the program. Noticing the flag is left to the normal flow of the command.
extern "C" void OnInterrupt(int) {
    if (gInterruptFlag) *gInterruptFlag = 1;
}

// Loops because write may take only part of the text, to a pipe for instance. On failure, the part
// already written stays written.
bool WriteAll(int fd, std::string_view text, std::string* error = nullptr) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal that arrives before any byte is written ends the call with EINTR; retrying
            // keeps Ctrl-C from being reported as a write error.
            if (errno == EINTR) continue;
            if (error) *error = std::strerror(errno);
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool CommandIsFolder(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
    // examined is neither folder nor file for these two functions.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CommandIsFile(const std::string& path) {
    struct stat st {};
    // Anything that exists and is not a folder passes, including pipes and devices.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string CommandAbsolutePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // The normalising works on the text alone: /a/b/../c becomes /a/c even when b is a symbolic
    // link. The path need not exist.
    return ec ? path : absolute.lexically_normal().string();
}

// Never fails on this system: the error parameter stays untouched and the result is never nullptr.
std::unique_ptr<IHostServices> MakeCommandHost(const std::string& appDir, const std::string& userConfig, std::string&) {
    return std::make_unique<TCommandHost>(appDir, userConfig);
}

TLanguage CommandLanguage() {
    return LanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

std::vector<std::pair<std::string, std::string>> CommandEnvironmentHelp() {
    return {
        {"UPCHECK_APP_DIR", "the application folder, when --app-dir is not given"},
        {"UPCHECK_USER_CONFIG", "the user's settings file, when --user-config is not given"},
        {"XDG_CONFIG_HOME", "else $XDG_CONFIG_HOME/upcheck/user.ini is the user's settings file"},
        {"HOME", "else ~/.config/upcheck/user.ini"},
        {"UPCHECK_PROXY_PASSWORD", "the password of a --proxy URL that names a user and no password"},
        {"http_proxy, all_proxy, ALL_PROXY", "the system's proxy for --diagnose: the first that is set"},
        {"no_proxy, NO_PROXY", "the hosts that --diagnose reaches without the system's proxy"},
        {"LC_ALL, LC_MESSAGES, LANG", "the first that is set decides the language of the text report: Chinese "
                                      "for zh..., else English"},
    };
}

bool WriteStandardOutput(std::string_view utf8, std::string* error) { return WriteAll(STDOUT_FILENO, utf8, error); }

bool WriteStandardError(std::string_view utf8) { return WriteAll(STDERR_FILENO, utf8); }

// Looks at standard error alone, so redirecting standard output to a file does not turn the
// progress line off.
bool ProgressLineShown() { return ::isatty(STDERR_FILENO) != 0; }

void CatchInterrupt(volatile std::sig_atomic_t& flag) {
    // Set before any handler is installed, so that a signal arriving at once finds the flag. The
    // flag must live as long as the handlers can run.
    gInterruptFlag = &flag;
    // The zeroed flags leave out SA_RESTART, so a blocking call that a signal interrupts can
    // return with EINTR instead of resuming unnoticed.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    // SIGTERM and SIGHUP stay ignored when the command was started so
    // (nohup ignores SIGHUP for it).
    for (const int signal : {SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // Passing nullptr as the new action only reads the current one. SIGINT gets no such check
        // and is caught even if it was ignored at the start.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

// Overwrites the argument strings in place, so a password still needed must be copied out before
// this call. Lengths do not change.
void BlankPasswordsInCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (char* at = argv[i]; at != nullptr && *at != '\0';) {
            const std::string_view rest(at);
            const auto span = UrlPasswordSpan(rest);
            if (!span) break;
            std::fill(at + span->first, at + span->second, '*');
            at += span->second;
        }
    }
}

}  // namespace upcheck
