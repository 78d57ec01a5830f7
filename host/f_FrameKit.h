// Services of the host frame library: the application folder, the current
// user's configuration values, and splitting of separated text.
//
// Threads: the host may call the library's entries from several threads at
// once, and each call asks the installed services on its own calling thread
// (never on a probe's worker). So an implementation must bear calls of all
// its functions from any number of threads at the same time, without
// synchronisation by the caller; a nested test, started from the message
// pump while a test waits, calls it again on the same thread, between (never
// inside) that thread's other calls. The arguments are the caller's and valid
// for the call only; what a function returns is a copy the caller owns. The
// library never owns installed services: SetHostServices and
// ScopedHostServices may install them from any thread at any time, and each
// call takes whatever is installed when it is made, so an installed object
// must outlive every test call made while it was installed. The default
// services bear concurrent calls and live as long as the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/f_ProfileFile.h"

namespace upcheck {

// Where the user's settings and the application folder come from, for the
// report: which file was read or looked for, and whether it was there.
enum class TUserSettingsKind : std::uint8_t {
    File,      // an INI file (File), read when Found
    FrameKit,  // the suite's FrameKit.dll answers (GetUserConfigParam)
    Defaults,  // no source at all: every setting is its default (direct)
    Host,      // services installed by a host, which do not say
};
enum class TAppFolderOrigin : std::uint8_t {
    Given,          // the command's --app-dir
    Environment,    // the variable AppFolderVariable names
    ProgramFolder,  // the folder of the running program, the default
    FrameKit,       // FrameKit.dll's GetAppPath
    Host,           // services installed by a host, which do not say
};
struct TSettingsSource {
    TUserSettingsKind Kind = TUserSettingsKind::Host;
    std::string File;                   // Kind File: the user settings file
    bool Found = false;                 // Kind File: something exists at File
    const char* FileOrigin = nullptr;   // Kind File: what named it ("--user-config", "UPCHECK_USER_CONFIG",
                                        // "XDG_CONFIG_HOME", "HOME")
    TAppFolderOrigin AppFolder = TAppFolderOrigin::Host;
    // The environment variable that names the application folder on this
    // system, or null when there is none.
    const char* AppFolderVariable = nullptr;
};

class IHostServices {
public:
    virtual ~IHostServices() = default;
    // The application folder; always ends with a path separator.
    virtual std::string GetAppPath() = 0;
    // The value under `key` in `section` of the user's configuration, or
    // `defaultValue` when there is none.
    virtual std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                           const std::string& defaultValue) = 0;
    // The values of `keys` in `section` of the user's configuration, in the
    // keys' order (each its default when the configuration has none), all
    // from one state of the configuration: a test reads its settings with
    // one call, so that it never combines values of two versions of a file
    // saved meanwhile. The POSIX host reads its file once for the call. This
    // default asks GetUserConfigParam for one key after the other, for hosts
    // that answer key by key; such a host gives one state per key (on
    // Windows, FrameKit.dll has no call for several keys at once).
    virtual std::vector<std::string> GetUserConfigParams(const std::string& section,
                                                         const std::vector<TProfileKey>& keys);
    // Field `index` (from 0) of `text` split at `separator`; the empty text for
    // an index outside the fields.
    virtual std::string GetCol(const std::string& text, std::int32_t index, char separator) = 0;
    // Where GetUserConfigParams and GetAppPath take their answers from, as
    // it stands now. This default says nothing (Host, Host).
    virtual TSettingsSource SettingsSource() { return {}; }
};

// The platform's own host services.
IHostServices& DefaultHostServices();

// Installs the services the library uses from now on (a host embedding the
// library, or a test). nullptr returns to the default. Not owned.
void SetHostServices(IHostServices* services);
IHostServices& CurrentHostServices();

class ScopedHostServices {
public:
    explicit ScopedHostServices(IHostServices& services);
    ~ScopedHostServices();
    ScopedHostServices(const ScopedHostServices&) = delete;
    ScopedHostServices& operator=(const ScopedHostServices&) = delete;

private:
    IHostServices* FPrevious;
};

// The three services as the library's units call them.
std::string GetAppPath();
std::string GetUserConfigParam(const std::string& section, const std::string& key, const std::string& defaultValue);
std::vector<std::string> GetUserConfigParams(const std::string& section, const std::vector<TProfileKey>& keys);
std::string GetCol(const std::string& text, std::int32_t index, char separator);
TSettingsSource SettingsSource();

// The field rule of GetCol as plain text processing, for hosts that have no
// splitter of their own.
std::string SplitColumn(const std::string& text, std::int32_t index, char separator);

}  // namespace upcheck
