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

// Random bytes for keys and passwords, from the system's random source.
std::uint64_t RandomWord() {
    static std::mt19937_64 engine{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
    return engine();
}

// A text held masked: byte i is stored as text[i] XOR key[i]. A clear byte
// exists only for a moment, in a register, while it is used.
class TMaskedText {
public:
    // A random password of letters and digits (texts that the user
    // configuration, squid's helper and microsocks all take as they are).
    static TMaskedText RandomPassword(std::size_t length) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        TMaskedText out;
        for (std::size_t i = 0; i < length; ++i) out.Push(static_cast<unsigned char>(kAlphabet[RandomWord() % 62]));
        return out;
    }
    // A text that is no secret (the user name, framing bytes), masked so that
    // it can be joined with secret ones.
    static TMaskedText Of(std::string_view plain) {
        TMaskedText out;
        for (char c : plain) out.Push(static_cast<unsigned char>(c));
        return out;
    }

    std::size_t Size() const { return FMasked.size(); }
    unsigned char At(std::size_t i) const { return static_cast<unsigned char>(FMasked[i] ^ FKey[i]); }
    // Does the memory at `p` hold the `length` bytes of this text from `offset` on?
    bool MatchesAt(const unsigned char* p, std::size_t offset, std::size_t length) const {
        for (std::size_t i = 0; i < length; ++i) {
            if ((p[i] ^ FKey[offset + i]) != FMasked[offset + i]) return false;
        }
        return true;
    }
    // Writes the clear text to `out` (for the planted copies alone).
    void RevealInto(unsigned char* out) const {
        for (std::size_t i = 0; i < FMasked.size(); ++i) out[i] = At(i);
    }

    TMaskedText operator+(const TMaskedText& other) const {
        TMaskedText out;
        for (std::size_t i = 0; i < Size(); ++i) out.Push(At(i));
        for (std::size_t i = 0; i < other.Size(); ++i) out.Push(other.At(i));
        return out;
    }

    // The Base64 form, masked with a key of its own.
    TMaskedText Base64() const {
        static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        TMaskedText out;
        std::size_t i = 0;
        for (; i + 3 <= Size(); i += 3) {
            const unsigned v = At(i) << 16 | At(i + 1) << 8 | At(i + 2);
            for (int shift : {18, 12, 6, 0}) out.Push(static_cast<unsigned char>(kDigits[v >> shift & 63]));
        }
        const std::size_t left = Size() - i;
        if (left > 0) {
            const unsigned v = At(i) << 16 | (left == 2 ? At(i + 1) << 8 : 0u);
            out.Push(static_cast<unsigned char>(kDigits[v >> 18 & 63]));
            out.Push(static_cast<unsigned char>(kDigits[v >> 12 & 63]));
            out.Push(left == 2 ? static_cast<unsigned char>(kDigits[v >> 6 & 63]) : '=');
            out.Push('=');
        }
        return out;
    }

private:
    void Push(unsigned char clear) {
        const auto key = static_cast<unsigned char>(RandomWord() | 1);  // never 0: no byte is stored as it is
        FKey.push_back(key);
        FMasked.push_back(static_cast<unsigned char>(clear ^ key));
    }

    std::vector<unsigned char> FMasked;
    std::vector<unsigned char> FKey;
};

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

// The forms of one password that must not be found. A copy counts when any
// piece of kPiece bytes of it is found (a freed heap block keeps most of a
// text, but the allocator writes its own links over the first bytes); a
// piece must take at least half its bytes from the password (the framing
// and the user name alone are no secret). Where the password follows
// verbatim, only pieces that take in the framing before it count: the rest
// is a copy of the clear password, counted as that.
constexpr std::size_t kPiece = 8;

struct TSecretForm {
    const char* Name;
    TMaskedText Text;
    std::size_t SecretFrom = 0;  // the first byte that depends on the password
    bool Verbatim = false;       // from SecretFrom on, the clear password itself
};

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

// --- reading the process's own memory -----------------------------------------

struct TRegion {
    std::uintptr_t Begin = 0, End = 0;
    std::string Name;  // path, [heap], [stack], ... or "anonymous"
};

std::vector<TRegion> ReadableRegions() {
    std::vector<TRegion> regions;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, device, inode, name;
        in >> range >> perms >> offset >> device >> inode;
        std::getline(in >> std::ws, name);
        if (perms.empty() || perms[0] != 'r') continue;
        TRegion r;
        const std::size_t dash = range.find('-');
        r.Begin = std::stoull(range.substr(0, dash), nullptr, 16);
        r.End = std::stoull(range.substr(dash + 1), nullptr, 16);
        r.Name = name.empty() ? "anonymous" : name;
        regions.push_back(std::move(r));
    }
    return regions;
}

struct TScanResult {
    std::vector<int> Copies;            // per form: places where a copy (whole or in part) starts
    std::vector<std::string> Where;     // per form: the first of these places
    std::vector<std::string> Unread;    // regions /proc/self/mem would not give
    std::uint64_t BytesRead = 0;
    bool ReadHeap = false;
    int ReadAnonymous = 0;              // thread stacks and other anonymous mappings among them
};

