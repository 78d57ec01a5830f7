// Starts the benchmark's peers on fixed ports (see bench_peers.h). The
// configurations are those of the tests' peer set, with the port given.
#include "bench_peers.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Runs five real server programs as child processes on loopback for a benchmark. Each public
// function hands a shared launcher a program name, a port and a callback; the launcher finds the
// executable, tests the port, makes a temporary folder, lets the callback write its configuration
// there and return the command line, then spawns the program and polls until the port accepts. The
// order matters: the callback needs the folder, and the spawn needs the callback's command line.
// Failures surface as exceptions, so a returned peer has accepted at least one connection.
extern char** environ;

namespace upcheck::bench {

namespace {

namespace fs = std::filesystem;
using test::PeerLogin;
using test::PeerProcess;

// Searches a fixed list instead of PATH, so daemons in the sbin folders are found even when the
// user's PATH leaves those out. The first executable hit wins: a copy in /usr/sbin hides one in
// /usr/local/sbin.
std::string FindProgram(const std::string& program) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin", "/bin"}) {
        const std::string candidate = std::string(dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("peer program '" + program + "' not found (scripts/install-deps installs it)");
}

// An empty TMPDIR counts as unset. With no TMPDIR, the name "squid" gives
// /tmp/upcheck-bench-squid- followed by six characters picked by mkdtemp.
std::string MakeTempDir(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/upcheck-bench-" + name + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy; `pattern`
    // stays intact for the error message.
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

// Address and port go in network byte order: port 8080 (0x1F90) is stored as the bytes 1F 90
// whatever the machine's own order.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// Fails with a clear message when something already listens on (or holds)
// the port, before a peer is started that would only fail to bind it.
void RequireFreePort(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Connections of an earlier run may still sit in TIME_WAIT on this port. With SO_REUSEADDR
    // they do not make the bind fail, while a listening socket still does on Linux.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = Loopback(port);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("port " + std::to_string(port) + " of 127.0.0.1 is taken (" + std::strerror(err) +
                                 "); choose other ports with --port-base");
    }
}

// Completes a TCP handshake and hangs up without sending a byte. Every failure is simply false,
// because the caller polls and tries again.
bool PortAccepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// argv[0] in a process group of its own (stopped with it by PeerProcess),
// stdin from /dev/null, stdout and stderr to `outputPath`, no other
// descriptors, default signal dispositions and an empty signal mask. It
// inherits the calling thread's processor affinity.
int Spawn(const std::vector<std::string>& argv, const std::string& outputPath, const std::string& workDir) {
    // The pointers borrow the strings of `argv`, which must stay unchanged until posix_spawn
    // returns. The cast only satisfies the char* signature, and the null entry ends the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order they are added. The output file is opened
    // before the change of folder, so a relative `outputPath` would be resolved against the
    // caller's folder.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Descriptor 2 becomes a duplicate of 1, so it must come after 1 is opened; both then share
    // one file offset and their lines land in one log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal ignored in the parent stays ignored across exec, so these are reset by name; the
    // empty mask alone would not undo that.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    // Attributes set above take effect only when their flag is given here; without SETPGROUP the
    // child would stay in the caller's group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so `rc` is used and not errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
    return pid;
}

// Writes the peer's configuration into `dir` and returns its command line.
using Prepare = std::function<std::vector<std::string>(const std::string& exe, const std::string& dir)>;

// The program and port checks come before the folder is made, so a failure in either leaves
// nothing on disk. `logFile` is a name inside the peer's folder; when empty, the captured stdout
// and stderr serve as the log.
std::unique_ptr<PeerProcess> Launch(const std::string& name, const std::string& program, std::uint16_t port,
                                    const Prepare& prepare, const std::string& logFile = {}) {
    const std::string exe = FindProgram(program);
    RequireFreePort(port);
    const std::string dir = MakeTempDir(name);
    const std::string output = dir + "/output.log";
    int pid = -1;
    try {
        // Until the PeerProcess below exists nothing else owns the folder, so a throw from
        // `prepare` or Spawn removes it here. The error_code form keeps a failed removal from
        // replacing the original exception.
        pid = Spawn(prepare(exe, dir), output, dir);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        throw;
    }
    auto peer = std::make_unique<PeerProcess>(name, dir, logFile.empty() ? output : dir + "/" + logFile, pid, port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && peer->Running()) {
        // A successful connect does not tell who answered, so the child is checked again: one that
        // has exited in the meantime is not returned as ready.
        if (PortAccepts(port) && peer->Running()) return peer;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Decided before Stop, after which every peer would look as if it had exited by itself.
    const std::string why = peer->Running() ? "not accepting within 5 s" : "exited before accepting";
    peer->Stop();
    throw std::runtime_error("peer " + name + " on port " + std::to_string(port) + ": " + why + "\n" +
                             peer->LogTail());
}

bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace

std::unique_ptr<PeerProcess> StartOriginOn(std::uint16_t port) {
    return Launch("nginx", "nginx", port, [port](const std::string& exe, const std::string& dir) {
        std::ostringstream conf;
        // Without daemon and master processes the spawned pid is the server itself, so stopping
        // that pid stops nginx.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log warn;\n"
             << "events { worker_connections 512; }\n"
             << "http {\n  access_log off;\n"
             << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/scgi;\n  keepalive_timeout 5;\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n"
             << "    location = / { return 200; }\n";
        for (int code : test::OriginStatusCodes()) {
            conf << "    location = /" << test::OriginStatusPath(code) << " { return " << code;
            // Redirects need a target: 301 and 302 point to the path that answers 200, while the
            // other codes are returned bare.
            if (code == 301 || code == 302) conf << " /" << test::OriginStatusPath(200);
            conf << "; }\n";
        }
        conf << "    location / { return 404; }\n  }\n}\n";
        WriteFile(dir + "/nginx.conf", conf.str());
        // The -e option covers errors raised before nginx has read error_log from its
        // configuration.
        return std::vector<std::string>{exe, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
    }, "error.log");
}

std::unique_ptr<PeerProcess> StartTinyproxyOn(std::uint16_t port) {
    return Launch("tinyproxy", "tinyproxy", port, [port](const std::string& exe, const std::string& dir) {
        std::ostringstream conf;
        conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
             << "PidFile \"" << dir << "/tinyproxy.pid\"\nLogFile \"" << dir << "/tinyproxy.log\"\n"
             << "LogLevel Warning\nMaxClients 200\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
        WriteFile(dir + "/tinyproxy.conf", conf.str());
        // -d keeps tinyproxy in the foreground, so the pid from the spawn remains the right one.
        return std::vector<std::string>{exe, "-d", "-c", dir + "/tinyproxy.conf"};
    }, "tinyproxy.log");
}

std::unique_ptr<PeerProcess> StartSquidOn(std::uint16_t port) {
    // Process id and port make the name unique per run and peer: pid 1234 on port 18002 gives
    // upcheckbench1234p18002. The cleanup after the stop relies on this.
    const std::string service = "upcheckbench" + std::to_string(::getpid()) + "p" + std::to_string(port);
    auto peer = Launch("squid", "squid", port, [port, service](const std::string& exe, const std::string& dir) {
        const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
        if (::access(helper.c_str(), X_OK) != 0) throw std::runtime_error("squid's " + helper + " is missing");
        const PeerLogin login = test::HttpProxyPeerLogin();
        crypt_data data{};
        // The "$1$" prefix selects MD5-crypt. The result points into `data`, so both must stay
        // alive until the password file is written.
        const char* hash = ::crypt_r(login.Password.c_str(), "$1$upcheck$", &data);
        if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_r cannot make an MD5-crypt hash");
        WriteFile(dir + "/passwd", login.User + ":" + hash + "\n");
        std::ostringstream conf;
        conf << "http_port 127.0.0.1:" << port << "\n";
        if (RunningAsRoot()) {
            // Squid refuses to work as root; its account must write the log
            // and read the password file in the folder.
            const passwd* pw = ::getpwnam("proxy");
            if (pw == nullptr) pw = ::getpwnam("nobody");
            // Only the folder changes owner. The password file still belongs to root, which is why
            // it is made readable for everyone below.
            if (pw == nullptr || ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot hand squid's folder to an unprivileged account");
            conf << "cache_effective_user " << pw->pw_name << "\n";
            ::chmod((dir + "/passwd").c_str(), 0644);
        }
        // Squid takes the first http_access line that matches: a local client with a valid login
        // is allowed, and everyone else falls to the final deny.
        conf << "pid_filename " << dir << "/squid.pid\ncache_log " << dir << "/cache.log\n"
             << "access_log none\ncache_store_log none\ncache deny all\ncache_mem 8 MB\n"
             << "coredump_dir " << dir << "\nnetdb_filename none\npinger_enable off\n"
             << "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
             << "auth_param basic program " << helper << " " << dir << "/passwd\n"
             << "auth_param basic children 2 startup=1\nauth_param basic realm upcheck\n"
             << "auth_param basic credentialsttl 1 second\n"
             << "acl authed proxy_auth REQUIRED\nhttp_access allow localhost authed\nhttp_access deny all\n";
        WriteFile(dir + "/squid.conf", conf.str());
        return std::vector<std::string>{exe, "-N", "-n", service, "-f", dir + "/squid.conf"};
    }, "cache.log");
    peer->SetStopBound(std::chrono::milliseconds(200));
    // Squid names its shared-memory segments after the service name; a
    // squid killed before its own cleanup leaves them behind.
    peer->SetAfterStop([service] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
            // The trailing dash keeps a name from matching a longer one: "...p1808-" does not
            // match segments of "...p18080".
            if (entry.path().filename().string().rfind(service + "-", 0) == 0) fs::remove(entry.path(), ec);
        }
    });
    return peer;
}

std::unique_ptr<PeerProcess> StartDanteOn(std::uint16_t port) {
    return Launch("danted", "danted", port, [port](const std::string& exe, const std::string& dir) {
        std::ostringstream conf;
        conf << "logoutput: " << dir << "/danted.log\n"
             << "internal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
             << "clientmethod: none\nsocksmethod: none\n";
        if (RunningAsRoot()) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
        // Dante checks twice: the client rule admits the TCP connection, the socks rule the
        // request sent over it. Only connect is passed, so bind and UDP requests match no rule and
        // are blocked.
        conf << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
             << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
        WriteFile(dir + "/danted.conf", conf.str());
        return std::vector<std::string>{exe, "-f", dir + "/danted.conf", "-p", dir + "/danted.pid", "-N", "1"};
    }, "danted.log");
}

std::unique_ptr<PeerProcess> StartMicrosocksLoginOn(std::uint16_t port) {
    // Microsocks takes all its settings from the command line, so no file is written and the
    // folder argument goes unused. With no log name given, its captured output is the log.
    return Launch("microsocks", "microsocks", port, [port](const std::string& exe, const std::string&) {
        const PeerLogin login = test::SocksPeerLogin();
        return std::vector<std::string>{exe, "-i", "127.0.0.1", "-p", std::to_string(port),
                                        "-u", login.User, "-P", login.Password};
    });
}

}  // namespace upcheck::bench
