// The tests' Kerberos realm (see KerberosRealm.h).
#include "common/KerberosRealm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/Peers.h"

extern char** environ;

namespace upcheck::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Limits one helper program such as kinit; kReadyBound limits how long one started KDC may take to
// accept connections.
constexpr auto kStepBound = std::chrono::seconds(20);
constexpr auto kReadyBound = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(5);
constexpr int kPortAttempts = 5;

// Looks in fixed folders rather than PATH, since sbin and squid's helper folder are often not on a
// user's PATH. The first executable match wins, and the result is an absolute path, which Spawn
// needs because posix_spawn does no path search.
std::string FindProgram(const std::string& program, const char* package) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/lib/squid"}) {
        const std::string candidate = std::string(dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("program '" + program + "' not found; install the Debian package " + package +
                             " (scripts/install-deps)");
}

// An empty TMPDIR counts as unset and gives /tmp. mkdtemp replaces the XXXXXX in place, hence the
// writable, null-terminated copy of the pattern, and creates the folder for its owner alone.
std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/upcheck-realm-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return buffer.data();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an error, so a log that was never
// written can still be quoted.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test process's environment with the Kerberos variables of the realm
// put in place of any of the same name.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::map<std::string, std::string>& set) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            // Variables beginning with KRB5 are dropped even when the realm sets no replacement,
            // so a KRB5_TRACE or KRB5_KTNAME of the caller does not reach the child.
            if (set.count(name) == 0 && name.rfind("KRB5", 0) != 0) texts_.push_back(text);
        }
        for (const auto& [name, value] : set) texts_.push_back(name + "=" + value);
        // Pointers are taken only once texts_ is complete: a later push_back could move the
        // strings and leave them dangling.
        for (auto& text : texts_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    char** Get() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// Starts argv[0] in a process group of its own, stdin from `input`, stdout
// and stderr to `output`, no other inherited descriptor.
int Spawn(const std::vector<std::string>& argv, ChildEnvironment& env, const std::string& input,
          const std::string& output, const std::string& workDir) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open of descriptor 1, which it copies to stderr. Closing from 3 upwards then
    // leaves the child just its three standard streams.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // File actions run in the order they were added, so the input and output paths above are
    // resolved before the folder changes.
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, and so does a blocked mask. Resetting both lets
    // the child react to SIGTERM even if the test process ignores or blocks it.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child the leader of a new group whose id is its own pid; RunBounded relies
    // on this when it kills -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.Get());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error code itself, so errno is not consulted.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
    return pid;
}

struct RunResult {
    // Stays false when the program was killed at the deadline or could not be waited for; Status
    // is then still -1.
    bool Ended = false;
    int Status = -1;
    std::string Output;
};

// Runs a program to its end, or kills its group after kStepBound.
RunResult RunBounded(const std::vector<std::string>& argv, ChildEnvironment& env, const std::string& dir,
                     const std::string& inputText = {}) {
    // Gives each run its own file names. Output is opened for appending, so a reused name would
    // mix the output of two runs.
    static std::atomic<int> counter{0};
    const std::string stem = dir + "/run" + std::to_string(++counter);
    // Input comes from a file, so the program reaches end of input by itself and nobody has to
    // feed or close a pipe.
    WriteFile(stem + ".in", inputText);
    const int pid = Spawn(argv, env, stem + ".in", stem + ".out", dir);
    RunResult result;
    const auto deadline = Clock::now() + kStepBound;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.Ended = true;
            // Follows the shell's convention for signals: a program ended by SIGKILL (9) reports
            // 137.
            result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (done < 0 && errno != EINTR) break;
        if (Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            // Collects the killed child so that it does not remain a zombie; a wait interrupted by
            // a signal is repeated.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    result.Output = ReadFile(stem + ".out");
    return result;
}

void RunOrThrow(const std::vector<std::string>& argv, ChildEnvironment& env, const std::string& dir) {
    const RunResult result = RunBounded(argv, env, dir);
    // Success needs both a normal end within the bound and exit status 0; otherwise the command
    // line and its output go into the exception.
    if (result.Ended && result.Status == 0) return;
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    throw std::runtime_error("Kerberos realm: '" + line + "' " +
                             (result.Ended ? "ended with " + std::to_string(result.Status)
                                           : std::string("did not end within its bound")) +
                             ":\n" + result.Output);
}

// Binds to port 0 so that the system picks a port, reads the number back and releases it. Another
// process can take the port before the KDC binds it, which is one reason why Start makes several
// attempts.
std::uint16_t PickFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "bind 127.0.0.1:0");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Probes by connecting and hanging up at once. A refused connection just means not yet, so Start
// can poll with it.
bool PortAccepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A client configuration: the KDC by address, over TCP only
// (udp_preference_limit 1), and no DNS for anything.
std::string ClientConfigText(const std::string& realm, std::uint16_t port) {
    // Start and WriteClientConfig both use this text, so a configuration with another port differs
    // from the realm's own in the KDC line alone. The one permitted encryption type matches the
    // supported_enctypes that Start gives the KDC.
    std::ostringstream conf;
    conf << "[libdefaults]\n"
         << "  default_realm = " << realm << "\n"
         << "  dns_lookup_kdc = false\n"
         << "  dns_lookup_realm = false\n"
         << "  dns_uri_lookup = false\n"
         << "  dns_canonicalize_hostname = false\n"
         << "  rdns = false\n"
         << "  qualify_shortname = \"\"\n"
         << "  udp_preference_limit = 1\n"
         << "  permitted_enctypes = aes256-cts-hmac-sha1-96\n"
         << "[realms]\n"
         << "  " << realm << " = {\n"
         << "    kdc = 127.0.0.1:" << port << "\n"
         << "  }\n"
         << "[domain_realm]\n"
         << "  localhost = " << realm << "\n";
    return conf.str();
}

