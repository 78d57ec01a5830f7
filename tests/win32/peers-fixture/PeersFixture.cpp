// The real peers of the Windows suites. The peers (nginx, microsocks, dante,
// tinyproxy, squid) are Linux programs, so under Wine they are run on the
// Linux side: this Linux program, the ctest fixture of the Windows
// integration tests, starts them through the Linux harness (common/Peers.h)
// and writes where they listen into a file that the Windows tests read
// (common/Peers_win32.cpp, through UPCHECK_PEERS_FILE).
//
//   peers-fixture start <file>   starts a keeper process that owns the peers
//                                and returns once <file> is written
//   peers-fixture stop <file>    stops the keeper (which stops its peers) by
//                                the process id in <file>, and removes it
//
// The keeper ends by itself after kKeeperLifetime, should the stop never
// come, so no peer outlives a broken test run by long. The file's lines:
//
//   keeper <pid>
//   peer <kind> <port> <pid> <folder>
//   error <kind> <why it did not start, newlines as \n>
//   stopped <port>         (a port where a peer listened and was stopped)
//   error stopped <why>
//   ready
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Peers.h"

using namespace upcheck::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kKeeperLifetime = std::chrono::minutes(45);
// Starting every peer takes a few seconds (squid the longest); a peer that
// does not come up gives up after its own bound of about 25 s.
constexpr auto kStartBound = std::chrono::seconds(240);
constexpr auto kStopBound = std::chrono::seconds(20);

std::string OneLine(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

// Writes `text` to `path` through a temporary file, so a reader never sees
// half of it.
bool WriteAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.good()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The keeper: starts the peers, publishes them, waits for SIGTERM (or its
// lifetime), stops them. Runs in a session of its own, its standard output
// and error going to <file>.log.
[[noreturn]] void Keep(const std::string& file, int readyPipe) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, sig);
    // Blocked here and taken with sigtimedwait below; the harness starts the
    // peers with an empty mask of their own.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    std::ostringstream text;
    text << "keeper " << ::getpid() << "\n";
    PeerSet peers;
    for (int i = 0; i < kPeerKindCount; ++i) {
        const auto kind = static_cast<PeerKind>(i);
        try {
            PeerProcess& peer = peers.Get(kind);
            text << "peer " << PeerKindName(kind) << " " << peer.Port() << " " << peer.Pid() << " " << peer.Dir()
                 << "\n";
        } catch (const std::exception& e) {
            text << "error " << PeerKindName(kind) << " " << OneLine(e.what()) << "\n";
            std::fprintf(stderr, "%s: %s\n", PeerKindName(kind), e.what());
        }
    }
    try {
        text << "stopped " << StoppedPeerPort() << "\n";
    } catch (const std::exception& e) {
        text << "error stopped " << OneLine(e.what()) << "\n";
    }
    text << "ready\n";
    const bool written = WriteAtomically(file, text.str());
    const char verdict = written ? 'R' : 'F';
    (void)!::write(readyPipe, &verdict, 1);
    ::close(readyPipe);

    if (written) {
        const auto end = Clock::now() + kKeeperLifetime;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()).count();
            if (left <= 0) {
                std::fprintf(stderr, "keeper: lifetime over, stopping the peers\n");
                break;
            }
            timespec wait{static_cast<time_t>(left), 0};
            const int sig = ::sigtimedwait(&stopSignals, nullptr, &wait);
            if (sig > 0) break;
            if (sig < 0 && errno != EINTR && errno != EAGAIN) break;
        }
    }
    peers.StopAll();
    std::remove(file.c_str());
    std::_Exit(0);
}

int Stop(const std::string& file);

int Start(const std::string& file) {
    // A keeper left by a run that never got to its stop goes first.
    Stop(file);
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        // Leaves ctest's session and process group, and lets go of its
        // output pipes, which ctest reads to their end before it goes on.
        ::setsid();
        const pid_t keeper = ::fork();
        if (keeper != 0) std::_Exit(keeper < 0 ? 1 : 0);
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_RDONLY);
        const int log = ::open((file + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null >= 0) ::dup2(null, 0);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != fds[1]) ::close(fd);
        Keep(file, fds[1]);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);

    // The keeper says 'R' once the file is there; a keeper that dies first
    // closes the pipe without a word.
    const auto end = Clock::now() + kStartBound;
    char verdict = 0;
    while (Clock::now() < end) {
        const ssize_t n = ::read(fds[0], &verdict, 1);
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fds[0]);
    std::ifstream in(file);
    std::string line;
    int errors = 0;
    while (std::getline(in, line)) {
        std::printf("%s\n", line.c_str());
        if (line.rfind("error ", 0) == 0) ++errors;
    }
    if (verdict != 'R') {
        std::fprintf(stderr, "peers-fixture: the keeper did not publish %s; its log:\n", file.c_str());
        std::ifstream log(file + ".log");
        std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        return 1;
    }
    // Peers that did not start fail the tests that need them (with the
    // reason from the file), as they do in the Linux suite.
    if (errors > 0) std::printf("peers-fixture: %d peer(s) did not start\n", errors);
    return 0;
}

// True while `pid` has not ended. An ended keeper that nobody has reaped yet
// (a zombie) counts as ended.
bool Alive(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
}

// True when `pid` is still the keeper (not a process that got its id
// later): its command line is this program's "start <file>".
bool IsKeeper(pid_t pid, const std::string& file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string tail = std::string("\0start\0", 7) + file + '\0';
    return commandLine.size() >= tail.size() &&
           commandLine.compare(commandLine.size() - tail.size(), tail.size(), tail) == 0 &&
           commandLine.find("peers-fixture") != std::string::npos;
}

int Stop(const std::string& file) {
    std::ifstream in(file);
    if (!in) return 0;  // nothing started
    pid_t keeper = 0;
    std::vector<pid_t> peerPids;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "keeper") {
            fields >> keeper;
        } else if (tag == "peer") {
            std::string kind;
            int port = 0;
            pid_t pid = 0;
            fields >> kind >> port >> pid;
            if (pid > 0) peerPids.push_back(pid);
        }
    }
    in.close();
    if (keeper <= 0 || !Alive(keeper) || !IsKeeper(keeper, file)) {
        std::printf("peers-fixture: keeper %d is not running any more\n", keeper);
    } else {
        ::kill(keeper, SIGTERM);
        const auto end = Clock::now() + kStopBound;
        while (Alive(keeper) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!Alive(keeper)) {
            std::printf("peers-fixture: keeper %d stopped its peers\n", keeper);
        } else {
            // The keeper hangs: end it and its peers' process groups.
            std::fprintf(stderr, "peers-fixture: keeper %d did not stop; killing it and its peers\n", keeper);
            ::kill(keeper, SIGKILL);
            for (pid_t pid : peerPids) ::kill(-pid, SIGKILL);
        }
    }
    std::remove(file.c_str());
    std::printf("peers-fixture: done\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
        std::fprintf(stderr, "usage: %s start|stop <file>\n", argv[0]);
        return 2;
    }
    const std::string file = argv[2];
    if (std::strcmp(argv[1], "start") == 0) return Start(file);
    return Stop(file);
}
