// Starts and stops the real peers of the integration tests (see Peers.h).
#include "common/Peers.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

// POSIX leaves this declaration to the program. Spawn passes it on, so a peer inherits the
// environment of the test process.
extern char** environ;

namespace upcheck::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The bound holds for one attempt; with kPortAttempts a peer that never gets ready costs about 25
// s, plus the time to stop it each time.
constexpr auto kReadyBound = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr int kPortAttempts = 5;

// Which Debian package provides each program, for the error message.
std::string PackageOf(const std::string& program) {
    // Only programs whose package has another name are listed; the rest, such as squid, fall
    // through to their own name.
    if (program == "nginx") return "nginx-light";
    if (program == "danted") return "dante-server";
    return program;
}

// Looks the program up in PATH and in the sbin folders that a normal user's
// PATH often lacks.
std::string FindProgram(const std::string& program) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream in(path);
        std::string dir;
        // An empty entry, as in "/usr/bin::/bin", would mean the current directory and is skipped.
        while (std::getline(in, dir, ':'))
            if (!dir.empty()) dirs.push_back(dir);
    }
    // These come after PATH, so a program found through PATH wins. A folder listed twice is merely
    // probed twice.
    for (const char* extra : {"/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/bin", "/bin"})
        dirs.emplace_back(extra);
    for (const auto& dir : dirs) {
        std::string candidate = dir + "/" + program;
        // The full path is needed because Spawn uses posix_spawn, which does not search PATH.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("peer program '" + program + "' not found; install the Debian package " +
                             PackageOf(program) + " (scripts/install-deps)");
}

std::string MakeTempDir(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/upcheck-peer-" + name + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a NUL. The
    // folder it makes is open to its owner only, which is why HandFolderTo is needed when a peer
    // changes its account.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return buffer.data();
}

void WriteFile(const std::string& path, const std::string& text) {
    // A failed open needs no check of its own: writing to the stream then leaves it in the failed
    // state tested below.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadTail(const std::string& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    // A peer that died early may not have created its log, so a missing file counts as an empty
    // one.
    if (!in) return {};
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the end, where the reason of a failure usually stands: of 5000 bytes with a limit of
    // 2000, the first 3000 go.
    if (all.size() > maxBytes) all.erase(0, all.size() - maxBytes);
    return all;
}

