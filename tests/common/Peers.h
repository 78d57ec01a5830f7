// Real peers for the integration tests and the benchmarks: an nginx origin and
// SOCKS and HTTP proxies from Debian's packages, each started on a free port of
// 127.0.0.1 with a configuration of its own in a private temporary folder, and
// stopped by its process id when its handle goes away. System services and
// system configuration files are never touched.
//
// Every start either returns a peer whose port accepts connections or throws
// std::runtime_error naming the peer and quoting the end of its log, so a peer
// that cannot start makes the test fail rather than skip.
//
// The Windows build's tests run under Wine, where these Linux programs are
// started on the Linux side: the ctest fixture tests/win32/peers-fixture
// starts the whole PeerSet before the tests and stops it after them, and
// Peers_win32.cpp hands the Windows tests the peers it started. There only
// PeerSet, ProgramPeers, StoppedPeerPort and the fixed facts (status codes, paths,
// logins, kind names) are available; the Start functions are Linux-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace upcheck::test {

// A user name and password that a proxy peer demands.
struct PeerLogin {
    std::string User;
    std::string Password;
};

// One running peer process (and the processes it forks, which share its
// process group). The destructor stops it and removes its folder.
class PeerProcess {
public:
    PeerProcess(std::string name, std::string dir, std::string logPath, int pid,
                std::uint16_t port);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    const std::string& Name() const { return name_; }
    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    int Pid() const { return pid_; }
    const std::string& Dir() const { return dir_; }
    bool Running();

    // How long Stop waits after SIGTERM before it sends SIGKILL (3 s unless
    // set; squid, whose orderly shutdown takes two seconds, gets less).
    void SetStopBound(std::chrono::milliseconds bound) { stopBound_ = bound; }
    // Runs once the peer has been reaped, to clear what it leaves outside
    // its folder.
    void SetAfterStop(std::function<void()> cleanup) { afterStop_ = std::move(cleanup); }

    // SIGTERM to the peer's process group, SIGKILL if the peer has not ended
    // within a bound; reaps the peer. Safe to call more than once.
    void Stop();

    // The last `maxBytes` of what the peer wrote to its log and its
    // standard output and error.
    std::string LogTail(std::size_t maxBytes = 2000) const;

private:
    std::string name_;
    std::string dir_;
    std::string logPath_;
    int pid_;
    std::uint16_t port_;
    std::chrono::milliseconds stopBound_{3000};
    std::function<void()> afterStop_;
    bool reaped_ = false;
};

// nginx as the origin server. Every location answers HEAD (and GET) with a
// fixed status: OriginStatusPath(code) for each of OriginStatusCodes() (407
// with a Proxy-Authenticate challenge of its own, which proxies do not pass
// on), the root "/" and ProxyFilteredPath() with 200, and
// OriginLocationPath() with 200 plus a Location header.
std::unique_ptr<PeerProcess> StartNginxOrigin();
const std::vector<int>& OriginStatusCodes();
// The path below the root, without a leading "/", e.g. "status/404".
std::string OriginStatusPath(int code);
std::string OriginLocationPath();
// A path that the origin answers with 200 and that the HttpProxy peer's
// filter (tinyproxy's Filter with FilterURLs) denies with its own 403.
std::string ProxyFilteredPath();

// microsocks: SOCKS 5, without login or demanding the given one.
std::unique_ptr<PeerProcess> StartMicrosocks(const std::optional<PeerLogin>& login);

// dante-server: SOCKS 4 and SOCKS 5 on one port, no login.
std::unique_ptr<PeerProcess> StartDante();

// tinyproxy: HTTP proxy, without login or with Basic login; the one without
// login filters ProxyFilteredPath(). Note that
// tinyproxy 1.11 answers a wrong password with 401 (only a missing
// Proxy-Authorization gets 407).
std::unique_ptr<PeerProcess> StartTinyproxy(const std::optional<PeerLogin>& login);

// squid: HTTP proxy demanding the given Basic login (407 for a missing or a
// wrong one), checked by its NCSA helper against an MD5-crypt password file.
std::unique_ptr<PeerProcess> StartSquid(const PeerLogin& login);

// squid: HTTP proxy demanding a Negotiate (Kerberos) login, checked by its
// negotiate_kerberos_auth helper against `servicePrincipal`'s key in
// `keytab`, with `krb5Config` (a realm's, tests/common/KerberosRealm.h); the
// files are copied into its folder. A request without a valid token gets
// 407 with "Proxy-Authenticate: Negotiate". Not part of the PeerSet: it
// needs a realm.
std::unique_ptr<PeerProcess> StartSquidNegotiate(const std::string& krb5Config, const std::string& keytab,
                                                 const std::string& servicePrincipal);

// squid demanding a login of one scheme, each checked by squid's own
// helper: Basic (basic_ncsa_auth, as StartSquid), Digest (digest_file_auth
// with a password file; nonces stale after `nonceMaxCount` uses) or NTLM
// (ntlm_fake_auth, which takes any well-formed NTLM exchange: it tests the
// rounds on one connection, not the password). Its access log
// (AccessLogPath) has one line per request: the client's address and port
// (one port per connection), the status and the user.
enum class SquidAuth { Basic, Digest, Ntlm };
std::unique_ptr<PeerProcess> StartSquidAuth(SquidAuth scheme, const PeerLogin& login, int nonceMaxCount = 50);
std::string SquidAccessLogPath(const PeerProcess& squid);

// The logins the shared peer set demands.
PeerLogin SocksPeerLogin();
PeerLogin HttpProxyPeerLogin();

// The peers that the probe suites and the benchmark use.
enum class PeerKind {
    Origin,          // nginx
    Socks5,          // microsocks, no login
    Socks5Login,     // microsocks, SocksPeerLogin()
    Dante,           // dante-server, SOCKS 4 and 5, no login
    HttpProxy,       // tinyproxy, no login
    HttpProxyLogin,  // tinyproxy, HttpProxyPeerLogin()
    SquidLogin,      // squid, HttpProxyPeerLogin()
};

inline constexpr int kPeerKindCount = 7;
// "Origin", "Socks5", ...: the enumerator's name.
const char* PeerKindName(PeerKind kind);

// A port of 127.0.0.1 where a peer (microsocks) listened and has been
// stopped, so that nothing listens there any more.
std::uint16_t StoppedPeerPort();

// Starts each peer the first time it is asked for and keeps it until StopAll
// or destruction, so a test process starts only the peers its tests use. A
// peer that failed to start throws the same error again on every request.
class PeerSet {
public:
    PeerProcess& Get(PeerKind kind);
    void StopAll();

private:
    struct Slot {
        std::unique_ptr<PeerProcess> peer;
        std::string error;
    };
    Slot slots_[kPeerKindCount];
};

// The peers of a GoogleTest program: one PeerSet shared by all its test
// files, each peer started when a test first asks for it (Get), all stopped
// when the program's tests end (a global test environment's TearDown). Under
// Wine these are the peers fixture's, which the fixture stops.
PeerSet& ProgramPeers();

}  // namespace upcheck::test
