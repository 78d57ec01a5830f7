// The settings files as the real library and the command read them.
//
// One reading per test: while another thread keeps renaming one of two
// valid user configurations over the file, every test must use the settings
// of one file, whole: its report's proxy equals one file's settings, and the
// proxy that needs no login never receives the other file's credentials.
//
// Only "no such file" means the defaults: a user configuration or an
// upcheck.ini that is there but cannot be read (no read permission, a folder
// in its place, larger than a profile file) fails the test before its first
// probe, and the report's error names the file and the system's reason. The
// unreadable cases run as the account "nobody" when the tests run as root
// (root reads a file of mode 000).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostFolder.h"
#include "common/CommandRun.h"
#include "common/TestFiles.h"
#include "platform/f_ProfileFile.h"
#include "protocol/f_HttpCodec.h"
#include "upcheck/upcheck.h"

using namespace upcheck;
using namespace upcheck::host_test;
using namespace upcheck::test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Tests through the library while the file is replaced: 20,000 in the
// release build (some seconds), fewer where AddressSanitizer slows every
// allocation down.
constexpr int kLibraryTests = kSanitized ? 5000 : 20000;
// Runs of the command (one process, --repeat) while the file is replaced.
constexpr int kCommandRuns = kSanitized ? 2000 : 5000;

// One user configuration: an HTTP proxy on 127.0.0.1, with or without a
// login; the user name is set either way, the password stored enciphered.
struct TUserSettings {
    std::string Port;
    bool Login = false;
    std::string User;
    std::string Password;

    std::string Text() const {
        return "[NetWork]\nProxyEnable=1\nProxyMode=0\nProxyServer=127.0.0.1\nProxyPort=" + Port +
               "\nProxyAuthor=" + (Login ? "1" : "0") + "\nProxyUser=" + User + "\nProxyPassword=(*)" +
               cipher_testing::Encipher(Password, kKeys, 23) + "\n";
    }
    // The report's "proxy" as these settings give it.
    bool ShownBy(const nlohmann::json& proxy) const {
        return proxy.value("enabled", false) && proxy.value("type", "") == "http" &&
               proxy.value("host", "") == "127.0.0.1" && proxy.value("port", "") == Port &&
               proxy["login"] == nlohmann::json(Login) && proxy.value("user", "") == User;
    }
    std::string Credentials() const {
        const TSecretText encoded = Base64Encode(User + ":" + Password);
        return "Proxy-Authorization: Basic " + std::string(encoded.data(), encoded.size()) + "\r\n";
    }
};

// An HTTP proxy on 127.0.0.1 that answers every request itself, at once
// (200, no body), and keeps each request's head. One thread serves one
// connection at a time (the tests make one request at a time); every wait
// is bounded, and the destructor stops it.
class TRecordingProxy {
public:
    TRecordingProxy() {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FListener, 64) != 0 ||
            ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no listening socket for the recording proxy");
        }
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~TRecordingProxy() {
        FStop.store(true);
        FThread.join();
        ::close(FListener);
    }
    TRecordingProxy(const TRecordingProxy&) = delete;
    TRecordingProxy& operator=(const TRecordingProxy&) = delete;

    std::string PortText() const { return std::to_string(FPort); }
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> guard(FLock);
        return FRequests;
    }

private:
    void Serve() {
        static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        while (!FStop.load()) {
            pollfd listening{FListener, POLLIN, 0};
            if (::poll(&listening, 1, 20) <= 0) continue;
            const int connection = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string head;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !FStop.load() &&
                   std::chrono::steady_clock::now() < end) {
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, 20) <= 0) continue;
                char buffer[4096];
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> guard(FLock);
                FRequests.push_back(head);
            }
            (void)::send(connection, kReply.data(), kReply.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    int FListener = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;
    std::vector<std::string> FRequests;
    std::thread FThread;
};