// A port of 127.0.0.1 that was free a moment ago: bind port 0, read it back,
// close. The peer may lose a race for it; the caller retries with another.
std::uint16_t PickFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose; getsockname then tells which port it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "bind 127.0.0.1:0");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Tells whether anything accepts on the port, not whether it is our peer; Launch asks Running as
// well for that. A failure of any kind counts as no. The connection is closed without sending a
// byte.
bool PortAccepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Starts argv[0] in a process group of its own (so that the processes it
// forks can be signalled with it), stdin from /dev/null, stdout and stderr to
// `outputPath`, no inherited descriptors beyond those three, default signal
// dispositions and an empty signal mask.
int Spawn(const std::vector<std::string>& argv, const std::string& outputPath,
          const std::string& workDir) {
    // The pointers borrow from `argv`, which outlives the call. The null pointer added last ends
    // the list for posix_spawn.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added: the log must be open as 1
    // before it is copied to 2, and closing from 3 upward comes after both.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Without this a peer could hold sockets or pipes of the test process open after the test has
    // closed them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and so does a blocked one stay blocked. Either
    // could keep the SIGTERM of PeerProcess::Stop from ending the peer.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the child's own pid; Stop relies on this when it
    // signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    // The attributes set above take effect only when their flags are named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so `rc` goes into the
    // exception. Both objects are destroyed before the check, which frees them on either path.
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
    return pid;
}

// What one kind of peer needs: its program, and a function that writes its
// configuration for a port into its folder and returns its command line.
struct PeerRecipe {
    // Used in the name of the folder and in error messages; `program` is what gets looked up and
    // run.
    std::string name;
    std::string program;
    // Called once per attempt, with a new folder and port each time. An exception from it ends
    // Launch without another attempt, which suits causes that a new port cannot cure, such as a
    // missing helper.
    std::function<std::vector<std::string>(const std::string& exe, const std::string& dir,
                                           std::uint16_t port)>
        prepare;
    // Relative to the folder. When empty, only the captured stdout and stderr are shown after a
    // failure.
    std::string logFile;  // the peer's own log inside its folder, if any
    // When absent, the bound that PeerProcess has by itself stays in use.
    std::optional<std::chrono::milliseconds> stopBound;
    // Runs after the peer has been stopped and reaped, for traces it leaves outside its folder.
    std::function<void(std::uint16_t port)> afterStop;
};

// Removes a peer's folder unless a PeerProcess has taken it over.
struct FolderGuard {
    // Empty means there is nothing to remove; Launch clears it to give the folder away.
    std::string dir;
    ~FolderGuard() {
        if (dir.empty()) return;
        // The overload with an error code does not report a failed removal by throwing, which
        // matters in a destructor that may run during another exception.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Starts a peer and returns it only after its port has accepted a connection. Each attempt takes a
// fresh folder and port, since another process may grab the port between PickFreePort and the
// peer's own bind. When every attempt fails, the exception carries the reason and the log tails of
// each.
std::unique_ptr<PeerProcess> Launch(const PeerRecipe& recipe) {
    // Looked up once, outside the loop: a missing program would be just as missing on the next
    // attempt.
    const std::string exe = FindProgram(recipe.program);
    std::string failures;
    for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        FolderGuard folder{MakeTempDir(recipe.name)};
        // A copy, because folder.dir is emptied below while the path is still needed.
        const std::string dir = folder.dir;
        const std::uint16_t port = PickFreePort();
        const std::string output = dir + "/output.log";
        const std::string logPath = recipe.logFile.empty() ? output : dir + "/" + recipe.logFile;
        std::vector<std::string> argv = recipe.prepare(exe, dir, port);
        const int pid = Spawn(argv, output, dir);
        // Cleared only after Spawn has succeeded, so an exception from `prepare` or Spawn still
        // removes the folder. From here on the destructor of PeerProcess does it.
        folder.dir.clear();
        auto peer = std::make_unique<PeerProcess>(recipe.name, dir, output, pid, port);
        if (recipe.stopBound) peer->SetStopBound(*recipe.stopBound);
        // The function and port are captured by value, since this runs at Stop, long after
        // `recipe` and this pass of the loop are gone.
        if (recipe.afterStop) peer->SetAfterStop([f = recipe.afterStop, port] { f(port); });

        const auto deadline = Clock::now() + kReadyBound;
        bool ready = false;
        while (Clock::now() < deadline) {
            // A peer that has ended, say over a bad configuration, is noticed at once instead of
            // after 5 s.
            if (!peer->Running()) break;
            if (PortAccepts(port)) {
                // Asked again because the connection may have reached a stranger that won the
                // port, while our peer failed to bind it and ended.
                ready = peer->Running();
                break;
            }
            std::this_thread::sleep_for(kPollStep);
        }
        if (ready) return peer;

        // Has to be worked out before Stop, after which Running is false in any case.
        std::string why = peer->Running() ? "port " + std::to_string(port) + " not accepting within 5 s"
                                          : "exited before accepting on port " + std::to_string(port);
        // Stopping first lets the peer write its last lines. The logs must then be read before
        // this pass ends, when `peer` is destroyed and its folder removed.
        peer->Stop();
        std::string tail = peer->LogTail();
        // Without a log of its own, logPath equals `output`, and the same text would appear twice.
        if (logPath != output) tail += ReadTail(logPath, 2000);
        failures += "\n  attempt " + std::to_string(attempt) + ": " + why + "\n" + tail;
    }
    throw std::runtime_error("peer " + recipe.name + " (" + exe + ") did not start:" + failures);
}

// The effective id counts, as it decides what the process may do.
bool RunningAsRoot() { return ::geteuid() == 0; }

// The account a peer that drops root privileges runs as, and makes its
// folder writable for it. Returns the account name.
std::string HandFolderTo(const std::string& dir, const char* preferred) {
    // The result points into storage that a later call may overwrite, so the name is returned as a
    // string copy.
    const passwd* pw = ::getpwnam(preferred);
    if (pw == nullptr) pw = ::getpwnam("nobody");
    if (pw == nullptr) throw std::runtime_error("no unprivileged account for a peer");
    // Changes the owner of the folder alone, not of files already in it. That is why the squid
    // recipes treat their password file or keytab separately.
    if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + dir);
    return pw->pw_name;
}

std::string SquidServiceName(std::uint16_t port) {
    // Process 1234 with port 40000 gives "upcheck1234p40000". The "p" keeps pairs such as 12 and
    // 345 apart from 123 and 45. The start and the clean-up after it each compute the name, so
    // both must run in the same process.
    return "upcheck" + std::to_string(::getpid()) + "p" + std::to_string(port);
}

// Removes the shared-memory segments ("/dev/shm/<service>-*.shm") that a
// squid of ours leaves behind when it is killed before its own cleanup.
void RemoveSquidSegments(const std::string& service) {
    std::error_code ec;
    // If /dev/shm cannot be opened, the error code overload yields an empty range and nothing is
    // removed.
    for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 tests the beginning only. The dash matters: without it, the name
        // for port 4000 would also match the segments of port 40001.
        if (name.rfind(service + "-", 0) == 0) fs::remove(entry.path(), ec);
    }
}

