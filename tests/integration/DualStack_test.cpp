// The command on names with several addresses, from the tests' hosts file
// (tests/lookups/hosts, through libnss-wrapper: no lookup leaves the
// machine): dual.upcheck.test is 127.0.0.2, ::1 and 127.0.0.1 in this order,
// silent.upcheck.test 127.0.0.2 and 127.0.0.3, ipv6-only.upcheck.test ::1.
// The origin answers on 127.0.0.1 and on ::1 at one port; 127.0.0.2 and
// 127.0.0.3 at that port are listeners whose accept queue is full, so
// that they keep silent. Each row checks the result, the report's address
// line (text) and `addresses` (JSON), and --diagnose's IPv6 fact.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommandRun.h"
#include "common/TestFiles.h"
#include "common/TestSocket.h"

namespace upcheck {
namespace {

using namespace upcheck::test;
using nlohmann::json;
namespace fs = std::filesystem;

// An origin on 127.0.0.1 and [::1] at the same port: every connection gets
// a 204 once its request head has come, then the close.
class TDualOrigin {
public:
    // The IPv4 listener takes whatever port the kernel gives it, and the IPv6 one must then get
    // the same number. When that number is already in use on ::1, both are dropped and a new one
    // is drawn, up to 20 times. After the last failure the object exists without a thread, so a
    // test has to check Ready() before it uses Port().
    TDualOrigin() {
        for (int attempt = 0; attempt < 20 && !Ready(); ++attempt) {
            // Frees the IPv4 listener of a half-successful attempt; on the first pass both
            // descriptors are -1 and nothing happens.
            Close();
            v4_ = Listen(false, 0);
            // Needs the IPv4 call first, since that call is what sets port_.
            if (v4_ >= 0) v6_ = Listen(true, port_);
        }
        if (Ready()) worker_ = std::thread([this] { Serve(); });
    }
    ~TDualOrigin() {
        // The order matters: the flag ends the loop, the join waits for it, and only then are the
        // listeners closed. Closed earlier, their descriptor numbers could be reused while the
        // worker still polls them.
        stop_ = true;
        if (worker_.joinable()) worker_.join();
        Close();
    }
    bool Ready() const { return v4_ >= 0 && v6_ >= 0; }
    std::uint16_t Port() const { return port_; }
    int Served() const { return served_; }

private:
    // Returns a listening descriptor, or -1 with nothing left open. Port 0 asks the kernel for a
    // free port.
    int Listen(bool v6, std::uint16_t port) {
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            length = sizeof *a;
        }
        // getsockname writes the bound address back into storage, which turns a requested port 0
        // into the real number.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            ::close(fd);
            return -1;
        }
        if (!v6) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        return fd;
    }
    void Close() {
        if (v4_ >= 0) ::close(v4_);
        if (v6_ >= 0) ::close(v6_);
        v4_ = v6_ = -1;
    }
    // Runs on the worker thread and serves one connection at a time, so a slow client delays those
    // behind it.
    void Serve() {
        while (!stop_) {
            pollfd entries[2] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
            // The 50 ms limit is what lets the loop notice stop_ when nobody connects; a time-out
            // and a poll error both just go round again.
            if (::poll(entries, 2, 50) <= 0) continue;
            for (const pollfd& entry : entries) {
                if ((entry.revents & POLLIN) == 0) continue;
                const int client = ::accept(entry.fd, nullptr, nullptr);
                if (client < 0) continue;
                std::string head;
                char buffer[1024];
                pollfd wait{client, POLLIN, 0};
                // The search covers everything received so far, so an end mark split over two
                // reads (CR LF, then CR LF) is still found. A client that closes early, or sends
                // nothing for 2 s, leaves the loop and is sent the reply all the same.
                while (head.find("\r\n\r\n") == std::string::npos && ::poll(&wait, 1, 2000) > 0) {
                    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                    if (got <= 0) break;
                    head.append(buffer, static_cast<std::size_t>(got));
                }
                // Sent after the head has been read, because closing a socket with unread input
                // can reset the connection and lose the reply. MSG_NOSIGNAL keeps a client that
                // has already gone from ending the test process with SIGPIPE.
                const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(client);
                ++served_;
            }
        }
    }
    // -1 means no socket; Ready() and Close() both rely on it.
    int v4_ = -1, v6_ = -1;
    std::uint16_t port_ = 0;
    // Set by the thread that destroys the object and read by the worker, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread worker_;
};

