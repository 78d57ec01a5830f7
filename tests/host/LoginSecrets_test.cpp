// No copy of the proxy password, nor of what a Digest or an NTLM login makes
// of it, is left in the process once the login rounds are over: not the
// clear password, not the password in UTF-16LE, not Digest's HA1
// (MD5(user:realm:password) in hex), not the NT hash (MD4 of the UTF-16LE
// password) and not NTOWFv2 (the NTLMv2 key).
//
// The command runs these rounds (`--proxy-auth digest|ntlm`); here the same
// code runs in this process through WaitTestConnect with the record's login
// mode, against squid asking for Digest (digest_file_auth) and for NTLM
// (ntlm_fake_auth: it takes any answer, but the answer is made from the
// password all the same). Then every readable mapping of the process is
// searched as the host secrets test does.
//
// As there, this process never holds a clear form for longer than a byte at
// a time: the password is made masked, the proxies are started and the
// derived forms computed by a child process, which hands them back masked.
// A planted copy of each form, in plain std::strings that nothing wipes
// until the scan has seen them, shows that the scan finds each one.
//
// Release build only: the sanitizers' shadow mappings are too large to read.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MemoryScan.h"
#include "common/Peers.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ServerInfo.h"
#include "protocol/f_Hash.h"
#include "protocol/f_Ntlm.h"

using namespace upcheck;
using namespace upcheck::host_test;
using namespace upcheck::test;

