// Load time of the configuration loader against a raw parse of the same
// bytes, in one run, for two files:
//
//   servers-256       one configuration with every value element and 256
//                     servers (the most a configuration may list)
//   long-texts-50MiB  50 MiB of configurations whose DESCRIBE holds a long
//                     text of Chinese and ASCII lines
//
// The raw parse is Expat with empty element and character-data handlers on
// the file already in memory, parser made and freed; the load is one
// LoadCommuniConfig call from the file (reading, decoding, parsing, building
// the tree, reading the values into configurations, releasing the tree).
// Samples of the two alternate in one child process, so that both see the
// same machine; each figure is the median (and the minimum) of its samples.
// Peak resident memory is taken in children of their own that do one load,
// one raw parse (file read into memory first), or nothing, so that each
// figure belongs to that work alone.
//
// Usage: config_load_bench [--rounds N] [--only NAME] [folder]
//   --rounds N  samples of each kind per file (default: 400 for the small
//               file, 15 for the large one; N replaces both)
//   --only NAME just the file of that name (servers-256, long-texts-50MiB)
//   folder      where the files are written (default: a new folder under
//               $TMPDIR or /tmp, removed afterwards)
#include <expat.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/f_CommunicationConfig.h"
#include "config/f_LoadCommuniConfig.h"
#include "host/f_FrameKit.h"
#include "support/f_DataVO.h"

using namespace upcheck;