// Renames one of two files over `target` in turn, every `period`, until it
// is destroyed: each rename puts a fresh hard link of the source in place, so
// that a reader always finds one whole file or the other.
class TFileSwapper {
public:
    TFileSwapper(fs::path first, fs::path second, fs::path target, std::chrono::microseconds period)
        : FThread([=, this] {
              const fs::path staged = target.parent_path() / ".swap-staged";
              for (std::uint64_t i = 0; !FStop.load(std::memory_order_relaxed); ++i) {
                  const fs::path& source = i % 2 == 0 ? second : first;
                  ::unlink(staged.c_str());
                  if (::link(source.c_str(), staged.c_str()) != 0 || ::rename(staged.c_str(), target.c_str()) != 0) {
                      FFailed.store(true);
                      return;
                  }
                  FRenames.fetch_add(1, std::memory_order_relaxed);
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~TFileSwapper() { Stop(); }
    TFileSwapper(const TFileSwapper&) = delete;
    TFileSwapper& operator=(const TFileSwapper&) = delete;

    void Stop() {
        FStop.store(true);
        if (FThread.joinable()) FThread.join();
    }
    long Renames() const { return static_cast<long>(FRenames.load()); }
    bool Failed() const { return FFailed.load(); }

private:
    std::atomic<bool> FStop{false}, FFailed{false};
    std::atomic<std::uint64_t> FRenames{0};
    std::thread FThread;
};

// What the tests under a swapping file found.
struct TSwapCount {
    int Tests = 0;
    int First = 0, Second = 0;  // reports whose proxy is that file's
    int Mixed = 0;              // reports whose proxy is neither file's
    int Unreachable = 0;
    std::string MixedExample;

    void Add(const nlohmann::json& report, const TUserSettings& first, const TUserSettings& second) {
        ++Tests;
        const nlohmann::json& proxy = report["proxy"];
        if (first.ShownBy(proxy)) {
            ++First;
        } else if (second.ShownBy(proxy)) {
            ++Second;
        } else {
            if (Mixed++ == 0) MixedExample = proxy.dump();
        }
        if (!report.value("reachable", false)) ++Unreachable;
    }
};

// The requests that reached the proxy without a login and the one with a
// login: credentials at the first, or anything but the second's own at the
// second, are the other file's.
struct TRequestCount {
    int Plain = 0, PlainWithCredentials = 0;
    int Login = 0, LoginWithOtherCredentials = 0;

    TRequestCount(const TRecordingProxy& plain, const TRecordingProxy& login, const TUserSettings& loginSettings) {
        for (const std::string& request : plain.Requests()) {
            ++Plain;
            if (request.find("Proxy-Authorization:") != std::string::npos) ++PlainWithCredentials;
        }
        for (const std::string& request : login.Requests()) {
            ++Login;
            if (request.find(loginSettings.Credentials()) == std::string::npos) ++LoginWithOtherCredentials;
        }
    }
};

// The two proxies (each answers at once), the two files and the folder.
struct TSwapSetup {
    TRecordingProxy Plain;
    TRecordingProxy Login;
    THostFolder Folder;
    TUserSettings First{Plain.PortText(), false, "anna-without-login", "password-of-anna"};
    TUserSettings Second{Login.PortText(), true, "bert-with-login", "password-of-bert"};

    TSwapSetup() {
        // The server is never connected to: each proxy answers itself.
        Folder.WriteConfig(CommunicationXml({{"127.0.0.1", "9"}}, 3000));
        test::WriteTestFile(Folder.Root / "first.ini", First.Text());
        test::WriteTestFile(Folder.Root / "second.ini", Second.Text());
        test::WriteTestFile(Folder.UserConfig(), First.Text());
    }
    TFileSwapper Swap() const {
        return TFileSwapper(Folder.Root / "first.ini", Folder.Root / "second.ini", Folder.UserConfig(),
                            std::chrono::microseconds(500));
    }
};

void ExpectOneFilePerTest(const TSwapCount& count, const TRequestCount& requests, long renames, int expected) {
    std::cout << "tests: " << count.Tests << ", first file: " << count.First << ", second file: " << count.Second
              << ", mixed records: " << count.Mixed << " of " << count.Tests
              << ", requests with credentials at the no-login proxy: " << requests.PlainWithCredentials << " of "
              << requests.Plain << ", requests without the second file's own credentials at the login proxy: "
              << requests.LoginWithOtherCredentials << " of " << requests.Login << ", renames: " << renames
              << std::endl;
    EXPECT_EQ(count.Tests, expected);
    EXPECT_EQ(count.Mixed, 0) << "first mixed record: " << count.MixedExample;
    EXPECT_EQ(requests.PlainWithCredentials, 0);
    EXPECT_EQ(requests.LoginWithOtherCredentials, 0);
    EXPECT_EQ(count.Unreachable, 0);
    EXPECT_EQ(requests.Plain + requests.Login, expected) << "one request per test";
    // Both files were in place many times while the tests ran.
    EXPECT_GT(count.First, expected / 20);
    EXPECT_GT(count.Second, expected / 20);
    EXPECT_GT(renames, 100);
}

}  // namespace

TEST(HostSettings, EachTestOfTheLibraryReadsOneWholeUserConfigurationWhileItIsReplaced) {
    TSwapSetup setup;
    setup.Folder.Export();
    TLoadedLibrary library(UPCHECK_LIBRARY_PATH);
    ASSERT_TRUE(library.Loaded()) << ::dlerror();

    TSwapCount count;
    long renames = 0;
    {
        TFileSwapper swapper = setup.Swap();
        std::vector<char> buffer(64 * 1024);
        for (int i = 0; i < kLibraryTests; ++i) {
            std::size_t required = 0;
            int status = -1;
            library.Report(buffer.data(), buffer.size(), &required, &status);
            ASSERT_EQ(status, UPCHECK_REPORT_OK);
            count.Add(nlohmann::json::parse(buffer.data()), setup.First, setup.Second);
        }
        swapper.Stop();
        ASSERT_FALSE(swapper.Failed());
        renames = swapper.Renames();
    }
    ExpectOneFilePerTest(count, TRequestCount(setup.Plain, setup.Login, setup.Second), renames, kLibraryTests);
}

TEST(HostSettings, EachRunOfTheCommandReadsOneWholeUserConfigurationWhileItIsReplaced) {
    TSwapSetup setup;
    TSwapCount count;
    long renames = 0;
    {
        TFileSwapper swapper = setup.Swap();
        const CommandRun run = RunCommand(
            UPCHECK_CLI_PATH,
            {"--app-dir", setup.Folder.App().string(), "--user-config", setup.Folder.UserConfig().string(), "--repeat",
             std::to_string(kCommandRuns), "--interval", "0", "--json", "--quiet"},
            {"LANG=C.UTF-8", "PATH=/usr/bin:/bin"}, false, std::chrono::seconds(240));
        swapper.Stop();
        ASSERT_FALSE(swapper.Failed());
        renames = swapper.Renames();
        ASSERT_EQ(run.Exit, 0) << run.Err;
        std::istringstream lines(run.Out);
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json report = nlohmann::json::parse(line);
            if (!report.contains("summary")) count.Add(report, setup.First, setup.Second);
        }
    }
    ExpectOneFilePerTest(count, TRequestCount(setup.Plain, setup.Login, setup.Second), renames, kCommandRuns);
}

namespace {

// The account the unreadable cases run as when the tests run as root.
struct TAccount {
    uid_t Uid;
    gid_t Gid;
};

// What may stand at a settings file's path.
enum class TPlaced {
    Readable,   // the file, readable
    Missing,    // nothing
    UnderAFile, // nothing: the path goes through a regular file (ENOTDIR)
    Mode000,    // the file without any permission
    Folder,     // a folder in its place
    Fifo,       // a FIFO in its place
    TooLarge,   // a file one byte larger than a profile file
};

// Puts `kind` at `path` (what was there removed), readable by every account
// where it is readable at all.
void Place(const fs::path& path, TPlaced kind, const std::string& text) {
    std::error_code ec;
    fs::remove_all(path, ec);
    switch (kind) {
        case TPlaced::Missing:
        case TPlaced::UnderAFile:
            return;
        case TPlaced::Folder:
            fs::create_directory(path);
            fs::permissions(path, fs::perms(0755));
            return;
        case TPlaced::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
            return;
        case TPlaced::TooLarge:
            test::WriteTestFile(path, text);
            fs::resize_file(path, kMaxProfileBytes + 1);  // sparse: nothing of it is written
            break;
        case TPlaced::Readable:
        case TPlaced::Mode000:
            test::WriteTestFile(path, text);
            break;
    }
    fs::permissions(path, kind == TPlaced::Mode000 ? fs::perms::none : fs::perms(0644));
}

// The sanitizers' options of the test's environment, for the programs it runs.
void PassSanitizerOptions(std::vector<std::string>& env) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
}

}  // namespace