std::string RandomPassword() {
    std::random_device device;
    std::string text;
    // The remainder 0 to 25 is added to 'a', so 0 gives 'a' and 25 gives 'z'.
    for (int i = 0; i < 24; ++i) text += static_cast<char>('a' + device() % 26);
    return text;
}

}  // namespace

// Builds the realm in order: configuration files, database, principals, keytabs, then the KDC. An
// attempt whose KDC does not become ready is repeated with a new folder, port and database, while
// a failing setup step throws at once.
std::unique_ptr<KerberosRealm> KerberosRealm::Start() {
    const std::string kdb5Util = FindProgram("kdb5_util", "krb5-kdc");
    const std::string kadmin = FindProgram("kadmin.local", "krb5-admin-server");
    const std::string kdcProgram = FindProgram("krb5kdc", "krb5-kdc");
    // The path is not kept. The call makes a missing kinit fail here, before any setup, instead of
    // later in MakeTicketCache.
    FindProgram("kinit", "krb5-user");

    std::string failures;
    for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        // The constructor is private, which make_unique cannot call.
        std::unique_ptr<KerberosRealm> realm(new KerberosRealm);
        realm->dir_ = MakeTempDir();
        const std::string& dir = realm->dir_;
        // Until the KDC's handle owns the folder, this removes it on a throw.
        struct Guard {
            // A copy of the path, not a reference, so clearing it disarms the guard and leaves the
            // realm's dir_ intact.
            std::string dir;
            ~Guard() {
                std::error_code ec;
                if (!dir.empty()) fs::remove_all(dir, ec);
            }
        } guard{dir};

        realm->port_ = PickFreePort();
        realm->clientConfig_ = dir + "/krb5.conf";
        realm->kdcProfile_ = dir + "/kdc.conf";
        realm->serviceKeytab_ = dir + "/http.keytab";
        realm->userKeytab_ = dir + "/user.keytab";
        const std::string& name = realm->realm_;
        WriteFile(realm->clientConfig_, ClientConfigText(name, realm->port_));
        const std::string listen = "127.0.0.1:" + std::to_string(realm->port_);
        std::ostringstream kdc;
        kdc << "[kdcdefaults]\n"
            << "  kdc_listen = " << listen << "\n"
            << "  kdc_tcp_listen = " << listen << "\n"
            << "[realms]\n"
            << "  " << name << " = {\n"
            << "    database_name = " << dir << "/principal\n"
            << "    key_stash_file = " << dir << "/stash\n"
            << "    acl_file = " << dir << "/kadm5.acl\n"
            << "    supported_enctypes = aes256-cts-hmac-sha1-96:normal\n"
            << "    kdc_listen = " << listen << "\n"
            << "    kdc_tcp_listen = " << listen << "\n"
            << "  }\n"
            << "[logging]\n"
            << "  kdc = FILE:" << dir << "/kdc.log\n"
            << "  admin_server = FILE:" << dir << "/kadmin.log\n"
            << "  default = FILE:" << dir << "/krb5.log\n";
        WriteFile(realm->kdcProfile_, kdc.str());
        WriteFile(dir + "/kadm5.acl", "");

        // Both configuration variables point into the folder, as do the ticket cache and the
        // replay cache, so the tools leave their files where they are removed with the realm.
        ChildEnvironment env({{"KRB5_CONFIG", realm->clientConfig_},
                              {"KRB5_KDC_PROFILE", realm->kdcProfile_},
                              {"KRB5CCNAME", "FILE:" + dir + "/admin.ccache"},
                              {"KRB5RCACHEDIR", dir}});
        // -s stashes the master key in the file named in kdc.conf. The KDC opens the database with
        // it, so the random password need not be kept.
        RunOrThrow({kdb5Util, "create", "-s", "-r", name, "-P", RandomPassword()}, env, dir);
        for (const std::string& principal : {realm->UserPrincipal(), realm->ServicePrincipal()})
            RunOrThrow({kadmin, "-r", name, "-q", "addprinc -randkey " + principal}, env, dir);
        // ktadd needs the principal to exist and gives it new random keys as it writes them out. A
        // second ktadd for the same principal would make the first keytab out of date.
        RunOrThrow({kadmin, "-r", name, "-q", "ktadd -k " + realm->serviceKeytab_ + " " + realm->ServicePrincipal()},
                   env, dir);
        RunOrThrow({kadmin, "-r", name, "-q", "ktadd -k " + realm->userKeytab_ + " " + realm->UserPrincipal()}, env,
                   dir);

        // The KDC in the foreground, its own process group, stopped by its id.
        const std::string output = dir + "/kdc.out";
        // With -n the KDC does not fork into the background, so this pid remains the KDC's own and
        // can be used to watch and stop it.
        const int pid = Spawn({kdcProgram, "-n", "-r", name}, env, "/dev/null", output, dir);
        realm->kdc_ = std::make_unique<PeerProcess>("krb5kdc", dir, output, pid, realm->port_);
        // From here the KDC's handle removes the folder. Cleared any earlier, a throw from the
        // handle's construction would leave the folder behind.
        guard.dir.clear();
        const auto deadline = Clock::now() + kReadyBound;
        bool ready = false;
        // Ends early when the KDC exits, for example because its port was taken, instead of
        // waiting out the full bound.
        while (Clock::now() < deadline && realm->kdc_->Running()) {
            if (PortAccepts(realm->port_)) {
                // Asks again after the connection: if another process holds the port, it may have
                // answered while the KDC was failing to bind.
                ready = realm->kdc_->Running();
                break;
            }
            std::this_thread::sleep_for(kPollStep);
        }
        if (ready) return realm;
        realm->kdc_->Stop();
        // The logs are copied now because the realm, and its folder with it, goes away at the end
        // of this iteration.
        failures += "\n  attempt " + std::to_string(attempt) + " (port " + std::to_string(realm->port_) +
                    "):\n" + realm->kdc_->LogTail() + ReadFile(dir + "/kdc.log");
    }
    throw std::runtime_error("Kerberos realm: krb5kdc did not start:" + failures);
}

