// What the upcheck command does differently on each system: where its
// settings come from, how it writes to the terminal or the console, the
// language of its labels, Ctrl-C, and the files and folders it checks.
// f_CommandSystem_posix.cpp and f_CommandSystem_win32.cpp implement it; the
// command's main.cpp is the same on both.
//
// Texts: paths and file names given to these functions and returned by them
// are in the system's encoding (the library's texts: UTF-8 on POSIX, the
// ANSI code page on Windows). What is written to standard output and
// standard error is given in UTF-8.
//
// All functions are called from the command's main thread only, except
// where a line says otherwise.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/f_Diagnosis.h"
#include "host/f_FrameKit.h"

namespace upcheck {

// True when `path` names a folder / a file that is not a folder.
bool CommandIsFolder(const std::string& path);
bool CommandIsFile(const std::string& path);

// `path` made absolute against the current folder and normalised, for the
// paths the report and the messages quote; `path` itself when that fails.
std::string CommandAbsolutePath(const std::string& path);

// The host services of one run, or nullptr with `error` set (an English
// sentence in UTF-8, the command's exit status then being 2) when there are
// none. `appDir` (--app-dir) and `userConfig` (--user-config) are empty
// when not given; `appDir` is absolute when given.
//
// POSIX: the application folder is `appDir`, else $UPCHECK_APP_DIR, else the
// executable's folder; the user settings come from `userConfig`, else the
// usual user configuration file (host/f_FrameKit_posix.cpp).
//
// Windows: without either option, the settings come through the suite's
// FrameKit.dll as the DLL gets them; it is loaded from the program's own
// folder only (never the current folder or PATH), and a missing one is an
// error that names that folder. With either option FrameKit.dll is not used:
// the application folder is `appDir`, else the program's folder, and the
// user settings come from `userConfig` read with the system's profile
// functions, or are the defaults when no file is given.
std::unique_ptr<IHostServices> MakeCommandHost(const std::string& appDir, const std::string& userConfig,
                                               std::string& error);

// The language of the labels. POSIX: from LC_ALL, LC_MESSAGES and LANG.
// Windows: Chinese when the user's UI language (GetUserDefaultUILanguage) is
// Chinese.
TLanguage CommandLanguage();

// The environment variables the command reads on this system, for --help:
// the names (several joined by ", " when they go together) and what each
// does, in the words and the order of the manual page's ENVIRONMENT.
std::vector<std::pair<std::string, std::string>> CommandEnvironmentHelp();

// Standard output and standard error. On a Windows console the UTF-8 text is
// written as UTF-16 (WriteConsoleW), so that Chinese shows right whatever the
// console's code page; everywhere else its bytes go out as they are. False
// when the write failed, with the system's reason in `error` when given
// (in the system's encoding: "No space left on device", "Broken pipe").
bool WriteStandardOutput(std::string_view utf8, std::string* error = nullptr);
bool WriteStandardError(std::string_view utf8);

// True when standard error is a terminal (a console on Windows) that shows
// the progress line: it takes "\r" and the erase-line sequence ESC [ K.
bool ProgressLineShown();

// Makes Ctrl-C (and on POSIX SIGINT, SIGTERM and SIGHUP: the request to
// stop of a service manager, a closed terminal) set `flag` to 1 instead of
// ending the process (SIGTERM and SIGHUP stay ignored when they were ignored
// at the start, as nohup leaves SIGHUP). The flag is set from a signal
// handler or, on Windows, from the system's control-handler thread.
void CatchInterrupt(volatile std::sig_atomic_t& flag);

// Blanks with '*', where other users can read the command line (the process
// list), the password of every URL among the arguments: in `argv` and, on
// Windows, in the process's command line as the system keeps it.
void BlankPasswordsInCommandLine(int argc, char** argv);

}  // namespace upcheck
