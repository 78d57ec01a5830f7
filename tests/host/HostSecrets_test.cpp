// No copy of the proxy password is left in a host's memory once no call of
// the library is running: not in freed heap blocks, not on the stacks of
// the calling or the worker threads, not in the library's data, and not
// after the library has been unloaded either (where a crash dump of the host
// would carry it).
//
// The test loads the real libupcheck.so with dlopen, makes five calls
// through squid (an HTTP proxy demanding a Basic login) and five through
// microsocks (SOCKS 5 with an RFC 1929 login), each one with a password
// stored enciphered in the user configuration, and then reads every readable
// mapping of its own process (/proc/self/maps and /proc/self/mem) for the
// clear password, the Basic credentials and the password in Base64, and the
// RFC 1929 login request; after the calls and again after dlclose.
//
// The test itself never holds any of these forms in the clear: the password
// is made at random in masked form (each byte XORed with a byte of a random
// key stream), the stored form is enciphered from the masked bytes one byte
// at a time, the search unmasks on the fly, and the proxies, which must be
// told the password, are started by a child process of their own, so that
// neither their buffers nor the harness's are in this process. A planted
// copy of each form, found and then wiped before the library is loaded,
// shows that the scan does see the heap.
//
// Release build only: the sanitizers' shadow mappings are too large to read.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostFolder.h"
#include "MemoryScan.h"
#include "common/Peers.h"
#include "upcheck/upcheck.h"

using namespace upcheck;
using namespace upcheck::host_test;
using namespace upcheck::test;

namespace {

// The login name: one whose "name:" is not a multiple of three bytes long, so
// that the Basic credentials in Base64 do not hold the password's own Base64
// form and the two searches stay apart.
const std::string kUser = "proxyuser";
constexpr int kCallsPerProxy = 5;

// The stored form ("(*)" marker not included) of the masked password,
// enciphered with the stream layer byte by byte; only enciphered bytes are
// ever written to memory, and they are overwritten once encoded.
std::string EncipherMasked(const TMaskedText& password, const TCipherKeys& keys, int prefix) {
    std::string bytes = std::to_string(prefix);
    std::uint32_t k = static_cast<std::uint16_t>((keys.BaseKey + prefix) % 65536);
    for (std::size_t i = 0; i < password.Size(); ++i) {
        const std::uint32_t c = (password.At(i) ^ (k >> 8)) & 0xFFu;
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(c)));
        k = (((k + c) % 65536u) * keys.KeyMultiplier + keys.KeyAddend) % 65536u;
    }
    std::string stored = cipher_testing::EncodeBytes(bytes);
    ::explicit_bzero(bytes.data(), bytes.capacity());
    return stored;
}


std::vector<TSecretForm> SecretForms(const TMaskedText& password) {
    const TMaskedText user = TMaskedText::Of(kUser);
    const TMaskedText loginRequest = TMaskedText::Of(std::string{'\x01', static_cast<char>(kUser.size())}) + user +
                                     TMaskedText::Of(std::string(1, static_cast<char>(password.Size()))) + password;
    // Base64 digit d covers bits 6d..6d+5 of the input: the first one that
    // touches the password, which starts after "user:".
    const std::size_t prefix = kUser.size() + 1;
    const std::size_t firstSecretDigit = (8 * prefix - 5 + 5) / 6;  // ceil((8 * prefix - 5) / 6)
    return {
        {"the clear password", password, 0},
        {"the Basic credentials in Base64", (user + TMaskedText::Of(":") + password).Base64(), firstSecretDigit},
        {"the password in Base64", password.Base64(), 0},
        {"the RFC 1929 login request", loginRequest, 3 + kUser.size(), true},
    };
}


// Plants one copy of each form on the heap, checks that the scan finds each
// once (the login request holds a second copy of the clear password, and a
// copy cut short by the allocator's links counts too), then overwrites and
// frees them.
void ExpectScanFindsPlantedCopies(const std::vector<TSecretForm>& forms) {
    constexpr std::size_t kSlot = 128;
    auto* block = new unsigned char[kSlot * forms.size()]();
    for (std::size_t f = 0; f < forms.size(); ++f) {
        ASSERT_LT(forms[f].Text.Size(), kSlot);
        forms[f].Text.RevealInto(block + f * kSlot);
    }
    // The Basic credentials lose their first 16 bytes, as in a freed block.
    std::memset(block + kSlot, 0x5A, 16);
    const TScanResult scan = ScanOwnMemory(forms);
    ::explicit_bzero(block, kSlot * forms.size());
    delete[] block;
    ASSERT_EQ(forms.size(), 4u);
    const std::vector<int> expected = {2, 1, 1, 1};
    EXPECT_EQ(scan.Copies, expected) << "the scan does not find planted copies as they are";
}

// --- the proxies, run by a process of their own -------------------------------

