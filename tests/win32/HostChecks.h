// The checks of the Windows host programs (lifetime, Winsock trace, window
// and version hosts): each check prints one line, and the verdict at the end
// is the program's exit status (0 when every check held).
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace upcheck::test {

inline int& HostFailures() {
    static int failures = 0;
    return failures;
}

inline void Check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) ++HostFailures();
}

// Prints PASS or FAIL; the exit status to return from main.
inline int Verdict() {
    std::printf("%s\n", HostFailures() == 0 ? "PASS" : "FAIL");
    std::fflush(stdout);
    return HostFailures() == 0 ? 0 : 1;
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace upcheck::test
