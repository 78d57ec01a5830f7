/*
 * Converts UTF-8 to the ANSI code page by way of UTF-16 on Windows, and probes the running system
 * for an encoding or for Wine.
 */
#include "common/PlatformFacts.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include "platform/f_TextEncoding.h"

namespace upcheck::test {

std::string NativeText(const std::string& utf8) {
#if defined(_WIN32)
    // MultiByteToWideChar treats a length of 0 as an error, so empty text returns early.
    if (utf8.empty()) return utf8;
    const int n = static_cast<int>(utf8.size());
    // With no output buffer the call only returns the length needed; the explicit input length
    // keeps a terminator out of the count.
    const int wideLength = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, wide.data(), wideLength);
    const int ansiLength = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<std::size_t>(ansiLength), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, ansi.data(), ansiLength, nullptr, nullptr);
    return ansi;
#else
    return utf8;
#endif
}

bool EncodingAvailable(const std::string& name) {
    std::string out;
    return ConvertToUtf8("A", name, out);
}

bool RunsUnderWine() {
#if defined(_WIN32)
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports this function and Windows' does not.
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace upcheck::test