namespace {

using Clock = std::chrono::steady_clock;

// The loader's cap on servers per configuration.
constexpr int kServers = 256;
constexpr std::size_t kLongFileBytes = 50u * 1024u * 1024u;
constexpr std::size_t kLongTextBytes = 256u * 1024u;

class BenchHost : public IHostServices {
public:
    explicit BenchHost(std::string appPath) : FAppPath(std::move(appPath)) {}
    std::string GetAppPath() override { return FAppPath; }
    std::string GetUserConfigParam(const std::string&, const std::string&, const std::string& d) override { return d; }
    std::string GetCol(const std::string& text, std::int32_t index, char sep) override {
        return SplitColumn(text, index, sep);
    }

private:
    std::string FAppPath;
};

const char* const kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ROOT>\n  <COMMUNICATIONS>\n";
const char* const kTail = "  </COMMUNICATIONS>\n</ROOT>\n";

std::string ServersFile() {
    std::string s = kHead;
    s += "    <COMMUNICATION>\n      <NAME>更新服务器</NAME>\n      <DESCRIBE>升级与通讯测试</DESCRIBE>\n"
         "      <SERVERTYPE>1</SERVERTYPE>\n      <TIMEOUT>10</TIMEOUT>\n      <COMMUNTYPE>0</COMMUNTYPE>\n"
         "      <COMPRESSTYPE>1</COMPRESSTYPE>\n      <COMPRESSCOMPONENT>zlib</COMPRESSCOMPONENT>\n"
         "      <CRYPTTYPE>0</CRYPTTYPE>\n      <SSLENABLE>0</SSLENABLE>\n      <SERVERS>\n";
    for (int i = 0; i < kServers; ++i) {
        s += "        <SERVER>\n          <SERVERIP>10.20." + std::to_string(i / 200) + "." +
             std::to_string(i % 200 + 1) + "</SERVERIP>\n          <PORT>" + std::to_string(8000 + i) +
             "</PORT>\n          <SERVERACTION>update/check.jsp?zone=" + std::to_string(i) +
             "&amp;v=2</SERVERACTION>\n        </SERVER>\n";
    }
    s += "      </SERVERS>\n    </COMMUNICATION>\n";
    return s + kTail;
}

// Lines of about 100 bytes, Chinese and ASCII, up to `bytes`.
std::string LongText(std::size_t bytes, int seed) {
    static const char* const kWords[] = {"网络", "配置", "服务器", "update", "proxy", "通讯测试", "server-",
                                         "升级包", "timeout", "说明"};
    std::string text;
    text.reserve(bytes + 128);
    std::size_t line = 0;
    unsigned k = static_cast<unsigned>(seed);
    while (text.size() < bytes) {
        const char* word = kWords[k++ % 10];
        text += word;
        line += std::strlen(word);
        if (line >= 100) {
            text += '\n';
            line = 0;
        } else {
            text += ' ';
            ++line;
        }
    }
    return text;
}

std::string LongTextsFile() {
    std::string s = kHead;
    s.reserve(kLongFileBytes + 4096);
    for (int i = 0; s.size() + kLongTextBytes + 256 < kLongFileBytes; ++i) {
        s += "    <COMMUNICATION>\n      <NAME>配置" + std::to_string(i) + "</NAME>\n      <DESCRIBE>" +
             LongText(kLongTextBytes, i) + "</DESCRIBE>\n      <TIMEOUT>10</TIMEOUT>\n"
             "      <SERVERS><SERVER><SERVERIP>10.0.0.1</SERVERIP><PORT>80</PORT></SERVER></SERVERS>\n"
             "    </COMMUNICATION>\n";
    }
    return s + kTail;
}

struct FileCase {
    const char* Name;
    std::function<std::string()> Make;
    int DefaultRounds;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long PeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The whole file in one allocation of its size.
std::string ReadAll(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::string bytes(ec ? 0 : static_cast<std::size_t>(size), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

void XMLCALL EmptyStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL EmptyEnd(void*, const XML_Char*) {}
void XMLCALL EmptyText(void*, const XML_Char*, int) {}

// Expat with empty handlers over bytes in memory; false when it refuses them.
bool RawParse(const std::string& bytes) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return false;
    XML_SetElementHandler(parser, EmptyStart, EmptyEnd);
    XML_SetCharacterDataHandler(parser, EmptyText);
    const bool ok = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// One load from the file; the text says what it gave. `took` is the time of
// the LoadCommuniConfig call alone (the request it filled is the caller's,
// and released afterwards).
std::string Load(const std::string& folder, Clock::duration& took) {
    BenchHost host(folder);
    ScopedHostServices scope(host);
    TDataVO request;
    std::string message;
    bool loaded = false;
    const auto start = Clock::now();
    try {
        loaded = LoadCommuniConfig(request, message);
    } catch (const std::exception& e) {
        return std::string("raised: ") + e.what();
    }
    took = Clock::now() - start;
    if (!loaded) return "false: " + message;
    auto* config = dynamic_cast<TCommuniConfig*>(request.GetObject(kCommuniConfigKey, nullptr));
    if (config == nullptr) return "true, nothing stored";
    return "true, servers=" + std::to_string(config->GetServerCount()) +
           " describe=" + std::to_string(config->GetDescribe().size()) + " B";
}

struct Stats {
    double Median = 0, Min = 0;
};

Stats Summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.front()};
}

// In the child: alternating samples of the raw parse and of the load.
[[noreturn]] void TimeChild(const FileCase& c, const std::string& folder, int rounds) {
    const std::string path = folder + kCommuniConfigFileName;
    const std::string bytes = ReadAll(path);
    if (!RawParse(bytes)) {
        std::printf("%-18s raw parse refuses the file\n", c.Name);
        std::_Exit(1);
    }
    Clock::duration took{};
    const std::string result = Load(folder, took);  // also warms the page cache and the allocator
    std::vector<double> raw, load;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        RawParse(bytes);
        raw.push_back(Ms(Clock::now() - t0));
        Load(folder, took);
        load.push_back(Ms(took));
    }
    const Stats r = Summarise(raw), l = Summarise(load);
    std::printf("%-18s %8.2f MiB  %s\n", c.Name, static_cast<double>(bytes.size()) / (1024.0 * 1024.0),
                result.c_str());
    std::printf("  time (%d samples each)  raw parse: median %9.3f ms  min %9.3f ms\n", rounds, r.Median, r.Min);
    std::printf("                          load:      median %9.3f ms  min %9.3f ms\n", l.Median, l.Min);
    std::printf("                          load / raw parse: %.2fx (medians), %.2fx (minima)\n", l.Median / r.Median,
                l.Min / r.Min);
    std::fflush(stdout);
    std::_Exit(0);
}

enum class RssWork { Nothing, RawParse, Load };

[[noreturn]] void RssChild(const std::string& folder, RssWork work) {
    if (work == RssWork::RawParse) {
        const std::string bytes = ReadAll(folder + kCommuniConfigFileName);
        RawParse(bytes);
    } else if (work == RssWork::Load) {
        Clock::duration took{};
        Load(folder, took);
    }
    std::printf("%ld\n", PeakKiB());
    std::fflush(stdout);
    std::_Exit(0);
}

bool WaitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `child` in a forked process; its standard output comes back.
std::string InChild(const std::function<void()>& child, bool& ok) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ok = false;
        return {};
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        child();
        std::_Exit(0);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    ok = pid > 0 && WaitChild(pid);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 0;
    std::string only;  // one file case by name
    std::string root;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            root = arg;
        }
    }
    const bool ownFolder = root.empty();
    if (ownFolder) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/upcheck-loadbench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = pattern;
    } else {
        ::mkdir(root.c_str(), 0700);
    }

    const std::vector<FileCase> cases = {
        {"servers-256", ServersFile, 400},
        {"long-texts-50MiB", LongTextsFile, 15},
    };
    std::printf("configuration load against a raw Expat parse (Expat %s), files under %s\n",
                XML_ExpatVersion(), root.c_str());
    int failures = 0;
    for (const FileCase& c : cases) {
        if (!only.empty() && only != c.Name) continue;
        const std::string folder = root + "/" + c.Name + "/";
        ::mkdir(folder.c_str(), 0700);
        bool ok = false;
        // Written by a child, so that the text never sits in this process and
        // in the children it forks.
        InChild(
            [&] {
                std::ofstream out(folder + kCommuniConfigFileName, std::ios::binary | std::ios::trunc);
                out << c.Make();
                out.close();
                if (!out) std::_Exit(1);
            },
            ok);
        if (!ok) {
            std::printf("%-18s could not write the file\n", c.Name);
            ++failures;
            continue;
        }
        const std::string timing = InChild([&] { TimeChild(c, folder, rounds > 0 ? rounds : c.DefaultRounds); }, ok);
        std::fputs(timing.c_str(), stdout);
        if (!ok) {
            ++failures;
            continue;
        }
        bool okIdle = false, okRaw = false, okLoad = false;
        const long idle = std::atol(InChild([&] { RssChild(folder, RssWork::Nothing); }, okIdle).c_str());
        const long raw = std::atol(InChild([&] { RssChild(folder, RssWork::RawParse); }, okRaw).c_str());
        const long load = std::atol(InChild([&] { RssChild(folder, RssWork::Load); }, okLoad).c_str());
        if (!okIdle || !okRaw || !okLoad) ++failures;
        std::printf("  peak RSS  load: %.1f MiB   raw parse (file in memory): %.1f MiB   process at rest: %.1f MiB\n",
                    load / 1024.0, raw / 1024.0, idle / 1024.0);
    }
    if (ownFolder) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return failures == 0 ? 0 : 2;
}
