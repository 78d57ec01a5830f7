// File access of the platform.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace upcheck {

// True when a file (not a folder) exists at `path`.
bool FileExists(const std::string& path);

// Reads the whole file into `out`. False when it cannot be opened or read, is
// no file on disk (a pipe or device never blocks the caller), or is larger
// than `maxBytes`.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes);

// The same, into memory of the caller's: `room` is called once, with the
// file's size when that is not 0, and returns a buffer of at least that many
// bytes (nullptr gives up). `size` gets the number of bytes read, which is
// less when the file shrank meanwhile; a file that grew while it was read
// makes the call fail.
bool ReadWholeFile(const std::string& path, std::size_t maxBytes, const std::function<char*(std::size_t)>& room,
                   std::size_t& size);

}  // namespace upcheck
