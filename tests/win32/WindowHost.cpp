// A host program as the suite is one: a window with a 10 ms timer on the main
// thread, upcheck.dll loaded with LoadLibrary and TestUpdateServer called
// through GetProcAddress. The origin on 127.0.0.1 answers its HEAD request
// after 500 ms. Checked:
//   - the DLL exports TestUpdateServer under that plain name (not "@0");
//   - a first call against a port where nothing listens gives false (it also
//     brings up what a process does once: COM, MSXML, FrameKit.dll, Winsock);
//   - timer messages are dispatched while the call waits;
//   - the main thread's CPU time during the call stays under 50 ms (a waiter
//     that spins uses the whole 500 ms);
//   - a second TestUpdateServer started from the timer handler, while the
//     first one waits, gives its own answer (false: its configuration names a
//     port where nothing listens) and the first one still gives true;
//   - with FrameKit.dll only in the current directory and on PATH (mode
//     "no-framekit") it is not loaded: the call gives false, nothing is sent
//     and the process lives on.
// Where the host frame library comes from: by default the host loads it
// itself, by its full path, before it loads upcheck.dll (as the suite does);
// in mode "app-folder" the program lies in a folder with FrameKit.dll next
// to it and loads nothing itself.
// Prints the figures: timer messages, main-thread CPU, call time, and the
// latency from the origin's reply to the call's return.
//
// Usage: upcheck_window_host <upcheck.dll> <folder of FrameKit.dll> [no-framekit|app-folder]
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HostChecks.h"

namespace fs = std::filesystem;

namespace {

using upcheck::test::Check;
using upcheck::test::Verdict;
using upcheck::test::WriteText;

using TTestUpdateServer = bool(__stdcall*)();

constexpr int kOriginDelayMs = 500;

double NowMs() {
    LARGE_INTEGER f, c;
    ::QueryPerformanceFrequency(&f);
    ::QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

double MainThreadCpuMs() {
    FILETIME created, exited, kernel, user;
    ::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}

// An HTTP origin on 127.0.0.1 that answers every request head with 200 after
// a delay, each connection on a thread of its own.
class SlowOrigin {
public:
    SlowOrigin() {
        FListener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FListener, 16) != 0 ||
            ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::printf("origin: cannot listen (%d)\n", ::WSAGetLastError());
            std::exit(2);
        }
        FPort = ntohs(address.sin_port);
        FAcceptor = std::thread([this] { Accept(); });
    }
    ~SlowOrigin() {
        ::closesocket(FListener);  // ends accept()
        FAcceptor.join();
        for (auto& t : FConnections) t.join();
    }
    int Port() const { return FPort; }
    double LastReplyAtMs() const { return FLastReplyAt.load(); }
    int Requests() const { return FRequests.load(); }

private:
    void Accept() {
        for (;;) {
            const SOCKET client = ::accept(FListener, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            FConnections.emplace_back([this, client] { Serve(client); });
        }
    }
    void Serve(SOCKET client) {
        std::string head;
        char buffer[2048];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
            ++FRequests;
            ::Sleep(kOriginDelayMs);
            static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            FLastReplyAt = NowMs();
            ::send(client, kReply, static_cast<int>(sizeof kReply - 1), 0);
            ::shutdown(client, SD_SEND);
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
        }
        ::closesocket(client);
    }

    SOCKET FListener = INVALID_SOCKET;
    int FPort = 0;
    std::thread FAcceptor;
    std::vector<std::thread> FConnections;  // only the acceptor adds, joined after it ended
    std::atomic<double> FLastReplyAt{0};
    std::atomic<int> FRequests{0};
};

// A port of 127.0.0.1 where nothing listens.
int ClosedPort() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(s);
    return ntohs(address.sin_port);
}

// TIMEOUT 5000: the waiter gives up after 5000 s, the HTTP client after
// 5000 ms without data, well beyond the origin's 500 ms.
std::string Configuration(int port) {
    return "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<ROOT>\r\n  <COMMUNICATIONS>\r\n    <C>\r\n"
           "      <NAME>update</NAME>\r\n      <TIMEOUT>5000</TIMEOUT>\r\n      <SERVERS>\r\n        <S>\r\n"
           "          <SERVERIP>127.0.0.1</SERVERIP>\r\n          <PORT>" +
           std::to_string(port) +
           "</PORT>\r\n        </S>\r\n      </SERVERS>\r\n    </C>\r\n  </COMMUNICATIONS>\r\n</ROOT>\r\n";
}

// What the window procedure sees.
struct THostState {
    TTestUpdateServer Test = nullptr;
    fs::path Ini;
    std::string NestedAppPath;
    bool InOuterCall = false;
    int TimersDuringCall = 0;
    bool NestedStarted = false;
    bool NestedResult = true;
    double NestedMs = 0;
} gHost;