// A settings file that is there but cannot be read fails the test before
// its first probe (false, the report's error naming the file and the
// system's reason), through the library and the command alike; only a file
// that does not exist gives the defaults. As root, the programs run as
// "nobody", for whom a file of mode 000 is unreadable as it is for its owner.
TEST(HostSettings, OnlyAMissingSettingsFileMeansTheDefaults) {
    std::optional<TAccount> account;
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "running as root, which reads a file of mode 000, without the account \"nobody\" or "
                            "setpriv (util-linux) to run the programs as another user";
        }
        account = TAccount{nobody->pw_uid, nobody->pw_gid};
    }
    TRecordingProxy origin, proxy;
    THostFolder folder;
    folder.WriteConfig(CommunicationXml({{"127.0.0.1", origin.PortText()}}, 3000));
    const fs::path cipherFile = folder.App() / "upcheck.ini";
    std::string cipherText;
    {
        std::ifstream in(cipherFile, std::ios::binary);
        cipherText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The programs, copied where every account can run them (the build tree
    // may be in a folder of root's own).
    const fs::path bin = folder.Root / "bin";
    fs::create_directory(bin);
    for (const char* program : {UPCHECK_HOST_DRIVER, UPCHECK_LIBRARY_PATH, UPCHECK_CLI_PATH}) {
        fs::copy_file(program, bin / fs::path(program).filename());
    }
    const std::string driver = (bin / fs::path(UPCHECK_HOST_DRIVER).filename()).string();
    const std::string library = (bin / fs::path(UPCHECK_LIBRARY_PATH).filename()).string();
    const std::string command = (bin / fs::path(UPCHECK_CLI_PATH).filename()).string();
    for (const fs::path& folderPath : {folder.Root, folder.App(), bin}) fs::permissions(folderPath, fs::perms(0755));
    for (const fs::path& file : {folder.App() / "MainCommunication.ncc"}) fs::permissions(file, fs::perms(0644));
    const fs::path aFile = folder.Root / "a-file";
    Place(aFile, TPlaced::Readable, "not a folder\n");

    // Direct to the origin by default; with these settings through the proxy
    // with a login, whose stored password is deciphered with upcheck.ini's keys.
    const TUserSettings withLogin{proxy.PortText(), true, "carla", "password-of-carla"};
    const struct {
        const char* Name;
        bool CipherFile;  // the case is upcheck.ini's (the user configuration is withLogin), else user.ini's
        TPlaced Kind;
        const char* Reason;  // in the report's error; nullptr: the defaults, and the test goes on
    } cases[] = {
        {"user configuration missing", false, TPlaced::Missing, nullptr},
        {"user configuration under a regular file", false, TPlaced::UnderAFile, nullptr},
        {"user configuration of mode 000", false, TPlaced::Mode000, "Permission denied"},
        {"a folder in the user configuration's place", false, TPlaced::Folder, "Is a directory"},
        {"a FIFO in the user configuration's place", false, TPlaced::Fifo, "not a regular file"},
        {"user configuration larger than 16 MiB", false, TPlaced::TooLarge, "larger than 16 MiB"},
        {"upcheck.ini missing", true, TPlaced::Missing, nullptr},
        {"upcheck.ini of mode 000", true, TPlaced::Mode000, "Permission denied"},
        {"a folder in upcheck.ini's place", true, TPlaced::Folder, "Is a directory"},
        {"a FIFO in upcheck.ini's place", true, TPlaced::Fifo, "not a regular file"},
        {"upcheck.ini larger than 16 MiB", true, TPlaced::TooLarge, "larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path userFile = !c.CipherFile && c.Kind == TPlaced::UnderAFile ? aFile / "user.ini"
                                                                                 : folder.UserConfig();
        Place(folder.UserConfig(), c.CipherFile ? TPlaced::Readable : c.Kind, withLogin.Text());
        Place(cipherFile, c.CipherFile ? c.Kind : TPlaced::Readable, cipherText);
        const std::string named = (c.CipherFile ? cipherFile : userFile).string();

        std::vector<std::string> env = {"UPCHECK_APP_DIR=" + folder.App().string(),
                                        "UPCHECK_USER_CONFIG=" + userFile.string(), "PATH=/usr/bin:/bin",
                                        "LANG=C.UTF-8"};
        PassSanitizerOptions(env);
        const auto run = [&](const std::string& program, std::vector<std::string> args) {
            if (account) {
                args.insert(args.begin(), {"--reuid=" + std::to_string(account->Uid),
                                           "--regid=" + std::to_string(account->Gid), "--clear-groups", "--", program});
                return RunCommand("/usr/bin/setpriv", args, env);
            }
            return RunCommand(program, args, env);
        };
        // The command refuses a --user-config that names no file, before any test.
        const bool commandRefuses = !c.CipherFile && (c.Kind == TPlaced::Missing || c.Kind == TPlaced::UnderAFile ||
                                                      c.Kind == TPlaced::Folder);
        const struct {
            const char* Who;
            CommandRun Run;
        } runs[] = {
            {"library", run(driver, {library, "report"})},
            {"command", run(command, {"--app-dir", folder.App().string(), "--user-config", userFile.string(), "--json",
                                      "--quiet"})},
        };
        for (const auto& r : runs) {
            SCOPED_TRACE(r.Who);
            const bool isCommand = std::string(r.Who) == "command";
            if (isCommand && commandRefuses) {
                std::cout << c.Name << ", " << r.Who << ": exit " << r.Run.Exit << ", " << r.Run.Err;
                EXPECT_EQ(r.Run.Exit, 2) << r.Run.Err;
                continue;
            }
            EXPECT_EQ(r.Run.Exit, isCommand ? (c.Reason ? 1 : 0) : 0) << r.Run.Err;
            const nlohmann::json report = nlohmann::json::parse(r.Run.Out, nullptr, false);
            if (!report.is_object()) {
                ADD_FAILURE() << "no report: " << r.Run.Out << r.Run.Err;
                continue;
            }
            std::cout << c.Name << ", " << r.Who << ": exit " << r.Run.Exit << ", reachable "
                      << report["reachable"].dump() << ", error " << report["error"].dump() << std::endl;
            if (c.Reason) {
                EXPECT_FALSE(report["reachable"].get<bool>());
                const std::string error = report["error"].is_string() ? report["error"].get<std::string>() : "";
                EXPECT_NE(error.find(named), std::string::npos) << report.dump();
                EXPECT_NE(error.find(c.Reason), std::string::npos) << report.dump();
                EXPECT_TRUE(report["final"].is_null()) << "a probe ran";
            } else {
                EXPECT_TRUE(report["reachable"].get<bool>()) << report.dump();
                EXPECT_TRUE(report["error"].is_null()) << report.dump();
            }
        }
    }
    // No test that failed went out: the origin saw the tests of the missing
    // user configuration (direct), the proxy those of the missing upcheck.ini
    // (with the user name and an empty password, nothing deciphered).
    const TSecretText noPassword = Base64Encode("carla:");
    const std::vector<std::string> atOrigin = origin.Requests(), atProxy = proxy.Requests();
    EXPECT_EQ(atOrigin.size(), 2u);  // the library's two (the command refuses both --user-config)
    EXPECT_EQ(atProxy.size(), 2u);   // the library's and the command's
    for (const std::string& request : atProxy) {
        EXPECT_NE(request.find("Proxy-Authorization: Basic " + std::string(noPassword.data(), noPassword.size())),
                  std::string::npos)
            << request;
    }
}