namespace {

const std::string kUser = "proxyuser";
// squid's Digest realm (StartSquidAuth's `auth_param digest realm`).
const std::string kDigestRealm = "upcheck";
constexpr int kLoginsPerProxy = 3;
constexpr std::size_t kMaxPassword = 40;

// The derived forms, computed by the child and handed back masked.
enum TDerived : std::size_t { Ha1Hex, NtHash, NtOwfV2, PasswordUtf16, DerivedCount };
constexpr std::size_t kMaxDerived = 2 * kMaxPassword;

struct TChildReport {
    int Ok = 0;
    std::uint16_t Ports[2] = {0, 0};  // squid Digest, squid NTLM
    int Pids[2] = {0, 0};
    std::uint32_t Length[DerivedCount] = {};
    unsigned char Masked[DerivedCount][kMaxDerived] = {};
    unsigned char Key[DerivedCount][kMaxDerived] = {};
    char Error[2048] = {};
};

// Masks `clear` into slot `form` of the report with a fresh key.
void MaskInto(TChildReport& report, std::size_t form, std::string_view clear) {
    if (clear.size() > kMaxDerived) throw std::runtime_error("a derived form is too long");
    report.Length[form] = static_cast<std::uint32_t>(clear.size());
    for (std::size_t i = 0; i < clear.size(); ++i) {
        const auto key = static_cast<unsigned char>(RandomWord() | 1);
        report.Key[form][i] = key;
        report.Masked[form][i] = static_cast<unsigned char>(static_cast<unsigned char>(clear[i]) ^ key);
    }
}

// The two squids and the derived forms, from a child process of their own
// (so that every buffer that held the password for them is there); the
// proxies stop when this side closes the pipe.
class TLoginPeers {
public:
    explicit TLoginPeers(const TMaskedText& password) {
        int report[2], control[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        std::fflush(nullptr);
        FChild = ::fork();
        if (FChild < 0) throw std::runtime_error("fork failed");
        if (FChild == 0) {
            ::close(report[0]);
            ::close(control[1]);
            RunChild(password, report[1], control[0]);
        }
        ::close(report[1]);
        ::close(control[0]);
        FControl = control[1];
        FReport = std::make_unique<TChildReport>();
        const bool got = ReadReport(report[0]);
        ::close(report[0]);
        if (!got) {
            const std::string why = FReport->Error;
            Stop();
            throw std::runtime_error("the login proxies did not start: " + why);
        }
    }
    ~TLoginPeers() { Stop(); }
    TLoginPeers(const TLoginPeers&) = delete;
    TLoginPeers& operator=(const TLoginPeers&) = delete;

    std::string DigestPort() const { return std::to_string(FReport->Ports[0]); }
    std::string NtlmPort() const { return std::to_string(FReport->Ports[1]); }
    TMaskedText Derived(TDerived form) const {
        return TMaskedText::FromMasked(FReport->Masked[form], FReport->Key[form], FReport->Length[form]);
    }

private:
    [[noreturn]] static void RunChild(const TMaskedText& password, int reportFd, int controlFd) {
        auto report = std::make_unique<TChildReport>();
        {
            std::string clear;
            for (std::size_t i = 0; i < password.Size(); ++i) clear.push_back(static_cast<char>(password.At(i)));
            try {
                const PeerLogin login{kUser, clear};
                const std::unique_ptr<PeerProcess> digest = StartSquidAuth(SquidAuth::Digest, login);
                const std::unique_ptr<PeerProcess> ntlm = StartSquidAuth(SquidAuth::Ntlm, login);
                MaskInto(*report, Ha1Hex, HexLower(Md5(kUser + ":" + kDigestRealm + ":" + clear)));
                TSecretText utf16;
                if (!Utf8ToUtf16Le(clear, utf16)) throw std::runtime_error("the password is no UTF-8");
                MaskInto(*report, NtHash, Md4(utf16).View());
                MaskInto(*report, PasswordUtf16, utf16);
                const std::optional<TMd5Digest> owf = NtlmOwfV2(clear, kUser, "");
                if (!owf) throw std::runtime_error("no NTOWFv2 for the password");
                MaskInto(*report, NtOwfV2, owf->View());
                report->Ok = 1;
                report->Ports[0] = digest->Port();
                report->Ports[1] = ntlm->Port();
                report->Pids[0] = digest->Pid();
                report->Pids[1] = ntlm->Pid();
                (void)!::write(reportFd, report.get(), sizeof *report);
                ::close(reportFd);
                char byte;
                while (::read(controlFd, &byte, 1) > 0) {
                }
            } catch (const std::exception& e) {
                std::snprintf(report->Error, sizeof report->Error, "%s", e.what());
                (void)!::write(reportFd, report.get(), sizeof *report);
            }
        }
        ::_exit(0);
    }

    bool ReadReport(int fd) {
        std::size_t have = 0;
        auto* bytes = reinterpret_cast<char*>(FReport.get());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (have < sizeof *FReport) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                std::snprintf(FReport->Error, sizeof FReport->Error, "no word from the proxies' process within 60 s");
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(fd, bytes + have, sizeof *FReport - have);
            if (n <= 0) {
                if (have == 0) std::snprintf(FReport->Error, sizeof FReport->Error, "the proxies' process ended");
                return false;
            }
            have += static_cast<std::size_t>(n);
        }
        return FReport->Ok == 1;
    }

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
                for (int pid : FReport->Pids) {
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
    std::unique_ptr<TChildReport> FReport;
};

// The record of a probe through the proxy at `port` with `mode`'s rounds;
// the password goes in a byte at a time from its masked form.
TServerInfo LoginRecord(const std::string& originPort, const std::string& port, TProxyAuthMode mode,
                        const TMaskedText& password) {
    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = originPort;
    info.UseProxy = true;
    info.ProxyType = kProxyHttp;
    info.ProxyHost = "127.0.0.1";
    info.ProxyPortText = port;
    info.ProxyNeedsLogin = true;
    info.ProxyLoginName = kUser;
    info.ProxyLoginPassword.reserve(password.Size());
    for (std::size_t i = 0; i < password.Size(); ++i)
        info.ProxyLoginPassword.push_back(static_cast<char>(password.At(i)));
    info.ProxyAuth = mode;
    return info;
}

// Each form once, in a std::string of its own that nothing wipes until the
// scan has looked: the scan must find every one of them exactly once.
void ExpectScanFindsPlantedCopies(const std::vector<TSecretForm>& forms) {
    std::vector<std::unique_ptr<std::string>> planted;
    for (const TSecretForm& form : forms) {
        auto copy = std::make_unique<std::string>(form.Text.Size(), '\0');
        form.Text.RevealInto(reinterpret_cast<unsigned char*>(copy->data()));
        planted.push_back(std::move(copy));
    }
    const TScanResult scan = ScanOwnMemory(forms);
    for (auto& copy : planted) ::explicit_bzero(copy->data(), copy->size());
    planted.clear();
    for (std::size_t f = 0; f < forms.size(); ++f)
        EXPECT_EQ(scan.Copies[f], 1) << "the scan does not find a planted copy of " << forms[f].Name << " once";
}

TEST(LoginSecrets, NoCopyOfThePasswordHa1OrNtHashAfterDigestAndNtlmLogins) {
    const TMaskedText password = TMaskedText::RandomPassword(24);
    const std::unique_ptr<PeerProcess> origin = StartNginxOrigin();
    const TLoginPeers peers(password);
    const std::vector<TSecretForm> forms = {
        {"the clear password", password},
        {"the password in UTF-16LE", peers.Derived(PasswordUtf16)},
        {"Digest's HA1 in hex", peers.Derived(Ha1Hex)},
        {"the NT hash", peers.Derived(NtHash)},
        {"NTOWFv2", peers.Derived(NtOwfV2)},
    };
    ExpectScanFindsPlantedCopies(forms);
    if (HasFailure()) return;

    const struct {
        const char* Name;
        TProxyAuthMode Mode;
        std::string Port;
        const char* Used;
    } routes[] = {
        {"squid, Digest login", TProxyAuthMode::Digest, peers.DigestPort(), "digest"},
        {"squid, NTLM login", TProxyAuthMode::Ntlm, peers.NtlmPort(), "ntlm"},
    };
    for (const auto& route : routes) {
        for (int login = 0; login < kLoginsPerProxy; ++login) {
            const TServerInfo info = LoginRecord(origin->PortText(), route.Port, route.Mode, password);
            std::string message;
            TProbeOutcome outcome;
            const bool ok = WaitTestConnect(info, message, TProbeLimits(3000), &outcome);
            EXPECT_TRUE(ok) << route.Name << ", login " << login << ": " << ProbeCauseName(outcome.Cause) << ": "
                            << outcome.Detail;
            EXPECT_EQ(outcome.AuthUsed, route.Used) << route.Name << ", login " << login;
        }
    }
    ExpectNoCopy(forms, "after the Digest and NTLM logins");
}

}  // namespace
