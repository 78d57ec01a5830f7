/*
 * Puts the given bytes on disk and reports a failed write through GoogleTest.
 */
#include "common/TestFiles.h"

#include <gtest/gtest.h>

#include <fstream>

namespace upcheck::test {

bool WriteTestFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error still reaches the check below.
    out.close();
    if (out.good()) return true;
    ADD_FAILURE() << "cannot write the test's file " << path << " (" << bytes.size() << " bytes)";
    return false;
}

}  // namespace upcheck::test
