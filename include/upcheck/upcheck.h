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

#ifdef __cplusplus
#  define UPCHECK_NOEXCEPT noexcept
#else
#  define UPCHECK_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the whole connectivity test. True (1) when the update server answered,
 * false (0) otherwise. Never raises; keeps processing the calling thread's
 * messages while it waits. */
UPCHECK_API bool UPCHECK_CALL TestUpdateServer(void) UPCHECK_NOEXCEPT;

/* Status codes of TestUpdateServerReport. */
enum {
    UPCHECK_REPORT_OK = 0,
    UPCHECK_REPORT_BUFFER_TOO_SMALL = 1, /* nothing written; *required holds the size needed */
    UPCHECK_REPORT_INVALID_ARGUMENT = 2, /* a null buffer with a non-zero size, or a null status */
    UPCHECK_REPORT_INTERNAL_ERROR = 3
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
