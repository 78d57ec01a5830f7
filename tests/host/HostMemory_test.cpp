// A host whose heap runs out during a call: the allocation-failure shim
// (FailAllocShim.c) makes one allocation of the call fail, or every one from
// a point on, for every point the call reaches, each in a process of its own
// forked from a host that has loaded the real libupcheck.so (HostDriver.cpp,
// alloc-sweep). Whatever allocation fails, the process must live on: no
// signal (no std::terminate, no abort of the C library), and a failure that
// reaches the library fails the call: false, and for the report entry
// UPCHECK_REPORT_INTERNAL_ERROR.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "HostFolder.h"
#include "common/CommandRun.h"
#include "common/FaultServer.h"
#include "upcheck/upcheck.h"

using namespace upcheck::host_test;
using upcheck::test::CommandRun;
using upcheck::test::RunCommand;

namespace {

// A port of 127.0.0.1 that refuses connections: bound, never listening, and
// kept so for as long as the object lives.
class TRefusingPort {
public:
    TRefusingPort() {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
    }
    ~TRefusingPort() { ::close(FSocket); }
    TRefusingPort(const TRefusingPort&) = delete;
    TRefusingPort& operator=(const TRefusingPort&) = delete;
    std::string PortText() const { return std::to_string(FPort); }

private:
    int FSocket = -1;
    std::uint16_t FPort = 0;
};

// One child's line of the sweep (HostDriver.cpp, alloc-sweep).
struct TPoint {
    std::string Line;
    long N = 0;
    std::string End;      // "exit:0", "signal:6", ...
    bool Reported = false;  // the child wrote its figures
    int Result = -1;
    int Status = -1;
    long Failed = 0;       // allocations that failed during the call
    bool Empty = false;    // the report's buffer holds the empty text
    long CallMs = 0;
    std::string Report;    // the JSON report when its status is UPCHECK_REPORT_OK
};

// The value of ` name=` in `line`, up to the next blank (or the end), or "".
std::string Field(const std::string& line, const std::string& name) {
    const std::size_t at = (" " + line).find(" " + name + "=");
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + name.size() + 1;
    return line.substr(from, line.find(' ', from) - from);
}

TPoint ParsePoint(const std::string& line) {
    TPoint point;
    point.Line = line;
    point.N = std::atol(Field(line, "n").c_str());
    const std::size_t end = line.rfind(" end=");
    point.End = end == std::string::npos ? std::string() : line.substr(end + 5);
    point.Reported = !Field(line, "result").empty();
    if (!point.Reported) return point;
    point.Result = std::atoi(Field(line, "result").c_str());
    point.Status = std::atoi(Field(line, "status").c_str());
    point.Failed = std::atol(Field(line, "failed").c_str());
    point.Empty = Field(line, "empty") == "1";
    point.CallMs = std::atol(Field(line, "call_ms").c_str());
    const std::size_t report = line.find(" report=");
    if (report != std::string::npos && end != std::string::npos) point.Report = line.substr(report + 8, end - report - 8);
    return point;
}

}  // namespace

