// Host services on Linux and other POSIX systems, for the upcheck command and
// for hosts that do not install services of their own.
//
// Application folder: $UPCHECK_APP_DIR, else the folder of the running
// executable. User configuration: the INI file $UPCHECK_USER_CONFIG, else
// $XDG_CONFIG_HOME/upcheck/user.ini (when absolute), else ~/.config/upcheck/user.ini.
// SettingsSource names the file and what chose it. A test's settings come from one reading of that file (GetUserConfigParams).
// Only a file that does not exist gives the defaults: one that cannot be read
// raises EProfileFileUnreadable (EProfileFileTooLarge when it is too large).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "host/f_FrameKit.h"
#include "platform/f_ProfileFile.h"

namespace upcheck {

namespace {

std::string EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string WithTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path;
}

std::string ExecutableFolder() {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return "./";
    buffer.resize(static_cast<std::size_t>(n));
    const std::size_t slash = buffer.rfind('/');
    return slash == std::string::npos ? std::string("./") : buffer.substr(0, slash + 1);
}

// The user configuration file; `origin`, when given, gets the name of what
// chose it.
std::string UserConfigPath(const char** origin = nullptr) {
    const auto from = [origin](const char* name) {
        if (origin) *origin = name;
    };
    std::string path = EnvText("UPCHECK_USER_CONFIG");
    if (!path.empty()) {
        from("UPCHECK_USER_CONFIG");
        return path;
    }
    // A relative XDG_CONFIG_HOME is invalid and ignored (XDG Base Directory).
    const std::string xdg = EnvText("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') {
        from("XDG_CONFIG_HOME");
        return WithTrailingSlash(xdg) + "upcheck/user.ini";
    }
    from("HOME");
    const std::string home = EnvText("HOME");
    return WithTrailingSlash(home.empty() ? std::string(".") : home) + ".config/upcheck/user.ini";
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class TPosixHostServices final : public IHostServices {
public:
    std::string GetAppPath() override {
        const std::string dir = EnvText("UPCHECK_APP_DIR");
        return dir.empty() ? ExecutableFolder() : WithTrailingSlash(dir);
    }

    std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) override {
        return ReadProfileString(UserConfigPath(), section, key, defaultValue);
    }

    std::vector<std::string> GetUserConfigParams(const std::string& section,
                                                 const std::vector<TProfileKey>& keys) override {
        return ReadProfileStrings(UserConfigPath(), section, keys);
    }

    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return SplitColumn(text, index, separator);
    }

    TSettingsSource SettingsSource() override {
        TSettingsSource source;
        source.Kind = TUserSettingsKind::File;
        source.File = UserConfigPath(&source.FileOrigin);
        source.Found = PathExists(source.File);
        source.AppFolder = EnvText("UPCHECK_APP_DIR").empty() ? TAppFolderOrigin::ProgramFolder
                                                              : TAppFolderOrigin::Environment;
        source.AppFolderVariable = "UPCHECK_APP_DIR";
        return source;
    }
};

}  // namespace

IHostServices& DefaultHostServices() {
    // Never destroyed: a call may still be reading the settings through it
    // while the process ends.
    alignas(TPosixHostServices) static unsigned char storage[sizeof(TPosixHostServices)];
    static TPosixHostServices* const services = new (storage) TPosixHostServices;
    return *services;
}

}  // namespace upcheck
