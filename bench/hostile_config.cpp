// Runs the configuration loader on hostile files and prints, for each, the
// loader's result and message, the wall time of loading and of releasing the
// loaded request, and the peak resident memory. Each case runs in a child
// process of its own so that the memory figures belong to that case alone; a
// child that takes longer than the time limit is stopped and reported.
//
// Usage: hostile_config [folder]   (default: a new folder under $TMPDIR or /tmp)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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

// This covers both the load and the release, since RunChild arms a single alarm before either.
// SIGALRM keeps its default action, so an overrun kills the child and main recognises the case by
// that signal.
constexpr unsigned kChildTimeLimitSeconds = 120;

// These are the minimal services the loader runs against. The application path is the case's own
// folder with its trailing slash, and a user setting yields the caller's default, so no
// configuration of the machine affects a case.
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

// The prolog goes between the XML declaration and the root element, the place where a DOCTYPE is
// allowed. The inner text is inserted unescaped, so that entity references and tags in it stay
// markup.
std::string Wrap(const std::string& inner, const std::string& prolog = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog + "<ROOT><COMMUNICATIONS>" + inner +
           "</COMMUNICATIONS></ROOT>\n";
}

// Each entity refers `refs` times to the one below it, so the text grows as a power while the file
// stays small. With 10 levels and 2 references, e9 expands to 2^9 = 512 copies of "lol", 1536
// bytes; with 10 references it is 10^9 copies, about 3 GB. `levels` must be at least 1, as e0 is
// written in any case.
std::string EntityChain(int levels, int refs) {
    std::string dtd = "<!DOCTYPE ROOT [\n<!ENTITY e0 \"lol\">\n";
    for (int i = 1; i < levels; ++i) {
        dtd += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < refs; ++k) dtd += "&e" + std::to_string(i - 1) + ";";
        dtd += "\">\n";
    }
    dtd += "]>\n";
    // The topmost entity is used four times, once in NAME and three times in DESCRIBE, which makes
    // the full expansion four times the size of one.
    const std::string top = "&e" + std::to_string(levels - 1) + ";";
    return Wrap("<C><NAME>" + top + "</NAME><DESCRIBE>" + top + top + top + "</DESCRIBE></C>", dtd);
}

std::string ManyServers(int count) {
    std::string servers;
    servers.reserve(static_cast<std::size_t>(count) * 90);
    for (int i = 0; i < count; ++i) {
        servers += "<SERVER><SERVERIP>10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                   std::to_string(i % 256) + "</SERVERIP><PORT>" + std::to_string(1 + i % 65535) +
                   "</PORT><SERVERACTION>/update</SERVERACTION></SERVER>";
    }
    return Wrap("<C><NAME>many</NAME><TIMEOUT>10</TIMEOUT><SERVERS>" + servers + "</SERVERS></C>");
}

// `count` empty elements in SERVERS: four bytes a server, the smallest form
// a server element can take.
std::string EmptyServers(int count) {
    std::string servers;
    servers.reserve(static_cast<std::size_t>(count) * 4);
    for (int i = 0; i < count; ++i) servers += "<S/>";
    return Wrap("<C><NAME>empty</NAME><TIMEOUT>300</TIMEOUT><SERVERS>" + servers + "</SERVERS></C>");
}

// About `bytes` bytes of elements nested inside one another, placed where
// `where` says.
std::string DeepNesting(std::size_t bytes, const std::string& where) {
    // A remainder below seven bytes is dropped: 10 MiB is 10485760 bytes, which gives 1497965
    // levels.
    const std::size_t depth = bytes / 7;  // "<d>" + "</d>"
    std::string deep;
    deep.reserve(depth * 7);
    for (std::size_t i = 0; i < depth; ++i) deep += "<d>";
    for (std::size_t i = 0; i < depth; ++i) deep += "</d>";
    if (where == "NAME") return Wrap("<C><NAME>" + deep + "</NAME></C>");
    if (where == "SERVERS") return Wrap("<C><NAME>n</NAME><SERVERS>" + deep + "</SERVERS></C>");
    // A `where` other than NAME or SERVERS ends up here, in DESCRIBE.
    return Wrap("<C><NAME>n</NAME><DESCRIBE>" + deep + "</DESCRIBE></C>");
}

