// The profile-file reader's size limit, the same on every platform: a file
// up to kMaxProfileBytes is read, a larger one raises (naming its path)
// instead of passing for a missing file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/f_ProfileFile.h"

using namespace upcheck;
namespace fs = std::filesystem;

namespace {

// A profile file of exactly `bytes` bytes: section NetWork with ProxyServer,
// then comment lines to fill it.
void WriteProfile(const fs::path& file, std::size_t bytes) {
    std::string text = "[NetWork]\r\nProxyServer=proxy.local\r\n";
    const std::string line = ";" + std::string(1 << 20, 'c') + "\r\n";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    std::size_t size = text.size();
    while (size + line.size() <= bytes) {
        out << line;
        size += line.size();
    }
    if (size < bytes) {
        const std::size_t rest = bytes - size;
        out << (rest >= 2 ? ";" + std::string(rest - 1, 'c') : std::string(rest, '\n'));
    }
}

TEST(ProfileFile, FilesUpToTheLimitAreReadLargerOnesRaise) {
    std::random_device random;
    const fs::path file = fs::temp_directory_path() / ("upcheck-profile-limit-" + std::to_string(random()) + ".ini");
    const struct {
        const char* Name;
        std::size_t Bytes;
        bool Raises;
    } cases[] = {
        {"small", 100, false},
        {"at the limit", kMaxProfileBytes, false},
        {"one byte over the limit", kMaxProfileBytes + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteProfile(file, c.Bytes);
        ASSERT_EQ(fs::file_size(file), c.Bytes);
        if (c.Raises) {
            try {
                ReadProfileString(file.string(), "NetWork", "ProxyServer", "default");
                ADD_FAILURE() << "no EProfileFileTooLarge";
            } catch (const EProfileFileTooLarge& e) {
                EXPECT_EQ(e.Path(), file.string());
            }
        } else {
            EXPECT_EQ(ReadProfileString(file.string(), "NetWork", "ProxyServer", "default"), "proxy.local");
        }
    }
    std::error_code ec;
    fs::remove(file, ec);
    // A file that is not there is no error: the default.
    EXPECT_EQ(ReadProfileString(file.string(), "NetWork", "ProxyServer", "default"), "default");
}

}  // namespace
