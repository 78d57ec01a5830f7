// What a host test needs around the real library: a private application
// folder (configuration file, cipher key settings), a user configuration
// with an enciphered password, and the library loaded with dlopen as the
// suite loads the DLL.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/TestFiles.h"
#include "support/f_EndecryptInterface.h"
#include "unit/CipherEncoder.h"

namespace upcheck::host_test {

namespace fs = std::filesystem;

inline const TCipherKeys kKeys{20101, 52845, 22719};

struct TServer {
    std::string Address;
    std::string Port;
};

inline std::string CommunicationXml(const std::vector<TServer>& servers, int timeout) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>";
    xml += "<TIMEOUT>" + std::to_string(timeout) + "</TIMEOUT><SERVERS>";
    for (const TServer& s : servers) xml += "<S><SERVERIP>" + s.Address + "</SERVERIP><PORT>" + s.Port + "</PORT></S>";
    return xml + "</SERVERS></C></COMMUNICATIONS></ROOT>";
}

class THostFolder {
public:
    THostFolder() {
        std::random_device random;
        Root = fs::temp_directory_path() / ("upcheck-host-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(App());
        test::WriteTestFile(App() / "upcheck.ini", "[PasswordCipher]\nBaseKey=" + std::to_string(kKeys.BaseKey) +
                                         "\nKeyMultiplier=" + std::to_string(kKeys.KeyMultiplier) +
                                         "\nKeyAddend=" + std::to_string(kKeys.KeyAddend) + "\n");
    }
    ~THostFolder() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    THostFolder(const THostFolder&) = delete;
    THostFolder& operator=(const THostFolder&) = delete;

    fs::path App() const { return Root / "app"; }
    fs::path UserConfig() const { return Root / "user.ini"; }

    void WriteConfig(const std::string& xml) const { test::WriteTestFile(App() / "MainCommunication.ncc", xml); }
    // Direct, or through a proxy of `mode` on 127.0.0.1:`port`; the login
    // is always marked needed and the password stored enciphered.
    void WriteUser(bool enabled, const std::string& mode, const std::string& port, const std::string& user,
                   const std::string& storedPassword) const {
        test::WriteTestFile(UserConfig(), "[NetWork]\nProxyEnable=" + std::string(enabled ? "1" : "0") + "\nProxyMode=" + mode +
                                "\nProxyServer=127.0.0.1\nProxyPort=" + port + "\nProxyAuthor=1\nProxyUser=" + user +
                                "\nProxyPassword=(*)" + storedPassword + "\n");
    }
    // The environment through which the library's default host services
    // find both; set before any thread calls the library.
    void Export() const {
        ::setenv("UPCHECK_APP_DIR", App().c_str(), 1);
        ::setenv("UPCHECK_USER_CONFIG", UserConfig().c_str(), 1);
    }

    fs::path Root;
};

using TTestUpdateServer = bool (*)();
using TTestUpdateServerReport = bool (*)(char*, std::size_t, std::size_t*, int*);

// libupcheck.so loaded with dlopen, unloaded with dlclose when it goes.
class TLoadedLibrary {
public:
    explicit TLoadedLibrary(const char* path) {
        Handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (Handle) {
            Test = reinterpret_cast<TTestUpdateServer>(::dlsym(Handle, "TestUpdateServer"));
            Report = reinterpret_cast<TTestUpdateServerReport>(::dlsym(Handle, "TestUpdateServerReport"));
        }
    }
    ~TLoadedLibrary() { Unload(); }
    TLoadedLibrary(const TLoadedLibrary&) = delete;
    TLoadedLibrary& operator=(const TLoadedLibrary&) = delete;

    bool Loaded() const { return Handle && Test && Report; }
    int Unload() {
        if (!Handle) return 0;
        const int rc = ::dlclose(Handle);
        Handle = nullptr;
        Test = nullptr;
        Report = nullptr;
        return rc;
    }

    void* Handle = nullptr;
    TTestUpdateServer Test = nullptr;
    TTestUpdateServerReport Report = nullptr;
};

}  // namespace upcheck::host_test