// Every allocation of the call, one at a time (once) or from it on (from),
// for both entries, on the way to an answering origin and to a refused port:
// each point a process of its own, every point until the call makes no
// further allocation (some 200 points for TestUpdateServer, 600 for the
// report). No point ends the process, and an allocation failure that reaches
// the library fails the call: false, and for the report
// UPCHECK_REPORT_INTERNAL_ERROR with the empty text in the buffer (a report
// that is written is a whole one, and says what the call answered). One that
// the C library absorbs itself (its time-zone data, a stream buffer, the
// emergency room for an exception) is no failure of the call's; one that it
// reports as another error (no thread, a lookup that fails) fails the step
// that met it, as that error does.
TEST(HostMemory, NoAllocationFailureDuringACallEndsTheProcessAndEachFailsTheCall) {
    upcheck::test::FaultServer origin(upcheck::test::ReplyWithStatus(204));
    TRefusingPort refused;
    THostFolder folder;
    folder.WriteUser(false, "http", "3128", "alice", upcheck::cipher_testing::Encipher("pw", kKeys, 33));
    std::vector<std::string> env = {
        "UPCHECK_APP_DIR=" + folder.App().string(),
        "UPCHECK_USER_CONFIG=" + folder.UserConfig().string(),
        std::string("LD_PRELOAD=") + UPCHECK_FAIL_ALLOC_SHIM,
    };
    // For a look at the C library's own crashes (HostDriver.cpp): the name
    // service left to be set up during the call.
    if (const char* cold = std::getenv("UPCHECK_SWEEP_COLD_NSS")) env.push_back(std::string("UPCHECK_SWEEP_COLD_NSS=") + cold);
    struct TCase {
        const char* Name;
        std::vector<TServer> Servers;
        bool Reachable;  // the call's answer when no allocation fails
    } cases[] = {
        // Both servers timed (an IP literal refused; a name looked up on a
        // library thread, answering), the second chosen and probed again.
        {"timed, reachable", {{"127.0.0.1", refused.PortText()}, {"localhost", origin.PortText()}}, true},
        // One server, not timed, looked up: the final probe is refused.
        {"refused", {{"localhost", refused.PortText()}}, false},
    };
    for (const TCase& c : cases) {
        folder.WriteConfig(CommunicationXml(c.Servers, 3000));
        for (const std::string entry : {"test", "report"}) {
            const bool report = entry == "report";
            for (const std::string mode : {"once", "from"}) {
                SCOPED_TRACE(std::string(c.Name) + ", " + entry + ", " + mode);
                const CommandRun run = RunCommand(UPCHECK_HOST_DRIVER, {UPCHECK_LIBRARY_PATH, "alloc-sweep", entry, mode},
                                                  env, false, std::chrono::seconds(120));
                ASSERT_FALSE(run.TimedOut) << run.Err;
                ASSERT_EQ(run.Exit, 0) << run.Err;
                std::istringstream lines(run.Out);
                std::vector<TPoint> points;
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind("n=", 0) == 0) points.push_back(ParsePoint(line));
                }
                ASSERT_GT(points.size(), 100u) << run.Out;
                long signalled = 0, otherEnds = 0, failedCalls = 0, internalErrors = 0, longestMs = 0;
                for (const TPoint& p : points) {
                    SCOPED_TRACE(p.Line.substr(0, 200));
                    if (p.End.rfind("signal:", 0) == 0) {
                        ++signalled;
                    } else if (p.End != "exit:0") {
                        ++otherEnds;  // the C library's own end of a process: exit status 127
                    }
                    longestMs = std::max(longestMs, p.CallMs);
                    // Ended through exit() with status 0: no signal, no abort of the C library.
                    EXPECT_EQ(p.End, "exit:0");
                    if (!p.Reported) continue;
                    if (p.Result == 0) ++failedCalls;
                    if (!report) {
                        EXPECT_EQ(p.Status, -1);
                    } else if (p.Status == UPCHECK_REPORT_INTERNAL_ERROR) {
                        ++internalErrors;
                        EXPECT_EQ(p.Result, 0);
                        EXPECT_TRUE(p.Empty);
                    } else {
                        // A written report is whole and answers as the call did.
                        ASSERT_EQ(p.Status, UPCHECK_REPORT_OK);
                        const auto parsed = nlohmann::json::parse(p.Report, nullptr, false);
                        ASSERT_TRUE(parsed.is_object());
                        EXPECT_EQ(parsed.value("reachable", !p.Result), p.Result == 1);
                    }
                    if (mode == "from" && p.Failed > 0) {
                        // No memory from N on: the call cannot end in an answer.
                        EXPECT_EQ(p.Result, 0);
                        if (report) {
                            EXPECT_EQ(p.Status, UPCHECK_REPORT_INTERNAL_ERROR);
                        }
                    }
                }
                // The last point is past the call's last allocation: the
                // answer without any failure.
                const TPoint& last = points.back();
                EXPECT_EQ(last.Failed, 0) << last.Line;
                EXPECT_EQ(last.Result, c.Reachable ? 1 : 0) << last.Line;
                EXPECT_EQ(signalled, 0);
                std::printf("%s, %s, %s: %zu points, %ld ended by a signal, %ld by another exit status; "
                            "%ld calls false (%ld internal errors); longest call %ld ms\n",
                            c.Name, entry.c_str(), mode.c_str(), points.size(), signalled, otherEnds, failedCalls,
                            internalErrors, longestMs);
            }
        }
    }
}