struct TSilent {
    sock::Socket Listener = sock::kNoSocket;
    sock::Socket Filler = sock::kNoSocket;
    // Assigned in the body, when both members already have their defaults. In an initialiser list,
    // Filler's own default would run after the call, as Filler is declared second, and would
    // overwrite a descriptor stored there.
    TSilent(const std::string& address, std::uint16_t port) { Listener = sock::ListenSilent(address, port, Filler); }
    ~TSilent() {
        if (Filler != sock::kNoSocket) sock::Close(Filler);
        if (Listener != sock::kNoSocket) sock::Close(Listener);
    }
};

class TFolder {
public:
    TFolder() {
        std::random_device random;
        // Two random numbers in the name keep test processes running at the same time out of each
        // other's folders.
        Root = fs::temp_directory_path() / ("upcheck-dual-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(Root / "app");
        fs::create_directories(Root / "home");
        WriteTestFile(Root / "user.ini", "[NetWork]\nProxyEnable=0\n");
    }
    ~TFolder() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // One server; TIMEOUT 800: 800 ms for the connect phase.
    void Server(const std::string& address, std::uint16_t port) {
        // The address goes into the XML unescaped, so it must hold no markup characters. A later
        // call replaces the file, so the folder describes one server at a time.
        WriteTestFile(Root / "app" / "MainCommunication.ncc",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>u</NAME><TIMEOUT>800"
                      "</TIMEOUT><SERVERS><S><SERVERIP>" +
                          address + "</SERVERIP><PORT>" + std::to_string(port) +
                          "</PORT></S></SERVERS></C></COMMUNICATIONS></ROOT>");
    }
    CommandRun Run(std::vector<std::string> more, const std::string& lang = "C.UTF-8") const {
        std::vector<std::string> args = {"--app-dir", (Root / "app").string(), "--user-config", (Root / "user.ini").string()};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<std::string> env = {"HOME=" + (Root / "home").string(), "PATH=/usr/bin:/bin", "LANG=" + lang};
        // Sanitizer settings are passed on by name, and only when set: getenv gives null
        // otherwise, which cannot be appended to a string.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        }
        return RunCommand(UPCHECK_CLI_PATH, args, env, false, std::chrono::seconds(60));
    }
    fs::path Root;
};

json Parse(const CommandRun& run) {
    try {
        return json::parse(run.Out);
    } catch (const std::exception& e) {
        // ADD_FAILURE marks the test as failed without leaving it, so the caller gets an empty
        // object instead of an exception.
        ADD_FAILURE() << "not one JSON object: " << e.what() << "\n" << run.Out << run.Err;
        return json::object();
    }
}

// The line of the text report that starts with `label`; empty when none.
std::string Line(const std::string& text, const std::string& label) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // rfind from position 0 matches at the start of the line alone, so a label in the middle
        // of another line does not count.
        if (line.rfind(label, 0) == 0) return line;
        // A last line without a newline is still compared before the loop ends. In "a\nIPv6: x",
        // the second pass starts at 2, finds no newline and takes "IPv6: x".
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::string();
}

// "127.0.0.2=overtaken 127.0.0.1=answered ::1=not_tried_ipv6" for the probe's server name.
std::string Outcomes(const json& probe) {
    // Keeps the order of the report's list, so a comparison also checks the order of the
    // addresses. One address ::1 that answered, with family ipv6, gives "::1=answered used=ipv6".
    std::string text;
    for (const json& name : probe["addresses"]) {
        if (name["of"] != "server") continue;
        for (const json& address : name["list"]) {
            if (!text.empty()) text += ' ';
            text += address["address"].get<std::string>() + "=" + address["outcome"].get<std::string>();
        }
        // A null family_used becomes "none", as get<std::string>() would throw on null.
        text += " used=" + (name["family_used"].is_null() ? std::string("none") : name["family_used"].get<std::string>());
    }
    return text;
}