// Reads every readable mapping through /proc/self/mem, a window at a time,
// into a scratch mapping of its own (left out of the scan and overwritten
// after each window, so that reading leaves no copy behind), and finds the
// places where a copy of each form starts.
TScanResult ScanOwnMemory(const std::vector<TSecretForm>& forms) {
    // The pieces, by their first byte (the byte is only an index here).
    struct TPiece {
        std::size_t Form;
        std::size_t Offset;
    };
    std::array<std::vector<TPiece>, 256> byFirst;
    for (std::size_t f = 0; f < forms.size(); ++f) {
        const TSecretForm& form = forms[f];
        for (std::size_t o = 0; o + kPiece <= form.Text.Size(); ++o) {
            if (o + kPiece < form.SecretFrom + kPiece / 2) continue;
            if (form.Verbatim && o >= form.SecretFrom) break;
            byFirst[form.Text.At(o)].push_back({f, o});
        }
    }

    constexpr std::size_t kWindow = 1 << 20;
    const std::size_t scratchSize = kWindow + kPiece;
    void* mapped = ::mmap(nullptr, scratchSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("mmap of the scratch window failed");
    auto* scratch = static_cast<unsigned char*>(mapped);
    const auto scratchBegin = reinterpret_cast<std::uintptr_t>(scratch);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        ::munmap(mapped, scratchSize);
        throw std::runtime_error("cannot open /proc/self/mem");
    }

    TScanResult result;
    result.Copies.assign(forms.size(), 0);
    result.Where.assign(forms.size(), std::string());
    std::vector<std::set<std::uintptr_t>> starts(forms.size());
    const std::vector<TRegion> regions = ReadableRegions();
    for (const TRegion& region : regions) {
        if (region.Begin < scratchBegin + scratchSize && scratchBegin < region.End) continue;
        bool readAll = true;
        for (std::uintptr_t at = region.Begin; at < region.End; at += kWindow) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(region.End - at, scratchSize));
            const ssize_t got = ::pread(mem, scratch, want, static_cast<off_t>(at));
            if (got <= 0) {
                readAll = false;
                break;
            }
            const auto have = static_cast<std::size_t>(got);
            result.BytesRead += std::min(have, kWindow);
            const std::size_t positions = have < kPiece ? 0 : std::min(have - kPiece + 1, kWindow);
            for (std::size_t i = 0; i < positions; ++i) {
                for (const TPiece& piece : byFirst[scratch[i]]) {
                    const TSecretForm& form = forms[piece.Form];
                    if (!form.Text.MatchesAt(scratch + i, piece.Offset, kPiece)) continue;
                    const std::uintptr_t start = at + i - piece.Offset;
                    if (!starts[piece.Form].insert(start).second) continue;
                    if (starts[piece.Form].size() <= 6) {
                        char place[64];
                        std::snprintf(place, sizeof place, " +0x%zx", static_cast<std::size_t>(start - region.Begin));
                        result.Where[piece.Form] += "\n    " + region.Name + place;
                    }
                }
            }
            ::explicit_bzero(scratch, have);
            if (have < want) {
                readAll = false;
                break;
            }
        }
        if (!readAll) {
            result.Unread.push_back(region.Name);
        } else if (region.Name == "[heap]") {
            result.ReadHeap = true;
        } else if (region.Name == "anonymous") {
            ++result.ReadAnonymous;
        }
    }
    ::close(mem);
    ::munmap(mapped, scratchSize);
    for (std::size_t f = 0; f < forms.size(); ++f) result.Copies[f] = static_cast<int>(starts[f].size());
    return result;
}

// The kernel's own pages, which /proc/self/mem does not give out.
bool KernelRegion(const std::string& name) { return name.rfind("[vvar", 0) == 0 || name == "[vsyscall]"; }

// Fails the test for each form that the scan found, naming where.
void ExpectNoCopy(const std::vector<TSecretForm>& forms, const char* when) {
    const TScanResult scan = ScanOwnMemory(forms);
    EXPECT_TRUE(scan.ReadHeap) << when << ": the heap was not read";
    EXPECT_GT(scan.ReadAnonymous, 0) << when << ": no anonymous mapping (thread stacks) was read";
    for (const std::string& name : scan.Unread) EXPECT_TRUE(KernelRegion(name)) << when << ": could not read " << name;
    std::string summary;
    for (std::size_t f = 0; f < forms.size(); ++f)
        summary += std::string(f == 0 ? " " : ", ") + forms[f].Name + " " + std::to_string(scan.Copies[f]);
    std::printf("[ scan     ] copies %s (%llu MiB read):%s\n", when,
                static_cast<unsigned long long>(scan.BytesRead >> 20), summary.c_str());
    for (std::size_t f = 0; f < forms.size(); ++f)
        EXPECT_EQ(scan.Copies[f], 0) << when << ": " << forms[f].Name << " found at" << scan.Where[f];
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
