// The checks of the Windows host programs (lifetime, Winsock trace, window
// and version hosts): each check prints one line, and the verdict at the end
// is the program's exit status (0 when every check held).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The port of a peer that the peers fixture started ("Origin", "Socks5",
// ...), or with "stopped" a port of 127.0.0.1 where nothing listens any
// more, from the fixture's file that UPCHECK_PEERS_FILE names
// (tests/win32/peers-fixture); 0 when the file does not say.
inline int FixturePort(const std::string& kind) {
    const char* path = std::getenv("UPCHECK_PEERS_FILE");
    if (path == nullptr) return 0;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, name;
        int port = 0;
        fields >> tag;
        if (tag == "peer" && kind != "stopped" && fields >> name >> port && name == kind) return port;
        if (tag == "stopped" && kind == "stopped" && fields >> port) return port;
    }
    return 0;
}

}  // namespace upcheck::test
