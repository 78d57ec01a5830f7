// Reads a binary's VERSIONINFO resource back with the functions an installer
// or Explorer uses (GetFileVersionInfoSizeW, GetFileVersionInfoW,
// VerQueryValueW) and compares it with what the build put in
// (upcheck_add_version_resource in cmake/upcheck-win32.cmake):
//   - the fixed part: signature, file and product version a.b.c.d, file type;
//   - the translation listed in \VarFileInfo\Translation, and under it the
//     strings FileVersion and ProductVersion (the version as text),
//     FileDescription, OriginalFilename, InternalName, ProductName and
//     LegalCopyright.
// Prints what it found, then PASS, and exits 0 when everything matches.
//
// Usage: upcheck_version_info_check <binary> <a.b.c.d> <version text> dll|exe
//            <description> <original file name> <product name> <legal copyright>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "HostChecks.h"

namespace {

using upcheck::test::Check;
using upcheck::test::Verdict;

// Converts from the ANSI code page, in which main receives its arguments. The first call only
// measures and the second fills the buffer. The length is passed explicitly, so no terminator is
// counted, and an empty text gives 0 and an empty result.
std::wstring Wide(const std::string& text) {
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// Measures, then fills, as Wide does, but towards UTF-8; main uses it for the resource strings it
// prints and compares.
std::string Utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

// "0.1.0.0" as the two DWORDs of VS_FIXEDFILEINFO; false when not four numbers.
bool ParseVersion(const std::string& text, DWORD& ms, DWORD& ls) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4) return false;
    // Each number gets 16 bits; 65536 would spill into its neighbour when shifted and combined
    // below.
    if (a > 0xFFFF || b > 0xFFFF || c > 0xFFFF || d > 0xFFFF) return false;
    ms = (a << 16) | b;
    ls = (c << 16) | d;
    return true;
}

// The inverse of ParseVersion: high word before low word, ms before ls.
std::string VersionText(DWORD ms, DWORD ls) {
    return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." + std::to_string(HIWORD(ls)) + "." +
           std::to_string(LOWORD(ls));
}

}  // namespace

int main(int argc, char** argv) {
    // The program name and eight arguments. Bad usage exits with 2, while a binary without the
    // needed resource data exits with 1.
    if (argc != 9) {
        std::printf("usage: %s <binary> <a.b.c.d> <version text> dll|exe <description> <original file name> "
                    "<product name> <legal copyright>\n",
                    argv[0]);
        return 2;
    }
    const std::wstring path = Wide(argv[1]);
    const std::string type = argv[4];
    DWORD wantMs = 0, wantLs = 0;
    if (!ParseVersion(argv[2], wantMs, wantLs) || (type != "dll" && type != "exe")) {
        std::printf("bad arguments\n");
        return 2;
    }

    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    Check(size > 0, "the binary has a version resource (GetFileVersionInfoSizeW: error " +
                        std::to_string(size > 0 ? 0 : ::GetLastError()) + ")");
    // Without a resource there is no block to load or query, so the remaining checks cannot run.
    if (size == 0) return 1;
    std::vector<unsigned char> data(size);
    Check(::GetFileVersionInfoW(path.c_str(), 0, size, data.data()) != FALSE, "GetFileVersionInfoW reads it");

    // VerQueryValueW returns pointers into data rather than copies: nothing is freed here, and
    // data must stay alive and unresized while block or value is in use.
    void* block = nullptr;
    UINT length = 0;
    // The length is looked at only after a successful query, and must cover the whole structure
    // before the cast below.
    const bool haveFixed = ::VerQueryValueW(data.data(), L"\\", &block, &length) && length >= sizeof(VS_FIXEDFILEINFO);
    Check(haveFixed, "the fixed part is there");
    if (haveFixed) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
        Check(fixed->dwSignature == 0xFEEF04BD, "the fixed part's signature");
        std::printf("file version %s, product version %s\n", VersionText(fixed->dwFileVersionMS, fixed->dwFileVersionLS).c_str(),
                    VersionText(fixed->dwProductVersionMS, fixed->dwProductVersionLS).c_str());
        Check(fixed->dwFileVersionMS == wantMs && fixed->dwFileVersionLS == wantLs,
              std::string("the file version is the project's, ") + argv[2]);
        Check(fixed->dwProductVersionMS == wantMs && fixed->dwProductVersionLS == wantLs,
              std::string("the product version is the project's, ") + argv[2]);
        Check(fixed->dwFileType == (type == "dll" ? VFT_DLL : VFT_APP), "the file type is " + type);
        // Only flag bits that are also set in dwFileFlagsMask are valid, so the others are masked
        // out before the test.
        Check((fixed->dwFileFlags & fixed->dwFileFlagsMask & (VS_FF_DEBUG | VS_FF_PRERELEASE | VS_FF_PATCHED)) == 0,
              "no debug, pre-release or patched flag");
    }

    // Mirrors the resource's layout, language first and then code page, 16 bits each; the order of
    // the members matters because the bytes are cast to it.
    struct TTranslation {
        WORD Language;
        WORD CodePage;
    };
    // The value is an array of such pairs; one is required, and only the first is used.
    const bool haveTranslation =
        ::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &block, &length) && length >= sizeof(TTranslation);
    Check(haveTranslation, "a translation is listed");
    if (!haveTranslation) return 1;
    const auto* translation = static_cast<const TTranslation*>(block);
    wchar_t prefix[64];
    // The string table is named by eight hex digits, so the zero padding matters: language 0x0409
    // with code page 1200 (0x04b0) gives \StringFileInfo\040904b0\. That is 25 characters and a
    // terminator, well within the 64.
    std::swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translation->Language, translation->CodePage);
    std::printf("translation %04x, code page %u\n", translation->Language, translation->CodePage);

    // Both version strings are compared with the free version text, not the four numbers.
    // InternalName is the original file name up to its last dot, "a.b.dll" giving "a.b"; a name
    // without a dot is kept whole.
    const struct {
        const wchar_t* Name;
        std::string Want;
    } strings[] = {
        {L"FileVersion", argv[3]},
        {L"ProductVersion", argv[3]},
        {L"FileDescription", argv[5]},
        {L"OriginalFilename", argv[6]},
        {L"InternalName", std::string(argv[6]).substr(0, std::string(argv[6]).rfind('.'))},
        {L"ProductName", argv[7]},
        {L"LegalCopyright", argv[8]},
    };
    for (const auto& entry : strings) {
        const std::wstring query = std::wstring(prefix) + entry.Name;
        void* value = nullptr;
        UINT chars = 0;
        const bool found = ::VerQueryValueW(data.data(), query.c_str(), &value, &chars) && chars > 0;
        // Building the string from the pointer alone stops at the terminator, which chars may
        // include and which would otherwise spoil the comparison.
        const std::string got = found ? Utf8(std::wstring(static_cast<const wchar_t*>(value))) : std::string();
        std::printf("%s = \"%s\"\n", Utf8(entry.Name).c_str(), got.c_str());
        // Testing found as well keeps a missing string from matching an empty expected one.
        Check(found && got == entry.Want, Utf8(entry.Name) + " is \"" + entry.Want + "\"");
    }

    return Verdict();
}