KerberosRealm::~KerberosRealm() = default;  // the KDC's handle stops it and removes the folder

std::string KerberosRealm::MakeTicketCache(const std::string& name) const {
    const std::string cache = "FILE:" + dir_ + "/" + name;
    // kinit acts purely as a client here, so no KDC profile is set. KRB5CCNAME tells it where to
    // write the ticket.
    ChildEnvironment env({{"KRB5_CONFIG", clientConfig_}, {"KRB5CCNAME", cache}});
    RunOrThrow({FindProgram("kinit", "krb5-user"), "-k", "-t", userKeytab_, UserPrincipal()}, env, dir_);
    return cache;
}

// The file lands beside the realm's own, and an existing file of that name is overwritten;
// "krb5.conf" would replace the configuration that ClientConfig() names.
std::string KerberosRealm::WriteClientConfig(const std::string& name, std::uint16_t port) const {
    const std::string path = dir_ + "/" + name;
    WriteFile(path, ClientConfigText(realm_, port));
    return path;
}

// Runs a new helper process per token, sending one "YR <token>" line as its whole input. Neither
// its exit status nor a timeout is treated as an error; the answer is sought in whatever it
// printed.
std::string KerberosRealm::AcceptToken(std::string_view base64Token) const {
    ChildEnvironment env({{"KRB5_CONFIG", clientConfig_},
                          {"KRB5_KTNAME", "FILE:" + serviceKeytab_},
                          {"KRB5RCACHEDIR", dir_}});
    const RunResult result =
        RunBounded({FindProgram("negotiate_kerberos_auth", "squid"), "-s", ServicePrincipal()}, env, dir_,
                   "YR " + std::string(base64Token) + "\n");
    // Its answer to the token; it says "BH input error" to the end of its
    // input after that, and logs to the same output.
    std::istringstream lines(result.Output);
    std::string line;
    while (std::getline(lines, line)) {
        // The first line with an answer prefix wins, which skips log lines before it and the
        // end-of-input complaint after it. "AF " is recognised along with the three answers the
        // header describes.
        if (line.rfind("OK ", 0) == 0 || line.rfind("AF ", 0) == 0 || line.rfind("NA ", 0) == 0 ||
            line.rfind("BH ", 0) == 0)
            return line;
    }
    // Returned rather than thrown, so a test that expects "OK " fails with the helper's output in
    // view.
    return "no answer from negotiate_kerberos_auth: " + result.Output;
}

}  // namespace upcheck::test