// squid with the Basic login and microsocks with the RFC 1929 login, both
// for kUser and the password. A child process unmasks the password and starts
// them (so every buffer that held it for them is in that child), reports
// their ports and process ids, and stops them when this side closes the
// pipe (or exits).
class TLoginProxies {
public:
    explicit TLoginProxies(const TMaskedText& password) {
        int report[2], control[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        std::fflush(nullptr);
        FChild = ::fork();
        if (FChild < 0) throw std::runtime_error("fork failed");
        if (FChild == 0) {
            ::close(report[0]);
            ::close(control[1]);
            RunChild(password, report[1], control[0]);  // never returns
        }
        ::close(report[1]);
        ::close(control[0]);
        FControl = control[1];
        const bool got = ReadReport(report[0]);
        ::close(report[0]);
        if (!got) {
            Stop();
            throw std::runtime_error("the proxies did not start: " + std::string(FReport.Error));
        }
    }
    ~TLoginProxies() { Stop(); }
    TLoginProxies(const TLoginProxies&) = delete;
    TLoginProxies& operator=(const TLoginProxies&) = delete;

    std::string SquidPort() const { return std::to_string(FReport.Ports[0]); }
    std::string SocksPort() const { return std::to_string(FReport.Ports[1]); }

private:
    struct TReport {
        int Ok = 0;
        std::uint16_t Ports[2] = {0, 0};
        int Pids[2] = {0, 0};
        char Error[2048] = {};
    };

    [[noreturn]] static void RunChild(const TMaskedText& password, int reportFd, int controlFd) {
        TReport report;
        {
            std::string clear;
            for (std::size_t i = 0; i < password.Size(); ++i) clear.push_back(static_cast<char>(password.At(i)));
            try {
                const PeerLogin login{kUser, clear};
                const std::unique_ptr<PeerProcess> squid = StartSquid(login);
                const std::unique_ptr<PeerProcess> socks = StartMicrosocks(login);
                report.Ok = 1;
                report.Ports[0] = squid->Port();
                report.Ports[1] = socks->Port();
                report.Pids[0] = squid->Pid();
                report.Pids[1] = socks->Pid();
                (void)!::write(reportFd, &report, sizeof report);
                ::close(reportFd);
                char byte;
                while (::read(controlFd, &byte, 1) > 0) {
                }
                // The proxies stop here, by their process ids.
            } catch (const std::exception& e) {
                std::snprintf(report.Error, sizeof report.Error, "%s", e.what());
                (void)!::write(reportFd, &report, sizeof report);
            }
        }
        ::_exit(0);
    }

    bool ReadReport(int fd) {
        std::size_t have = 0;
        auto* bytes = reinterpret_cast<char*>(&FReport);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (have < sizeof FReport) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                std::snprintf(FReport.Error, sizeof FReport.Error, "no word from the proxies' process within 60 s");
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(fd, bytes + have, sizeof FReport - have);
            if (n <= 0) {
                if (have == 0) std::snprintf(FReport.Error, sizeof FReport.Error, "the proxies' process ended");
                return false;
            }
            have += static_cast<std::size_t>(n);
        }
        return FReport.Ok == 1;
    }

    // Closes the pipe, waits (bounded) for the child to stop the proxies and
    // end; kills the proxies' process groups and the child if it does not.
    void Stop() {
        if (FControl >= 0) {
            ::close(FControl);
            FControl = -1;
        }
        if (FChild <= 0) return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        int status = 0;
        while (::waitpid(FChild, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                for (int pid : FReport.Pids) {
                    if (pid > 0) ::kill(-pid, SIGKILL);
                }
                ::kill(FChild, SIGKILL);
                ::waitpid(FChild, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FChild = -1;
    }

    pid_t FChild = -1;
    int FControl = -1;
    TReport FReport;
};

// --- the test -------------------------------------------------------------------

class HostSecrets : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostSecrets, NoCopyOfThePasswordAfterCallsThroughLoginProxiesNorAfterUnload) {
    const TMaskedText password = TMaskedText::RandomPassword(GetParam());
    const std::vector<TSecretForm> forms = SecretForms(password);
    ExpectScanFindsPlantedCopies(forms);
    if (HasFatalFailure()) return;

    const std::unique_ptr<PeerProcess> origin = StartNginxOrigin();
    const TLoginProxies proxies(password);
    THostFolder folder;
    // Two servers: each call times both through the proxy, then probes one.
    folder.WriteConfig(CommunicationXml({{"127.0.0.1", origin->PortText()}, {"127.0.0.1", origin->PortText()}}, 3000));
    folder.Export();
    const std::string stored = EncipherMasked(password, kKeys, 42);

    TLoadedLibrary library(UPCHECK_LIBRARY_PATH);
    ASSERT_TRUE(library.Loaded()) << ::dlerror();
    const struct {
        const char* Name;
        const char* Mode;
        std::string Port;
    } routes[] = {
        {"squid, Basic login", "http", proxies.SquidPort()},
        {"microsocks, RFC 1929 login", "Socket5", proxies.SocksPort()},
    };
    std::vector<char> buffer(64 * 1024);
    for (const auto& route : routes) {
        folder.WriteUser(true, route.Mode, route.Port, kUser, stored);
        for (int call = 0; call < kCallsPerProxy; ++call) {
            // Both entries: the report's observer sees the settings too.
            if (call % 2 == 0) {
                EXPECT_TRUE(library.Test()) << route.Name << ", call " << call;
            } else {
                std::size_t required = 0;
                int status = -1;
                EXPECT_TRUE(library.Report(buffer.data(), buffer.size(), &required, &status))
                    << route.Name << ", call " << call << ": " << buffer.data();
                EXPECT_EQ(status, UPCHECK_REPORT_OK);
            }
        }
    }
    ExpectNoCopy(forms, "after the calls");
    EXPECT_EQ(library.Unload(), 0);
    ExpectNoCopy(forms, "after dlclose");
}

INSTANTIATE_TEST_SUITE_P(Passwords, HostSecrets, ::testing::Values(std::size_t{8}, std::size_t{40}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::to_string(info.param) + "Bytes";
                         });

}  // namespace