std::string Md5Crypt(const std::string& password) {
    crypt_data data{};
    // "$1$" selects MD5-crypt and "upcheck" is the salt; being fixed, it gives the same hash for
    // the same password. The result points into `data`, so it is copied into the returned string
    // while `data` still exists.
    const char* hash = ::crypt_r(password.c_str(), "$1$upcheck$", &data);
    // Failure can show as a null pointer or as a string that begins with an asterisk, depending on
    // the crypt library.
    if (hash == nullptr || hash[0] == '*')
        throw std::runtime_error("crypt_r cannot make an MD5-crypt hash");
    return hash;
}

}  // namespace

// ---------------------------------------------------------------------------
// PeerProcess

PeerProcess::PeerProcess(std::string name, std::string dir, std::string logPath, int pid,
                         std::uint16_t port)
    : name_(std::move(name)), dir_(std::move(dir)), logPath_(std::move(logPath)), pid_(pid), port_(port) {}

// Stops the peer before removing its folder, so that it is not writing there any more. An
// exception from Stop, for example out of afterStop_, is swallowed, since leaving a destructor
// with one would end the program.
PeerProcess::~PeerProcess() {
    try {
        Stop();
    } catch (...) {
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// True while the peer has not ended. An ended peer is left unreaped (a
// zombie) until Stop, so its id cannot be reused while its group is signalled.
bool PeerProcess::Running() {
    // Once reaped, the id may belong to another process, so the system is not asked about it.
    if (reaped_) return false;
    // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid still being
    // 0 then means the peer is running.
    siginfo_t info{};
    // An interrupted call counts as still running, so the caller asks again; any other error
    // counts as ended.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == EINTR;
    return info.si_pid == 0;
}

void PeerProcess::Stop() {
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (reaped_) return;
    // The group of the peer: the peer itself and whatever it has forked
    // (dante's children, squid's helpers), signalled by the id we started.
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + stopBound_;
    while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(kPollStep);
    // Whatever has not ended by now, the peer or a child that outlived it.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Reaping comes after both signals to the group, because the unreaped peer is what keeps its
    // id reserved. The wait may block, but SIGKILL cannot be caught or ignored.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Set before the callback, so that afterStop_ does not run a second time if it throws.
    reaped_ = true;
    if (afterStop_) afterStop_();
}

std::string PeerProcess::LogTail(std::size_t maxBytes) const { return ReadTail(logPath_, maxBytes); }

// ---------------------------------------------------------------------------
// nginx origin

// The locations it answers: OriginStatusCodes() and the rest (PeerCatalog.cpp).

std::unique_ptr<PeerProcess> StartNginxOrigin() {
    PeerRecipe recipe;
    recipe.name = "nginx";
    recipe.program = "nginx";
    recipe.logFile = "error.log";
    // All paths nginx writes to are placed in the folder, since its built-in ones usually need
    // root. With no daemon and no master, the pid that Spawn returned is the server itself.
    recipe.prepare = [](const std::string& exe, const std::string& dir, std::uint16_t port) {
        std::ostringstream conf;
        // One process, in the foreground, as whoever started it: no "user"
        // directive is needed, neither as root nor as a normal user.
        conf << "daemon off;\n"
             << "master_process off;\n"
             << "worker_processes 1;\n"
             << "pid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log warn;\n"
             << "events { worker_connections 512; }\n"
             << "http {\n"
             << "  access_log off;\n"
             << "  client_body_temp_path " << dir << "/body;\n"
             << "  proxy_temp_path " << dir << "/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
             << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/scgi;\n"
             << "  keepalive_timeout 5;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port << ";\n"
             << "    location = / { return 200; }\n"
             << "    location = /" << OriginLocationPath()
             << " { add_header Location /" << OriginStatusPath(200) << "; return 200; }\n"
             << "    location = /" << ProxyFilteredPath() << " { return 200; }\n";
        // "location =" matches one exact path and wins over the "location /" at the end, which
        // answers 404 for whatever is not listed.
        for (int code : OriginStatusCodes()) {
            conf << "    location = /" << OriginStatusPath(code) << " { ";
            // Without "always", nginx adds the header only to a few success and redirect codes,
            // and 407 is not among them.
            if (code == 407) conf << "add_header Proxy-Authenticate 'Basic realm=\"origin\"' always; ";
            conf << "return " << code;
            // A redirect gets its target in the same directive: code 301 gives "return 301
            // /status/200;".
            if (code == 301 || code == 302) conf << " /" << OriginStatusPath(200);
            conf << "; }\n";
        }
        conf << "    location / { return 404; }\n"
             << "  }\n"
             << "}\n";
        WriteFile(dir + "/nginx.conf", conf.str());
        // "-e" names the error log for the time before the configuration is read; otherwise nginx
        // first tries its built-in path.
        return std::vector<std::string>{exe, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
    };
    return Launch(recipe);
}

// ---------------------------------------------------------------------------
// microsocks

std::unique_ptr<PeerProcess> StartMicrosocks(const std::optional<PeerLogin>& login) {
    PeerRecipe recipe;
    recipe.name = login ? "microsocks-login" : "microsocks";
    recipe.program = "microsocks";
    // microsocks takes everything from its command line, so no file is written and the folder
    // parameter stays unnamed. There is no log of its own either, and Launch falls back to the
    // captured output.
    recipe.prepare = [login](const std::string& exe, const std::string&, std::uint16_t port) {
        std::vector<std::string> argv{exe, "-i", "127.0.0.1", "-p", std::to_string(port)};
        // Without a login no "-u" and "-P" are passed, and the proxy then asks for none.
        if (login) {
            argv.insert(argv.end(), {"-u", login->User, "-P", login->Password});
        }
        return argv;
    };
    return Launch(recipe);
}

// ---------------------------------------------------------------------------
// dante-server

std::unique_ptr<PeerProcess> StartDante() {
    PeerRecipe recipe;
    recipe.name = "danted";
    recipe.program = "danted";
    recipe.logFile = "danted.log";
    recipe.prepare = [](const std::string& exe, const std::string& dir, std::uint16_t port) {
        std::ostringstream conf;
        conf << "logoutput: " << dir << "/danted.log\n"
             << "internal: 127.0.0.1 port = " << port << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\n"
             << "socksmethod: none\n";
        if (RunningAsRoot()) {
            // Started by root, dante does its work as an unprivileged account
            // and keeps root only for what needs it.
            conf << "user.privileged: root\n"
                 << "user.unprivileged: nobody\n";
        }
        // Dante checks two sets of rules: "client pass" admits the TCP connection and "socks pass"
        // the request made over it. What no rule passes is blocked, so both are needed; of the
        // SOCKS commands only connect is let through.
        conf << "client pass {\n"
             << "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
             << "}\n"
             << "socks pass {\n"
             << "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
             << "  command: connect\n"
             << "}\n";
        WriteFile(dir + "/danted.conf", conf.str());
        // Without "-D" dante stays in the foreground; as a daemon, the started process would end
        // and Launch would take the peer for dead. "-N 1" asks for a single server process.
        return std::vector<std::string>{exe, "-f", dir + "/danted.conf", "-p", dir + "/danted.pid", "-N", "1"};
    };
    return Launch(recipe);
}

// ---------------------------------------------------------------------------
// tinyproxy

std::unique_ptr<PeerProcess> StartTinyproxy(const std::optional<PeerLogin>& login) {
    PeerRecipe recipe;
    recipe.name = login ? "tinyproxy-login" : "tinyproxy";
    recipe.program = "tinyproxy";
    recipe.logFile = "tinyproxy.log";
    recipe.prepare = [login](const std::string& exe, const std::string& dir, std::uint16_t port) {
        std::ostringstream conf;
        conf << "Port " << port << "\n"
             << "Listen 127.0.0.1\n"
             << "Timeout 30\n"
             << "PidFile \"" << dir << "/tinyproxy.pid\"\n"
             << "LogFile \"" << dir << "/tinyproxy.log\"\n"
             << "LogLevel Warning\n"
             << "MaxClients 200\n"
             << "Allow 127.0.0.1\n"
             << "DisableViaHeader Yes\n";
        // The two variants differ in more than the login: only the one without it gets the filter
        // file.
        if (login) {
            conf << "BasicAuth " << login->User << " " << login->Password << "\n";
        } else {
            // Its own 403 for one path of the origin's.
            conf << "Filter \"" << dir << "/filter\"\n"
                 << "FilterURLs On\n";
            // The line is a pattern, and with FilterURLs it is matched against the URL instead of
            // the host alone. The path comes from ProxyFilteredPath, the same function that names
            // the origin's location.
            WriteFile(dir + "/filter", ProxyFilteredPath() + "\n");
        }
        WriteFile(dir + "/tinyproxy.conf", conf.str());
        // "-d" keeps tinyproxy in the foreground, so the started pid stays that of the proxy.
        return std::vector<std::string>{exe, "-d", "-c", dir + "/tinyproxy.conf"};
    };
    return Launch(recipe);
}

// ---------------------------------------------------------------------------
// squid

std::unique_ptr<PeerProcess> StartSquid(const PeerLogin& login) {
    PeerRecipe recipe;
    recipe.name = "squid";
    recipe.program = "squid";
    recipe.logFile = "cache.log";
    // Its orderly shutdown takes two seconds per start, for nothing a
    // throw-away test proxy needs.
    recipe.stopBound = std::chrono::milliseconds(200);
    // With so short a bound squid is often killed before it cleans up, so its segments are removed
    // here. The name is rebuilt from the port alone.
    recipe.afterStop = [](std::uint16_t port) { RemoveSquidSegments(SquidServiceName(port)); };
    recipe.prepare = [login](const std::string& exe, const std::string& dir, std::uint16_t port) {
        // Checked beforehand so that a missing helper gives a clear message instead of a squid
        // that exits while starting.
        std::string helper = "/usr/lib/squid/basic_ncsa_auth";
        if (::access(helper.c_str(), X_OK) != 0)
            throw std::runtime_error("squid's " + helper + " is missing (Debian package squid)");
        // One line of user, colon and hash, the htpasswd form that basic_ncsa_auth reads.
        WriteFile(dir + "/passwd", login.User + ":" + Md5Crypt(login.Password) + "\n");
        std::ostringstream conf;
        conf << "http_port 127.0.0.1:" << port << "\n";
        if (RunningAsRoot()) {
            // Squid refuses to work as root; its account must be able to
            // write the log and read the password file in the folder.
            conf << "cache_effective_user " << HandFolderTo(dir, "proxy") << "\n";
            ::chmod((dir + "/passwd").c_str(), 0644);
        }
        conf << "pid_filename " << dir << "/squid.pid\n"
             << "cache_log " << dir << "/cache.log\n"
             << "access_log none\n"
             << "cache_store_log none\n"
             << "cache deny all\n"
             << "cache_mem 8 MB\n"
             << "coredump_dir " << dir << "\n"
             << "netdb_filename none\n"
             << "pinger_enable off\n"
             << "dns_nameservers 127.0.0.1\n"
             << "shutdown_lifetime 0 seconds\n"
             << "auth_param basic program " << helper << " " << dir << "/passwd\n"
             << "auth_param basic children 2 startup=1\n"
             << "auth_param basic realm upcheck\n"
             << "auth_param basic credentialsttl 1 second\n"
             << "acl authed proxy_auth REQUIRED\n"
             << "http_access allow localhost authed\n"
             << "http_access deny all\n";
        WriteFile(dir + "/squid.conf", conf.str());
        // Squid names its shared-memory segments after the service name; a
        // name of its own keeps concurrent squids (and leftovers of a killed
        // one) apart.
        return std::vector<std::string>{exe, "-N", "-n", SquidServiceName(port), "-f", dir + "/squid.conf"};
    };
    return Launch(recipe);
}

std::unique_ptr<PeerProcess> StartSquidNegotiate(const std::string& krb5Config, const std::string& keytab,
                                                 const std::string& servicePrincipal) {
    PeerRecipe recipe;
    recipe.name = "squid-negotiate";
    recipe.program = "squid";
    recipe.logFile = "cache.log";
    recipe.stopBound = std::chrono::milliseconds(200);
    recipe.afterStop = [](std::uint16_t port) { RemoveSquidSegments(SquidServiceName(port)); };
    // Captures copies of the three strings, so the recipe does not depend on the caller's
    // arguments.
    recipe.prepare = [=](const std::string& exe, const std::string& dir, std::uint16_t port) {
        const std::string helper = "/usr/lib/squid/negotiate_kerberos_auth";
        if (::access(helper.c_str(), X_OK) != 0)
            throw std::runtime_error("squid's " + helper + " is missing (Debian package squid)");
        std::error_code ec;
        fs::copy_file(krb5Config, dir + "/krb5.conf", fs::copy_options::overwrite_existing, ec);
        // Copied only if the first copy worked: a second call would reset `ec` and hide the
        // earlier error.
        if (!ec) fs::copy_file(keytab, dir + "/http.keytab", fs::copy_options::overwrite_existing, ec);
        if (ec) throw std::runtime_error("cannot copy the realm's files for squid: " + ec.message());
        std::ostringstream conf;
        conf << "http_port 127.0.0.1:" << port << "\n";
        if (RunningAsRoot()) {
            // The helper runs as squid's account: the keytab must be its own.
            const std::string user = HandFolderTo(dir, "proxy");
            conf << "cache_effective_user " << user << "\n";
            // Looked up again because HandFolderTo returns only the name, while chown needs the
            // ids. That name may be "nobody" when there is no "proxy" account.
            const passwd* pw = ::getpwnam(user.c_str());
            if (pw == nullptr || ::chown((dir + "/http.keytab").c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot hand the keytab to " + user);
        }
        // The helper's environment is its own: the realm's configuration,
        // its replay cache in the folder.
        conf << "pid_filename " << dir << "/squid.pid\n"
             << "cache_log " << dir << "/cache.log\n"
             << "access_log none\n"
             << "cache_store_log none\n"
             << "cache deny all\n"
             << "cache_mem 8 MB\n"
             << "coredump_dir " << dir << "\n"
             << "netdb_filename none\n"
             << "pinger_enable off\n"
             << "dns_nameservers 127.0.0.1\n"
             << "shutdown_lifetime 0 seconds\n"
             << "auth_param negotiate program /usr/bin/env KRB5_CONFIG=" << dir << "/krb5.conf KRB5RCACHEDIR=" << dir
             << " " << helper << " -s " << servicePrincipal << " -k " << dir << "/http.keytab\n"
             << "auth_param negotiate children 2 startup=1\n"
             << "auth_param negotiate keep_alive on\n"
             << "acl authed proxy_auth REQUIRED\n"
             << "http_access allow localhost authed\n"
             << "http_access deny all\n";
        WriteFile(dir + "/squid.conf", conf.str());
        return std::vector<std::string>{exe, "-N", "-n", SquidServiceName(port), "-f", dir + "/squid.conf"};
    };
    return Launch(recipe);
}

// One recipe for three schemes: `scheme` selects the helper, the form of the password file and the
// auth_param lines, and the rest is shared. `nonceMaxCount` has an effect for Digest only.
std::unique_ptr<PeerProcess> StartSquidAuth(SquidAuth scheme, const PeerLogin& login, int nonceMaxCount) {
    PeerRecipe recipe;
    recipe.name = scheme == SquidAuth::Basic ? "squid-basic" : scheme == SquidAuth::Digest ? "squid-digest" : "squid-ntlm";
    recipe.program = "squid";
    recipe.logFile = "cache.log";
    recipe.stopBound = std::chrono::milliseconds(200);
    recipe.afterStop = [](std::uint16_t port) { RemoveSquidSegments(SquidServiceName(port)); };
    recipe.prepare = [scheme, login, nonceMaxCount](const std::string& exe, const std::string& dir, std::uint16_t port) {
        const char* helperName = scheme == SquidAuth::Basic    ? "basic_ncsa_auth"
                                 : scheme == SquidAuth::Digest ? "digest_file_auth"
                                                               : "ntlm_fake_auth";
        const std::string helper = std::string("/usr/lib/squid/") + helperName;
        if (::access(helper.c_str(), X_OK) != 0)
            throw std::runtime_error("squid's " + helper + " is missing (Debian package squid)");
        // Basic: MD5-crypt; Digest: the password in the clear, as digest_file_auth reads it.
        WriteFile(dir + "/passwd", login.User + ":" +
                                       (scheme == SquidAuth::Basic ? Md5Crypt(login.Password) : login.Password) + "\n");
        std::ostringstream conf;
        conf << "http_port 127.0.0.1:" << port << "\n";
        if (RunningAsRoot()) {
            conf << "cache_effective_user " << HandFolderTo(dir, "proxy") << "\n";
            ::chmod((dir + "/passwd").c_str(), 0644);
        }
        // Each access log line holds the client's address and port, the status sent and the user
        // name; the port tells connections apart. With buffering off a line can be read while
        // squid is still running.
        conf << "pid_filename " << dir << "/squid.pid\n"
             << "cache_log " << dir << "/cache.log\n"
             << "logformat upcheck %>a %>p %>Hs %un\n"
             << "access_log stdio:" << dir << "/access.log upcheck\n"
             << "buffered_logs off\n"
             << "cache_store_log none\n"
             << "cache deny all\n"
             << "cache_mem 8 MB\n"
             << "coredump_dir " << dir << "\n"
             << "netdb_filename none\n"
             << "pinger_enable off\n"
             << "dns_nameservers 127.0.0.1\n"
             << "shutdown_lifetime 0 seconds\n";
        switch (scheme) {
            case SquidAuth::Basic:
                conf << "auth_param basic program " << helper << " " << dir << "/passwd\n"
                     << "auth_param basic children 2 startup=1\n"
                     << "auth_param basic realm upcheck\n"
                     << "auth_param basic credentialsttl 1 second\n";
                break;
            // The nonce limit makes squid demand a new nonce after `nonceMaxCount` uses, so a
            // small value lets a test see the renewal.
            case SquidAuth::Digest:
                conf << "auth_param digest program " << helper << " " << dir << "/passwd\n"
                     << "auth_param digest children 2 startup=1\n"
                     << "auth_param digest realm upcheck\n"
                     << "auth_param digest nonce_max_count " << nonceMaxCount << "\n"
                     << "auth_param digest nonce_max_duration 10 minutes\n";
                break;
            // This helper gets no password file, so the one written above plays no part here. NTLM
            // authenticates a connection instead of a single request, hence keep_alive.
            case SquidAuth::Ntlm:
                conf << "auth_param ntlm program " << helper << "\n"
                     << "auth_param ntlm children 2 startup=1\n"
                     << "auth_param ntlm keep_alive on\n";
                break;
        }
        conf << "acl authed proxy_auth REQUIRED\n"
             << "http_access allow localhost authed\n"
             << "http_access deny all\n";
        WriteFile(dir + "/squid.conf", conf.str());
        return std::vector<std::string>{exe, "-N", "-n", SquidServiceName(port), "-f", dir + "/squid.conf"};
    };
    return Launch(recipe);
}

// Meant for peers from StartSquidAuth; the other two squid recipes switch the access log off.
std::string SquidAccessLogPath(const PeerProcess& squid) { return squid.Dir() + "/access.log"; }

// ---------------------------------------------------------------------------
// The shared set

PeerProcess& PeerSet::Get(PeerKind kind) {
    // The enumerator's value is the index, so slots_ needs a place for each PeerKind. A peer is
    // started on first use and shared by later calls.
    Slot& slot = slots_[static_cast<std::size_t>(kind)];
    if (slot.peer) return *slot.peer;
    // A failed start is remembered, so later tests that need this peer fail at once with the same
    // text instead of going through all attempts again.
    if (!slot.error.empty()) throw std::runtime_error(slot.error);
    try {
        switch (kind) {
            case PeerKind::Origin: slot.peer = StartNginxOrigin(); break;
            case PeerKind::Socks5: slot.peer = StartMicrosocks(std::nullopt); break;
            case PeerKind::Socks5Login: slot.peer = StartMicrosocks(SocksPeerLogin()); break;
            case PeerKind::Dante: slot.peer = StartDante(); break;
            case PeerKind::HttpProxy: slot.peer = StartTinyproxy(std::nullopt); break;
            case PeerKind::HttpProxyLogin: slot.peer = StartTinyproxy(HttpProxyPeerLogin()); break;
            case PeerKind::SquidLogin: slot.peer = StartSquid(HttpProxyPeerLogin()); break;
        }
    } catch (const std::exception& e) {
        slot.error = e.what();
        throw;
    }
    // The reference holds until StopAll destroys the peer.
    return *slot.peer;
}

void PeerSet::StopAll() {
    // Destroying a peer also stops it and removes its folder. The stored errors stay: a kind that
    // ran is started again by the next Get, while one that failed keeps failing.
    for (Slot& slot : slots_) slot.peer.reset();
}

// Gives a port on which connections should be refused: a real peer has listened there and is gone.
// Nothing reserves the port afterwards, so it is best used right away.
std::uint16_t StoppedPeerPort() {
    auto gone = StartMicrosocks(std::nullopt);
    const std::uint16_t port = gone->Port();
    gone->Stop();
    return port;
}

}  // namespace upcheck::test