void PointHostAt(const std::string& appPath) {
    WriteText(gHost.Ini, "[FrameKit]\r\nAppPath=" + appPath + "\r\n[NetWork]\r\nProxyEnable=0\r\nProxyAuthor=0\r\n");
}

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER) {
        if (gHost.InOuterCall) {
            ++gHost.TimersDuringCall;
            if (!gHost.NestedStarted && gHost.TimersDuringCall >= 3) {
                // The outer call has loaded its own settings long ago; the
                // nested one reads the host's new ones.
                gHost.NestedStarted = true;
                PointHostAt(gHost.NestedAppPath);
                const double start = NowMs();
                gHost.NestedResult = gHost.Test();
                gHost.NestedMs = NowMs() - start;
            }
        }
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::printf("usage: %s <upcheck.dll> <FrameKit folder> [no-framekit|app-folder]\n", argv[0]);
        return 2;
    }
    const std::string dllPath = argv[1];
    const std::string mode = argc > 3 ? argv[3] : "";
    const bool withFrameKit = mode != "no-framekit";

    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    SlowOrigin origin;

    std::random_device random;
    const fs::path root = fs::temp_directory_path() / ("upcheck-window-host-" + std::to_string(random()));
    fs::create_directories(root / "answering");
    fs::create_directories(root / "refusing");
    WriteText(root / "answering" / "MainCommunication.ncc", Configuration(origin.Port()));
    WriteText(root / "refusing" / "MainCommunication.ncc", Configuration(ClosedPort()));
    gHost.Ini = root / "framekit.ini";
    gHost.NestedAppPath = (root / "refusing").string() + "\\";
    PointHostAt((root / "answering").string() + "\\");
    ::SetEnvironmentVariableA("UPCHECK_FRAMEKIT_INI", gHost.Ini.string().c_str());
    if (mode.empty()) {
        Check(::LoadLibraryA((std::string(argv[2]) + "\\FrameKit.dll").c_str()) != nullptr,
              "the host loads its FrameKit.dll");
    } else if (mode == "no-framekit") {
        // The places a planted DLL would be found by the plain search.
        const char* path = std::getenv("PATH");
        Check(::SetCurrentDirectoryA(argv[2]) &&
                  ::SetEnvironmentVariableA("PATH", (std::string(argv[2]) + ";" + (path ? path : "")).c_str()),
              "FrameKit.dll lies in the current directory and on PATH");
    }

    const HMODULE dll = ::LoadLibraryA(dllPath.c_str());
    Check(dll != nullptr, "upcheck.dll loads");
    if (dll == nullptr) return 1;
    gHost.Test = reinterpret_cast<TTestUpdateServer>(reinterpret_cast<void*>(::GetProcAddress(dll, "TestUpdateServer")));
    Check(gHost.Test != nullptr, "TestUpdateServer is exported under its plain name");
    Check(::GetProcAddress(dll, "TestUpdateServer@0") == nullptr, "TestUpdateServer@0 is not exported");
    Check(::GetProcAddress(dll, "TestUpdateServerReport") != nullptr, "TestUpdateServerReport is exported");
    if (gHost.Test == nullptr) return 1;

    if (!withFrameKit) {
        Check(!gHost.Test(), "without FrameKit.dll the test gives false");
        Check(origin.Requests() == 0, "without FrameKit.dll nothing is sent");
        Check(::GetModuleHandleA("FrameKit.dll") == nullptr,
              "the FrameKit.dll of the current directory and PATH was not loaded");
    } else {
        WNDCLASSW wc{};
        wc.lpfnWndProc = HostWindowProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"UpcheckWindowHost";
        ::RegisterClassW(&wc);
        // A message-only window: Wine without a display has no top-level windows.
        const HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"host", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                              wc.hInstance, nullptr);
        Check(window != nullptr, "the host window exists");
        ::SetTimer(window, 1, 10, nullptr);

        // One call first, so that what happens once per process (COM and
        // MSXML coming up, FrameKit.dll and Winsock loading) is not counted.
        PointHostAt(gHost.NestedAppPath);
        const double warmCpuBefore = MainThreadCpuMs();
        const double warmStart = NowMs();
        Check(!gHost.Test(), "a first call against a port where nothing listens gives false");
        const double warmMs = NowMs() - warmStart;
        const double warmCpu = MainThreadCpuMs() - warmCpuBefore;
        PointHostAt((root / "answering").string() + "\\");

        const double cpuBefore = MainThreadCpuMs();
        const double start = NowMs();
        gHost.InOuterCall = true;
        const bool result = gHost.Test();
        gHost.InOuterCall = false;
        const double returnedAt = NowMs();
        const double cpu = MainThreadCpuMs() - cpuBefore;

        Check(result, "TestUpdateServer gives true for the origin that answers after 500 ms");
        Check(gHost.TimersDuringCall > 0, "timer messages were dispatched during the wait");
        Check(cpu < 50.0, "main-thread CPU time during the call is under 50 ms");
        Check(gHost.NestedStarted, "a nested TestUpdateServer ran from the timer handler");
        Check(!gHost.NestedResult, "the nested call gives its own answer (false: nothing listens)");
        Check(origin.Requests() == 1, "the origin got exactly the outer call's request");
        std::printf("[figures] timer messages during the call: %d\n", gHost.TimersDuringCall);
        std::printf("[figures] main-thread CPU during the call: %.1f ms\n", cpu);
        std::printf("[figures] call time: %.1f ms (origin delay %d ms; nested call %.1f ms)\n", returnedAt - start,
                    kOriginDelayMs, gHost.NestedMs);
        std::printf("[figures] origin reply to return: %.2f ms\n", returnedAt - origin.LastReplyAtMs());
        std::printf("[figures] first call (refused port): %.1f ms, main-thread CPU %.1f ms\n", warmMs, warmCpu);
        ::KillTimer(window, 1);
        ::DestroyWindow(window);
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    ::WSACleanup();
    return Verdict();
}
