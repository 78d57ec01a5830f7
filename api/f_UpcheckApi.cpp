// The library's exported C entries.
#include <cstring>
#include <string>

#include "report/f_ReportJson.h"
#include "connect/f_TestReport.h"
#include "connect/f_TestUpdateServer.h"
#include "platform/f_ModuleHooks.h"
#include "platform/f_SocketLayer.h"
#include "platform/f_TextEncoding.h"
#include "upcheck/upcheck.h"

// Each test call holds the socket layer started for its own duration (the
// library never starts it at load, platform/f_SocketLayer.h); the probes'
// workers and lookups hold their own uses besides, so one given up on may
// outlive the call. The first call of either entry keeps the library loaded
// for the rest of the process (platform/f_ModuleHooks.h).

extern "C" UPCHECK_API bool UPCHECK_CALL TestUpdateServer(void) noexcept {
    upcheck::KeepLibraryLoaded();
    try {
        const upcheck::TSocketLayerUse sockets;
        std::string message;
        // The message stays inside the library: the host sees only the Boolean.
        return upcheck::DoTestUpdateServer(message);
    } catch (...) {
        return false;
    }
}

extern "C" UPCHECK_API bool UPCHECK_CALL TestUpdateServerReport(char* buffer, size_t size, size_t* required,
                                                                 int* status) noexcept {
    upcheck::KeepLibraryLoaded();
    if (status == nullptr || (buffer == nullptr && size != 0)) {
        if (status) *status = UPCHECK_REPORT_INVALID_ARGUMENT;
        return false;
    }
    try {
        const upcheck::TSocketLayerUse sockets;
        upcheck::TTestReport report;
        const bool reachable = upcheck::RunReportedTest(report);
        // Built in UTF-8; handed out in the system's encoding (the ANSI code
        // page on Windows, as the suite's other texts are).
        const std::string json = upcheck::Utf8ToSystem(upcheck::ReportToJson(report));
        if (required) *required = json.size() + 1;
        if (size < json.size() + 1) {
            // Nothing is written: a caller may keep what its buffer held.
            *status = UPCHECK_REPORT_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(buffer, json.c_str(), json.size() + 1);
            *status = UPCHECK_REPORT_OK;
        }
        return reachable;
    } catch (...) {
        if (size > 0) buffer[0] = '\0';
        *status = UPCHECK_REPORT_INTERNAL_ERROR;
        return false;
    }
}
