// The real peers as the Windows tests see them under Wine (see Peers.h): the
// peers are Linux programs, started on the Linux side by the ctest fixture
// tests/win32/peers-fixture, which writes where each one listens into the
// file that the environment variable UPCHECK_PEERS_FILE names. This side
// reads that file; the fixture owns the peer processes and stops them after
// the tests.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/Peers.h"
#include "common/TestSocket.h"

namespace upcheck::test {

namespace {

struct TFixturePeer {
    std::uint16_t Port = 0;
    int Pid = 0;
    std::string Dir;
};

// What the fixture's file says, read once.
struct TFixtureFile {
    std::string Problem;  // set when the file cannot be had at all
    std::map<std::string, TFixturePeer> Peers;
    std::map<std::string, std::string> Errors;
    std::uint16_t StoppedPort = 0;

    std::string Why(const std::string& name) const {
        if (!Problem.empty()) return Problem;
        const auto error = Errors.find(name);
        if (error != Errors.end()) return "peer " + name + " did not start on the Linux side: " + error->second;
        return "peer " + name + " is not in the peers fixture's file";
    }
};

std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

TFixtureFile ReadFixtureFile() {
    TFixtureFile file;
    const char* path = std::getenv("UPCHECK_PEERS_FILE");
    if (path == nullptr || *path == '\0') {
        file.Problem = "UPCHECK_PEERS_FILE is not set: the tests that need real peers run under the peers "
                       "fixture of ctest (tests/win32/peers-fixture)";
        return file;
    }
    std::ifstream in(path);
    if (!in) {
        file.Problem = std::string("the peers fixture's file ") + path + " cannot be read (did the fixture run?)";
        return file;
    }
    bool ready = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, name;
        fields >> tag;
        if (tag == "peer") {
            TFixturePeer peer;
            int port = 0;
            fields >> name >> port >> peer.Pid;
            std::getline(fields >> std::ws, peer.Dir);
            peer.Port = static_cast<std::uint16_t>(port);
            // Under Wine, drive Z: is the root of the Linux file system.
            if (!peer.Dir.empty()) peer.Dir = "Z:" + peer.Dir;
            if (port > 0 && port < 65536) file.Peers[name] = peer;
        } else if (tag == "error") {
            fields >> name;
            std::string why;
            std::getline(fields >> std::ws, why);
            file.Errors[name] = Unescape(why);
        } else if (tag == "stopped") {
            int port = 0;
            fields >> port;
            if (port > 0 && port < 65536) file.StoppedPort = static_cast<std::uint16_t>(port);
        } else if (tag == "ready") {
            ready = true;
        }
    }
    if (!ready) file.Problem = std::string("the peers fixture's file ") + path + " is incomplete";
    return file;
}

const TFixtureFile& FixtureFile() {
    static const TFixtureFile file = ReadFixtureFile();
    return file;
}

}  // namespace

PeerProcess::PeerProcess(std::string name, std::string dir, std::string logPath, int pid, std::uint16_t port)
    : name_(std::move(name)), dir_(std::move(dir)), logPath_(std::move(logPath)), pid_(pid), port_(port) {}

// The process belongs to the fixture, which stops it; nothing to do here.
PeerProcess::~PeerProcess() = default;

// True while this side holds the peer and its port accepts connections.
bool PeerProcess::Running() {
    if (reaped_) return false;
    const sock::Socket s = sock::Connect("127.0.0.1", port_);
    if (s == sock::kNoSocket) return false;
    sock::Close(s);
    return true;
}

// Lets go of the peer; the fixture stops the process after the tests.
void PeerProcess::Stop() {
    if (reaped_) return;
    reaped_ = true;
    if (afterStop_) afterStop_();
}

// The peer writes its log on the Linux side, into its folder (Dir()).
std::string PeerProcess::LogTail(std::size_t maxBytes) const {
    if (logPath_.empty()) return {};
    std::ifstream in(logPath_, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > maxBytes ? all.substr(all.size() - maxBytes) : all;
}

PeerProcess& PeerSet::Get(PeerKind kind) {
    Slot& slot = slots_[static_cast<std::size_t>(kind)];
    if (slot.peer) return *slot.peer;
    const std::string name = PeerKindName(kind);
    const TFixtureFile& file = FixtureFile();
    const auto found = file.Peers.find(name);
    if (!file.Problem.empty() || found == file.Peers.end()) throw std::runtime_error(file.Why(name));
    const TFixturePeer& peer = found->second;
    // The harness writes each peer's output next to its configuration.
    slot.peer = std::make_unique<PeerProcess>(name, peer.Dir, peer.Dir.empty() ? "" : peer.Dir + "/output.log",
                                              peer.Pid, peer.Port);
    return *slot.peer;
}

void PeerSet::StopAll() {
    for (Slot& slot : slots_) slot.peer.reset();
}

std::uint16_t StoppedPeerPort() {
    const TFixtureFile& file = FixtureFile();
    if (!file.Problem.empty() || file.StoppedPort == 0) throw std::runtime_error(file.Why("stopped"));
    return file.StoppedPort;
}

}  // namespace upcheck::test
