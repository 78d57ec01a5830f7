// File access of the POSIX build that says why a reading failed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace upcheck {

// Why ReadWholeFile failed.
struct TFileReadFailure {
    enum class TKind {
        None,         // read
        Missing,      // no file at the path (ENOENT; ENOTDIR: a folder of the path is a file)
        TooLarge,     // larger than the limit; nothing was read
        NotRegular,   // a folder (Error EISDIR), a FIFO, a device or a socket (Error 0)
        Grew,         // the file grew while it was read
        SystemError,  // open, fstat or read failed otherwise (Error: its errno)
    };
    TKind Kind = TKind::None;
    int Error = 0;  // the errno concerned, or 0
};

// ReadWholeFile (platform/f_FileSystem.h) into `out`, with `failure` set to
// why it returned false.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, TFileReadFailure& failure);
// The same into the caller's memory (see platform/f_FileSystem.h).
bool ReadWholeFile(const std::string& path, std::size_t maxBytes, const std::function<char*(std::size_t)>& room,
                   std::size_t& size, TFileReadFailure& failure);

}  // namespace upcheck