TEST(DualStack, EachNameIsTriedAsTheSuiteConnectsAndEveryAddressIsReported) {
    TDualOrigin origin;
    ASSERT_TRUE(origin.Ready()) << "no port free on both 127.0.0.1 and ::1";
    const std::uint16_t port = origin.Port();
    const TSilent silent2("127.0.0.2", port), silent3("127.0.0.3", port);
    // Without a listener there the connection would be refused at once, and the rows that expect
    // silence would test something else.
    ASSERT_NE(silent2.Listener, sock::kNoSocket) << "a full accept queue on 127.0.0.2 does not keep silent";
    ASSERT_NE(silent3.Listener, sock::kNoSocket);
    // The port differs from run to run, so the expected texts are built with it.
    const std::string p = std::to_string(port);

    struct TRow {
        const char* Name;
        std::string Server;
        int Exit;
        std::string Cause;
        std::string Outcomes;  // of the final probe's server name
        std::string TextLine;  // the text report's addresses line ("" for none)
        std::string Ipv6Line;  // --diagnose's IPv6 line ("" for none)
    } rows[] = {
        {"silent first address, then a live one, and IPv6", "dual.upcheck.test", 0, "ok",
         "127.0.0.2=overtaken 127.0.0.1=answered ::1=not_tried_ipv6 used=ipv4",
         "addresses:     server dual.upcheck.test: 127.0.0.2 no answer before another address answered, 127.0.0.1 "
         "answered, ::1 not tried (IPv6, not used while IPv4 addresses exist); IPv4 used",
         "IPv6:          The server answers over IPv6, directly ([::1]:" + p +
             ", HTTP 204); the suite connects over IPv4, so this does not change the result."},
        {"IPv6 addresses alone", "ipv6-only.upcheck.test", 0, "ok", "::1=answered used=ipv6",
         "addresses:     server ipv6-only.upcheck.test: ::1 answered; IPv6 used",
         "IPv6:          The server answers over IPv6, directly ([::1]:" + p +
             ", HTTP 204); the suite connects over IPv4, so this does not change the result."},
        {"an IPv6 literal", "[::1]", 0, "ok", "::1=answered used=ipv6", "",
         "IPv6:          The server answers over IPv6, directly ([::1]:" + p +
             ", HTTP 204); the suite connects over IPv4, so this does not change the result."},
        {"every address silent: the connect time-out", "silent.upcheck.test", 1, "connect_timeout",
         "127.0.0.2=silent 127.0.0.3=silent used=ipv4",
         "addresses:     server silent.upcheck.test: 127.0.0.2 silent, 127.0.0.3 silent; IPv4 used", ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TFolder folder;
        folder.Server(row.Server, port);
        // Hides the json type alias for the rest of the loop body, which is why the parsed report
        // below is declared with auto.
        const CommandRun json = folder.Run({"--json"});
        EXPECT_EQ(json.Exit, row.Exit) << json.Out << json.Err;
        const auto report = Parse(json);
        EXPECT_EQ(report["final"]["cause"], row.Cause) << json.Out;
        EXPECT_EQ(Outcomes(report["final"]), row.Outcomes) << json.Out;
        // The report is const, and operator[] on a const object needs an existing key, so the JSON
        // has to carry "ipv6" with the value null.
        EXPECT_TRUE(report["ipv6"].is_null()) << "the IPv6 fact is --diagnose's alone";

        const CommandRun text = folder.Run({"--diagnose"});
        EXPECT_EQ(text.Exit, row.Exit) << text.Out << text.Err;  // the IPv6 fact changes no exit code
        // Line() gives an empty string when the label is missing, so a row with "" demands that
        // the line is absent. The whole line is compared, wording included.
        EXPECT_EQ(Line(text.Out, "addresses:"), row.TextLine) << text.Out;
        EXPECT_EQ(Line(text.Out, "IPv6:"), row.Ipv6Line) << text.Out;
    }

    // The Chinese labels line up with the others, and --diagnose's JSON has the fact.
    TFolder folder;
    folder.Server("dual.upcheck.test", port);
    const CommandRun chinese = folder.Run({}, "zh_CN.UTF-8");
    // Checks a part of the line only. If the label is missing, Line() returns an empty string, the
    // search finds nothing and the check fails.
    EXPECT_NE(Line(chinese.Out, "地址：").find("服务器 dual.upcheck.test: 127.0.0.2 另一地址先应答时尚无应答"),
              std::string::npos)
        << chinese.Out;
    const auto diagnosed = Parse(folder.Run({"--diagnose", "--json"}));
    EXPECT_EQ(diagnosed["ipv6"]["answers"], true) << diagnosed.dump();
    EXPECT_EQ(diagnosed["ipv6"]["remote"], "[::1]:" + p);
    // The reverse of the main probe on the same name: here ::1 is listed first and tried, and both
    // IPv4 addresses are left out, while the main probe skips ::1.
    EXPECT_EQ(Outcomes(diagnosed["ipv6"]), "::1=answered 127.0.0.2=not_tried_ipv4 127.0.0.1=not_tried_ipv4 used=ipv6");
    EXPECT_EQ(diagnosed["reachable"], true);
}

}  // namespace
}  // namespace upcheck
