/* upcheck: can the suite's update server be reached from this computer now,
 * through the proxy the user has set up? */
#ifndef UPCHECK_UPCHECK_H
#define UPCHECK_UPCHECK_H

#include <stddef.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#  if defined(UPCHECK_BUILDING_LIBRARY)
#    define UPCHECK_API __declspec(dllexport)
#  else
#    define UPCHECK_API __declspec(dllimport)
#  endif
#  define UPCHECK_CALL __stdcall
#else
#  define UPCHECK_API __attribute__((visibility("default")))
#  define UPCHECK_CALL
#endif

/* noexcept for C++11 and later; C and C++98/03 have none. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#  define UPCHECK_NOEXCEPT noexcept
#else
#  define UPCHECK_NOEXCEPT
#endif

/* Threads and unloading, for both entries:
 * - Any number of threads may call either entry at the same time, and a
 *   window-message handler may call one while another call on the same
 *   thread waits. Each call reads the user's settings into a copy of its own;
 *   no call waits for another call's probe.
 * - A call returns once its result is known or its time-out has passed; a
 *   probe it gave up on (a hanging name lookup, a silent peer) is abandoned,
 *   not waited for.
 * - The host may unload the library as soon as no call is running, even
 *   while such an abandoned probe still runs: on Windows each of the
 *   library's threads holds its own reference to the DLL until its last
 *   instruction; on POSIX the library is never unmapped (-z nodelete).
 * - A name lookup that a call gave up on may run on after the call (the
 *   system's resolver cannot be stopped). At most 32 such lookups run in the
 *   process at once; while 32 do, a server whose name needs a lookup fails
 *   at once, as a name that could not be resolved.
 * - The host may end the process at any time, also while other threads are
 *   inside a call.
 * - No descriptor or handle of the library is inherited by a program that
 *   the host starts while a call runs. */

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the whole connectivity test. True (1) when the update server answered,
 * false (0) otherwise. Never raises; keeps processing the calling thread's
 * messages while it waits.
 *
 * The user's proxy settings: on Linux a test takes its seven keys from one
 * reading of the user configuration file, and fails (false, before any
 * probe) when that file or upcheck.ini is there but cannot be read; only a
 * file that does not exist means the defaults. On Windows it asks
 * FrameKit.dll's GetUserConfigParam for them one key after another and
 * takes each answer as given at that call, so FrameKit.dll should answer
 * them from one state of the user's configuration. */
UPCHECK_API bool UPCHECK_CALL TestUpdateServer(void) UPCHECK_NOEXCEPT;

/* Status codes of TestUpdateServerReport. */
enum {
    UPCHECK_REPORT_OK = 0,
    UPCHECK_REPORT_BUFFER_TOO_SMALL = 1, /* nothing written; *required holds the size needed */
    UPCHECK_REPORT_INVALID_ARGUMENT = 2, /* a null buffer with a non-zero size, or a null status */
    UPCHECK_REPORT_INTERNAL_ERROR = 3    /* the test could not be run to its end (memory that ran
                                            out, for one): false, the empty text in the buffer */
};

/* Runs the very same test as TestUpdateServer and writes a JSON report of it
 * (UTF-8 on POSIX, the ANSI code page on Windows, NUL-terminated) into
 * `buffer`. Returns the test's result. `*status` gets one of the codes above;
 * `*required` (when not null) the buffer size the report needs, the
 * terminating NUL included. Every call runs the test anew, and a second
 * report may be a little longer than the first (its times differ): a caller
 * that asks for the size first should add some room. The report never holds
 * the proxy password. */
UPCHECK_API bool UPCHECK_CALL TestUpdateServerReport(char* buffer, size_t size, size_t* required, int* status) UPCHECK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* UPCHECK_UPCHECK_H */
