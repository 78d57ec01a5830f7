// Files that a test writes for the code under test (a configuration, a user
// configuration, cipher key settings), written whole and checked.
#pragma once

#include <filesystem>
#include <string_view>

namespace upcheck::test {

// Writes `bytes` as the whole content of `path` (created or truncated; the
// bytes as they are, no line ends translated). When the file cannot be
// opened or written whole, the running test is marked failed with the path
// named and false is returned (a non-fatal failure: a caller that cannot go
// on without the file wraps the call in ASSERT_TRUE).
bool WriteTestFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace upcheck::test