// Name is both the printed label and the name of the case's folder, so it must be unique and
// usable as a path component. Make runs in the writer child and may put further files into the
// folder, as the FIFO case does.
struct Case {
    const char* Name;
    std::function<std::string(const std::string& folder)> Make;
};

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Replace(std::string text, const std::string& what, const std::string& with) {
    // The search resumes behind the inserted text, so a replacement that contains `what` is not
    // replaced again. `what` must not be empty, because an empty string matches at every position
    // and the loop would not end.
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size()) {
        text.replace(pos, what.size(), with);
    }
    return text;
}

long PeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives this figure in KiB. It is a high-water mark that does not fall when memory is
    // freed, so a reading after the release still shows the peak of the load.
    return usage.ru_maxrss;
}

// In the child: load, release, print one line.
[[noreturn]] void RunChild(const Case& c, const std::string& folder, std::size_t fileBytes) {
    ::alarm(kChildTimeLimitSeconds);
    // Taken before any loading, this shows how much of the later peak the process already had at
    // its start.
    const long baseKiB = PeakKiB();
    BenchHost host(folder);
    ScopedHostServices scope(host);
    std::string message;
    std::string result;
    // The value -1 means that no configuration was found in the request and prints as "-", which
    // keeps it apart from a configuration with zero servers.
    int servers = -1;
    const auto t0 = std::chrono::steady_clock::now();
    auto request = std::make_unique<TDataVO>();
    // A standard exception becomes the printed result instead of ending the child, so the timings
    // and memory are still reported.
    try {
        result = LoadCommuniConfig(*request, message) ? "true" : "false";
    } catch (const std::exception& e) {
        result = std::string("raised: ") + e.what();
    }
    const auto t1 = std::chrono::steady_clock::now();
    // The count has to be read before the reset below, while the request that the configuration is
    // looked up in still exists. A missing object gives a null pointer here and leaves the count
    // at -1.
    if (auto* config = dynamic_cast<TCommuniConfig*>(request->GetObject(kCommuniConfigKey, nullptr))) {
        servers = config->GetServerCount();
    }
    request.reset();
    const auto t2 = std::chrono::steady_clock::now();
    const long peakKiB = PeakKiB();
    std::printf("%-24s %9.2f MiB  %-44s servers=%-7s load=%9.2f ms  release=%8.2f ms  peak RSS=%7.1f MiB "
                "(at start %.1f)\n        message: %s\n",
                c.Name, static_cast<double>(fileBytes) / (1024.0 * 1024.0), result.c_str(),
                servers < 0 ? "-" : std::to_string(servers).c_str(), Ms(t1 - t0), Ms(t2 - t1), peakKiB / 1024.0,
                baseKiB / 1024.0, message.empty() ? "(untouched)" : Replace(message, folder, "<folder>/").c_str());
    std::fflush(stdout);
    // The child leaves with 0 whatever the loader answered, so a rejected file is a result and not
    // a failure. _Exit flushes no stdio buffers, hence the flush just before.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    const bool ownFolder = argc <= 1;
    if (!ownFolder) {
        root = argv[1];
        ::mkdir(root.c_str(), 0700);
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/upcheck-hostile-XXXXXX";
        // mkdtemp writes the generated name over the X's in place, so the string must be
        // modifiable and holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = pattern;
    }

    const std::vector<Case> cases = {
        {"nested-entities-10x2", [](const std::string&) { return EntityChain(10, 2); }},
        {"billion-laughs-10x10", [](const std::string&) { return EntityChain(10, 10); }},
        {"external-entity-fifo",
         [](const std::string& folder) {
             // Opening a FIFO without a writer blocks: a reader that fetched
             // the entity would hang here until the time limit.
             const std::string fifo = folder + "entity.fifo";
             ::mkfifo(fifo.c_str(), 0600);
             return Wrap("<C><NAME>&ext;</NAME></C>",
                         "<!DOCTYPE ROOT [<!ENTITY ext SYSTEM \"file://" + fifo + "\">]>\n");
         }},
        // At the cap, one over it, and far over it in the smallest form.
        {"servers-256", [](const std::string&) { return ManyServers(kMaxServersPerConfig); }},
        {"servers-257", [](const std::string&) { return ManyServers(kMaxServersPerConfig + 1); }},
        {"servers-100000", [](const std::string&) { return ManyServers(100000); }},
        {"empty-servers-1000000", [](const std::string&) { return EmptyServers(1000000); }},
        {"empty-servers-16000000", [](const std::string&) { return EmptyServers(16000000); }},
        {"nesting-10MiB-DESCRIBE", [](const std::string&) { return DeepNesting(10u << 20, "DESCRIBE"); }},
        {"nesting-10MiB-SERVERS", [](const std::string&) { return DeepNesting(10u << 20, "SERVERS"); }},
        {"nesting-10MiB-NAME", [](const std::string&) { return DeepNesting(10u << 20, "NAME"); }},
    };

    std::printf("hostile configurations under %s (each case in its own process, limit %u s)\n", root.c_str(),
                kChildTimeLimitSeconds);
    int failures = 0;
    for (const Case& c : cases) {
        // The trailing slash matters, since file names are appended to this string directly.
        const std::string folder = root + "/" + c.Name + "/";
        ::mkdir(folder.c_str(), 0700);
        // The file is written by a child of its own, so that the big texts
        // never sit in this process and in the measured children it forks.
        std::fflush(stdout);
        const pid_t writer = ::fork();
        if (writer < 0) {
            std::perror("fork");
            return 1;
        }
        if (writer == 0) {
            const std::string bytes = c.Make(folder);
            std::ofstream out(folder + kCommuniConfigFileName, std::ios::binary | std::ios::trunc);
            out << bytes;
            // _Exit runs no destructors, so the stream is closed by hand. Closing also flushes,
            // and the stream's state then tells whether every write succeeded.
            out.close();
            std::_Exit(out ? 0 : 1);
        }
        int writerStatus = 0;
        // Only an interrupted wait is repeated.
        while (::waitpid(writer, &writerStatus, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(writerStatus) || WEXITSTATUS(writerStatus) != 0) {
            std::printf("%-24s could not write the file\n", c.Name);
            ++failures;
            continue;
        }
        std::error_code sizeError;
        const auto fileBytes =
            static_cast<std::size_t>(std::filesystem::file_size(folder + kCommuniConfigFileName, sizeError));
        // Text still buffered here would be copied into the child by fork and printed a second
        // time by the child's own flush.
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        // RunChild does not return, so the child never continues with the parent's loop.
        if (pid == 0) RunChild(c, folder, fileBytes);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A crash also arrives here, for example a stack overflow on deep nesting. It costs only
        // its own case, and the remaining ones still run.
        if (WIFSIGNALED(status)) {
            ++failures;
            const int sig = WTERMSIG(status);
            std::printf("%-24s stopped by signal %d (%s)%s\n", c.Name, sig, strsignal(sig),
                        sig == SIGALRM ? ": time limit reached" : "");
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failures;
            std::printf("%-24s exited with status %d\n", c.Name, WEXITSTATUS(status));
        }
    }
    // Only the folder made by this run is removed; one named on the command line stays, with its
    // generated files.
    if (ownFolder) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Exit status 2 means that at least one case could not be written, was killed or exited with
    // an error; 1 is kept for a failed setup or fork.
    return failures == 0 ? 0 : 2;
}
