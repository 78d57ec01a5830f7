// Host services on Windows: the suite's host frame library FrameKit.dll,
// found at first use and called through GetProcAddress.
//
// The binary interface this library assumes of FrameKit.dll (32-bit):
//
//   const char* __stdcall GetAppPath(void);
//   const char* __stdcall GetUserConfigParam(const char* section, const char* key,
//                                            const char* defaultValue);
//   const char* __stdcall GetCol(const char* text, int index, char separator);
//
// - exported under exactly these names (no "@N" decoration);
// - texts are NUL-terminated single-byte texts in the ANSI code page;
// - the arguments belong to the caller and are valid for the call only;
// - a returned text belongs to FrameKit.dll and stays valid until the next
//   call of one of these functions on the same thread; it is copied at once;
// - a NULL result is a failure of the host library.
// - there is no call for several keys: a test asks for its seven settings
//   one key after the other (IHostServices' default GetUserConfigParams),
//   and each is answered from the user's configuration as FrameKit.dll holds
//   it at that call.
//
// Where it is looked for: the host has normally loaded its frame library
// already, and that module is taken. Otherwise it is loaded from the host's
// application folder (the folder of the program, where the suite keeps it)
// or the system folder only; never from the current directory or PATH,
// where another program could have put a FrameKit.dll of its own.
//
// A missing FrameKit.dll, a missing function or a NULL result raises
// EHostLibrary; the test entry turns that into false. A failed load is tried
// again at the next call; once found, the library holds one reference of
// this library's and stays loaded for the life of the process.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "host/f_FrameKit.h"

namespace upcheck {

namespace {

class EHostLibrary : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr const char* kFrameKitDll = "FrameKit.dll";

using TGetAppPath = const char*(__stdcall*)();
using TGetUserConfigParam = const char*(__stdcall*)(const char*, const char*, const char*);
using TGetCol = const char*(__stdcall*)(const char*, int, char);

class TFrameKit {
public:
    template <class F>
    F Function(std::atomic<FARPROC>& slot, const char* name) {
        FARPROC f = slot.load(std::memory_order_acquire);
        if (f == nullptr) {
            f = ::GetProcAddress(Module(), name);
            if (f == nullptr) throw EHostLibrary(std::string(kFrameKitDll) + " has no function " + name);
            slot.store(f, std::memory_order_release);
        }
        return reinterpret_cast<F>(reinterpret_cast<void*>(f));
    }

    std::atomic<FARPROC> AppPath{nullptr}, UserConfigParam{nullptr}, Col{nullptr};

private:
    HMODULE Module() {
        std::lock_guard<std::mutex> guard(FLock);
        if (FModule == nullptr) {
            HMODULE module = nullptr;
            // The host's module, with one more reference, which is kept.
            if (!::GetModuleHandleExA(0, kFrameKitDll, &module)) module = LoadSafely();
            if (module == nullptr) {
                throw EHostLibrary(std::string(kFrameKitDll) + " cannot be loaded (error " +
                                   std::to_string(::GetLastError()) + ")");
            }
            FModule = module;
        }
        return FModule;
    }

    static HMODULE LoadSafely() {
        const HMODULE module =
            ::LoadLibraryExA(kFrameKitDll, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER) return module;
        // Windows 7 without update KB2533623 knows no LOAD_LIBRARY_SEARCH_
        // flags: the file in the program's folder, named in full (in UTF-16,
        // where no second byte of a character can pass for a backslash).
        wchar_t program[MAX_PATH];
        const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return nullptr;
        std::wstring path(program, length);
        const std::size_t folderEnd = path.find_last_of(L"\\/");
        if (folderEnd == std::wstring::npos) return nullptr;
        path.resize(folderEnd + 1);
        path += L"FrameKit.dll";
        return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }

    std::mutex FLock;
    HMODULE FModule = nullptr;
};

TFrameKit& FrameKit() {
    static TFrameKit library;
    return library;
}

std::string Result(const char* text, const char* function) {
    if (text == nullptr) throw EHostLibrary(std::string(kFrameKitDll) + ": " + function + " gave no text");
    return std::string(text);
}

// Nothing says the host's library may be called from several threads at
// once, and its returned texts live in its own buffers until its next call:
// one thread at a time calls it and copies the result before the next one
// does. Recursive, so that the host may re-enter the library from inside one
// of its own functions on the same thread without a deadlock; held only for
// the call and the copy.
std::recursive_mutex& FrameKitCallLock() {
    static std::recursive_mutex* const lock = new std::recursive_mutex;  // never destroyed
    return *lock;
}

template <class F, class... Args>
std::string CallFrameKit(F function, const char* name, Args... args) {
    std::lock_guard<std::recursive_mutex> guard(FrameKitCallLock());
    return Result(function(args...), name);
}

class TFrameKitHostServices final : public IHostServices {
public:
    std::string GetAppPath() override {
        auto f = FrameKit().Function<TGetAppPath>(FrameKit().AppPath, "GetAppPath");
        return CallFrameKit(f, "GetAppPath");
    }

    std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) override {
        auto f = FrameKit().Function<TGetUserConfigParam>(FrameKit().UserConfigParam, "GetUserConfigParam");
        return CallFrameKit(f, "GetUserConfigParam", section.c_str(), key.c_str(), defaultValue.c_str());
    }

    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        auto f = FrameKit().Function<TGetCol>(FrameKit().Col, "GetCol");
        return CallFrameKit(f, "GetCol", text.c_str(), static_cast<int>(index), separator);
    }

    TSettingsSource SettingsSource() override {
        TSettingsSource source;
        source.Kind = TUserSettingsKind::FrameKit;
        source.AppFolder = TAppFolderOrigin::FrameKit;
        return source;
    }
};

}  // namespace

IHostServices& DefaultHostServices() {
    static TFrameKitHostServices services;
    return services;
}

}  // namespace upcheck
