// The report file of --output: replaced whole, so that a reader (the
// textfile collector of node_exporter, a script) sees the old report or the
// new one, never a part of it. f_OutputFile_posix.cpp and
// f_OutputFile_win32.cpp implement it; paths and errors are in the system's
// encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace upcheck {

// The report replaces a regular file only. A `path` that exists and is
// anything else is refused, never replaced: a device (/dev/null, NUL, CON),
// a FIFO or a pipe, a socket, a folder, and a symbolic link (POSIX) or a
// reparse point (Windows), which is not followed either. Following a link
// would replace a file in a folder other than the one named, a file that
// whoever made the link chose.

// Why `path` cannot take a report (its folder does not exist; it exists and
// is not a regular file); std::nullopt when it can be tried.
std::optional<std::string> OutputPathProblem(const std::string& path);

// Writes `content` to a new temporary file beside `path` (a hidden name
// that does not end in ".prom", so that the textfile collector skips it),
// flushes it to the disk and renames it over `path`, when `path` is at that
// moment a regular file or nothing (looked at again here, not only by
// OutputPathProblem: the node may change while the command runs). The file
// gets the permissions a new file gets under the process's umask (POSIX).
// False with `error` set (in English, naming the path) when any step fails
// or `path` is refused; the temporary file is removed then and `path` is
// left as it was.
bool ReplaceFile(const std::string& path, std::string_view content, std::string& error);

// The template of the temporary file for `path`, as mkstemp takes it: the
// same folder, "." + the file name + ".XXXXXX" (mkstemp puts letters and
// digits in place of the X, so the name never ends in ".prom").
std::string TemporaryTemplate(const std::string& path);

}  // namespace upcheck
