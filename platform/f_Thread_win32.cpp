// Library threads on Windows: each thread holds a reference to the module
// that contains this code, taken before the thread is made and given back
// by FreeLibraryAndExitThread as the thread's very last act, so that a host
// unloading upcheck.dll (FreeLibrary) while a given-up probe still runs only
// drops its own reference; the DLL is unmapped when the last thread has gone.
// In a program that links this code directly the module is the program
// itself, which is never unloaded, and no reference is taken.
#include <windows.h>

#include <memory>
#include <system_error>

#include "platform/f_Thread.h"

namespace upcheck {

namespace {

struct TThreadStart {
    std::function<void()> Body;
    HMODULE Module = nullptr;  // the reference this thread gives back, if any
};

DWORD WINAPI ThreadEntry(LPVOID parameter) {
    HMODULE module = nullptr;
    {
        std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(parameter));
        module = start->Module;
        try {
            start->Body();
        } catch (...) {
        }
    }  // the body and everything it captured are gone before the reference is
    if (module != nullptr) ::FreeLibraryAndExitThread(module, 0);
    return 0;
}

// The module holding this code, with one more reference; nullptr when that
// module is the program itself.
HMODULE ReferenceOwnModule() {
    HMODULE self = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&ThreadEntry));
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              address, &self) ||
        self == ::GetModuleHandleW(nullptr)) {
        return nullptr;
    }
    HMODULE referenced = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &referenced)) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "cannot reference the library's module");
    }
    return referenced;
}

class TWin32Thread final : public TLibraryThread {
public:
    TWin32Thread(HANDLE handle, DWORD id) : FHandle(handle), FId(id) {}
    ~TWin32Thread() override {
        if (FHandle != nullptr) ::CloseHandle(FHandle);
    }
    void Join() override {
        ::WaitForSingleObject(FHandle, INFINITE);
        ::CloseHandle(FHandle);
        FHandle = nullptr;
    }
    void Detach() override {
        ::CloseHandle(FHandle);
        FHandle = nullptr;
    }
    bool IsCurrent() const override { return ::GetCurrentThreadId() == FId; }
    bool Joinable() const override { return FHandle != nullptr; }

private:
    HANDLE FHandle;
    DWORD FId;
};

}  // namespace

std::unique_ptr<TLibraryThread> StartLibraryThread(std::function<void()> body) {
    auto start = std::make_unique<TThreadStart>();
    start->Body = std::move(body);
    start->Module = ReferenceOwnModule();
    DWORD id = 0;
    const HANDLE handle = ::CreateThread(nullptr, 0, ThreadEntry, start.get(), 0, &id);
    if (handle == nullptr) {
        const DWORD error = ::GetLastError();
        if (start->Module != nullptr) ::FreeLibrary(start->Module);
        throw std::system_error(static_cast<int>(error), std::system_category(), "cannot start a thread");
    }
    start.release();  // the thread owns it now
    return std::make_unique<TWin32Thread>(handle, id);
}

int ParkedLibraryThreads() { return 0; }

}  // namespace upcheck
