// A stand-in for the suite's host frame library FrameKit.dll, for the tests
// of the Windows build. It has the binary interface that
// host/f_FrameKit_win32.cpp assumes (__stdcall, plain export names,
// const char* in, a returned text valid until the next call on the thread)
// and takes its values from the INI file that the environment variable
// UPCHECK_FRAMEKIT_INI names, through GetPrivateProfileStringA:
//
//   GetAppPath                   [FrameKit] AppPath
//   GetUserConfigParam(s, k, d)  key k of section s, or d when it is not there
//   GetCol(text, index, sep)     field `index` of `text` between `sep`s
//
// With [FrameKit] NullResults=1 every function returns NULL, as a failing
// host library might. Built without GetCol (UPCHECK_STANDIN_WITHOUT_GETCOL)
// it is a host library that lacks a function.
#include <windows.h>

#include <string>
#include <vector>

namespace {

thread_local std::string tResult;

std::string IniPath() {
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(n + 1);
    }
}

bool Lookup(const std::string& ini, const char* section, const char* key, std::string& value) {
    // A sentinel default tells a missing key from an empty one.
    static const char kMissing[] = "\x01missing\x01";
    std::vector<char> buffer(256);
    for (;;) {
        const DWORD n = ::GetPrivateProfileStringA(section, key, kMissing, buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), ini.c_str());
        if (n + 1 < buffer.size()) {
            value.assign(buffer.data(), n);
            return value != kMissing;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool NullResults(const std::string& ini) {
    std::string value;
    return Lookup(ini, "FrameKit", "NullResults", value) && value == "1";
}

const char* Hand(std::string text) {
    tResult = std::move(text);
    return tResult.c_str();
}

}  // namespace

extern "C" {

__attribute__((used)) const char* __stdcall GetAppPath(void) {
    const std::string ini = IniPath();
    if (NullResults(ini)) return nullptr;
    std::string value;
    Lookup(ini, "FrameKit", "AppPath", value);
    return Hand(value);
}

__attribute__((used)) const char* __stdcall GetUserConfigParam(const char* section, const char* key,
                                                              const char* defaultValue) {
    const std::string ini = IniPath();
    if (NullResults(ini)) return nullptr;
    std::string value;
    if (!Lookup(ini, section, key, value)) value = defaultValue ? defaultValue : "";
    return Hand(value);
}

#if !defined(UPCHECK_STANDIN_WITHOUT_GETCOL)
__attribute__((used)) const char* __stdcall GetCol(const char* text, int index, char separator) {
    if (NullResults(IniPath())) return nullptr;
    const std::string all = text ? text : "";
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        const std::size_t sep = all.find(separator, start);
        if (sep == std::string::npos) return Hand("");
        start = sep + 1;
    }
    if (index < 0) return Hand("");
    const std::size_t end = all.find(separator, start);
    return Hand(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
}
#endif

}  // extern "C"
