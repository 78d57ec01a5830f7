// File access of the platform.
//
// Threads: any number of threads may call these functions at once, on the
// same file or on others; they keep nothing between calls (each call opens,
// reads and closes the file itself). Another program may change a file while
// it is read: one replaced (renamed over) meanwhile is read as it was opened,
// one that grows makes the call fail, one written in place may be read in
// part old and in part new. `out` and the buffer that `room` hands out are
// the caller's; `room` runs on the calling thread before the call returns
// and is not kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace upcheck {

// True when a file (not a folder) exists at `path`.
bool FileExists(const std::string& path);

// Reads the whole file into `out`, in one buffer of the file's size. False
// when it cannot be opened or read, is no file on disk (a pipe or device never
// blocks the caller), grows while it is read, or is larger than `maxBytes`;
// in that last case `*tooLarge` (when given) is set to true, and the file is
// not read at all.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, bool* tooLarge = nullptr);

// The same, into memory of the caller's: `room` is called once, with the
// file's size when that is not 0, and returns a buffer of at least that many
// bytes (nullptr gives up). `size` gets the number of bytes read, which is
// less when the file shrank meanwhile; a file that grew while it was read
// makes the call fail.
bool ReadWholeFile(const std::string& path, std::size_t maxBytes, const std::function<char*(std::size_t)>& room,
                   std::size_t& size, bool* tooLarge = nullptr);

}  // namespace upcheck
