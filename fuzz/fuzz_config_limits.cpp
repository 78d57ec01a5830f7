// Fuzz target: the configuration loader at its limits. The input is a small
// program that expands into a large MainCommunication.ncc: configurations
// (each repeatable), server lists of up to 1023 nodes of four kinds, long
// texts, deeply nested elements, and padding that brings the file to the
// reader's size limit or just past it. So libFuzzer reaches the cap on servers
// per configuration and the file-size limit with inputs of a few bytes.
//
// The program, read byte by byte (missing bytes read as 0):
//   prolog                0 none, 1 XML declaration, 2 byte-order mark and
//                         declaration, 3 byte-order mark
//   then up to 16 steps, each an opcode byte (modulo 4):
//     0 configuration     one configuration (below)
//     1 repeat            1 + byte % 32 copies of one configuration
//     2 stray comment     a comment directly inside COMMUNICATIONS, which is
//                         a configuration without NAME
//     3 padding           mode byte, then: mode % 3 == 0 no padding; 1 up to
//                         64 KiB of spaces (2 bytes); 2 to the size limit plus
//                         (byte % 7 - 3) bytes
//   a configuration:
//     NAME length 1..16 and its letters; DESCRIBE length (a length byte:
//     0..199, or 2^8..2^19 for 200 and up; 0 = absent); server count (a byte:
//     0..239, 250..263 around the cap, 1000, 1023); kinds of the servers (four
//     2-bit kinds, used in turn: empty element, comment, full server,
//     processing instruction); SERVERIP length (byte); port (2 bytes);
//     nesting depth (a length byte, at most 2^17); flags (bit 0 TIMEOUT not a
//     number, bit 1 nesting inside the first server, bit 2 no SERVERS, bit 3
//     one PORT not a number). The parsed content stays within 1 MiB: the
//     program ends before the first configuration that would pass it.
//
// The expected outcome follows from the model the program builds:
//   - a file larger than kXmlMaxDocumentBytes fails as not loadable, with the
//     load-failure message, and is not read;
//   - so does a file whose elements nest deeper than the reader's
//     kXmlMaxDepth (ROOT, COMMUNICATIONS and the configuration come first;
//     SERVERS and the server as well for nesting inside the first server);
//   - else the first configuration that has more than kMaxServersPerConfig
//     server nodes fails with the format-error message (TooManyServers), one
//     without NAME or with a bad value with the same message (Malformed);
//   - else the load succeeds and holds the last configuration with every one
//     of its servers, field for field;
//   - the heap the load takes at its peak stays in proportion to the file
//     (counted with the allocator's hooks while the load runs).
//
// Documents over 8 MiB that the reader must parse cost half a second each:
// one is loaded at most every 8 seconds (the first one at once, so that a
// saved input replays); the rest are skipped. Files past the limit are cheap
// (the padding is a hole in a sparse file) and always checked.
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "config/f_CommunicationConfig.h"
#include "config/f_LoadCommuniConfig.h"
#include "host/f_FrameKit.h"
#include "platform/f_XmlReader.h"
#include "support/f_DataVO.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

// --- Heap in use, counted while a load runs --------------------------------

std::atomic<bool> gCounting{false};
std::atomic<std::int64_t> gInUse{0};
std::atomic<std::int64_t> gPeak{0};

void OnMalloc(const volatile void*, std::size_t size) {
    if (!gCounting.load(std::memory_order_relaxed)) return;
    const std::int64_t now = gInUse.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}

void OnFree(const volatile void* pointer) {
    if (!gCounting.load(std::memory_order_relaxed) || pointer == nullptr) return;
    // Blocks made before counting began may be freed now: the count can go
    // below its start, which only lowers the peak's base.
    gInUse.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer))));
}

// --- The program -------------------------------------------------------------

class TProgram {
public:
    TProgram(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    std::uint8_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
    std::uint16_t Word() {
        const std::uint16_t high = Byte();
        return static_cast<std::uint16_t>(high << 8 | Byte());
    }
    // A length, small mostly: 0..199 as it is, 200 and up as 2^8..2^19.
    std::size_t Length() {
        const std::uint8_t b = Byte();
        return b < 200 ? b : std::size_t{1} << (8 + std::min(b - 200, 11));
    }
    // A count of server nodes: 0..239 as it is, then 250..263 around the cap,
    // then 1000 and 1023.
    std::size_t Count() {
        const std::uint8_t b = Byte();
        if (b < 240) return b;
        if (b < 254) return 250u + (b - 240u);
        return b == 254 ? 1000 : 1023;
    }
    bool AtEnd() const { return FAt >= FSize; }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FAt = 0;
};

// The deepest nesting a program asks for.
constexpr std::size_t kMaxDepth = std::size_t{1} << 17;

enum TServerKind : std::uint8_t { kEmptyElement, kComment, kFullServer, kInstruction };

struct TConfigPlan {
    bool Stray = false;  // a comment, not a configuration
    std::string Name;
    std::size_t DescribeLength = 0;
    std::size_t Servers = 0;
    std::uint8_t Kinds = 0;
    std::size_t AddressLength = 0;
    std::uint16_t Port = 0;
    std::size_t Depth = 0;
    std::uint8_t Flags = 0;

    bool BadTimeout() const { return (Flags & 1) != 0; }
    bool NestInServer() const { return (Flags & 2) != 0; }
    bool NoServers() const { return (Flags & 4) != 0; }
    bool BadPort() const { return (Flags & 8) != 0; }
    TServerKind Kind(std::size_t i) const { return static_cast<TServerKind>(Kinds >> (2 * (i % 4)) & 3); }
};

TConfigPlan ReadConfig(TProgram& program) {
    TConfigPlan plan;
    const std::size_t nameLength = 1 + program.Byte() % 16;
    for (std::size_t i = 0; i < nameLength; ++i) plan.Name.push_back(static_cast<char>('A' + program.Byte() % 26));
    plan.DescribeLength = program.Length();
    plan.Servers = program.Count();
    plan.Kinds = program.Byte();
    plan.AddressLength = program.Byte();
    plan.Port = program.Word();
    plan.Depth = std::min(program.Length(), kMaxDepth);
    plan.Flags = program.Byte();
    return plan;
}

std::string ServerAddress(const TConfigPlan& plan, std::size_t i) {
    std::string address = "s" + std::to_string(i) + ".example.test";
    address.resize(plan.AddressLength, 'x');
    return address;
}

std::string ServerAction(std::size_t i) { return "update/check?n=" + std::to_string(i); }

bool PortIsBad(const TConfigPlan& plan, std::size_t i) { return plan.BadPort() && i + 1 == plan.Servers; }

std::string Repeated(const char* piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
}

void AppendNesting(std::string& out, std::size_t depth) {
    static const std::string open = Repeated("<D>", kMaxDepth), close = Repeated("</D>", kMaxDepth);
    out.append(open, 0, 3 * depth).append(close, 0, 4 * depth);
}

// At least the bytes that RenderConfig writes for `plan`.
std::size_t LeastSize(const TConfigPlan& plan) {
    return plan.DescribeLength + 7 * plan.Depth + (plan.NoServers() ? 0 : plan.Servers * 4);
}

void RenderConfig(std::string& out, const TConfigPlan& plan) {
    if (plan.Stray) {
        out.append("<!-- not a configuration -->");
        return;
    }
    out.append("<CONFIG><NAME>").append(plan.Name).append("</NAME>");
    if (plan.DescribeLength > 0) out.append("<DESCRIBE>").append(plan.DescribeLength, 'd').append("</DESCRIBE>");
    if (!plan.NestInServer()) AppendNesting(out, plan.Depth);
    if (!plan.NoServers()) {
        out.append("<SERVERS>");
        for (std::size_t i = 0; i < plan.Servers; ++i) {
            switch (plan.Kind(i)) {
                case kEmptyElement: out.append("<S/>"); break;
                case kComment: out.append("<!--s-->"); break;
                case kInstruction: out.append("<?s?>"); break;
                case kFullServer:
                    out.append("<SERVER><SERVERIP>").append(ServerAddress(plan, i)).append("</SERVERIP><PORT>");
                    out.append(PortIsBad(plan, i) ? std::string("8o") : std::to_string(plan.Port));
                    out.append("</PORT><SERVERACTION>").append(ServerAction(i)).append("</SERVERACTION>");
                    if (plan.NestInServer() && i == 0) AppendNesting(out, plan.Depth);
                    out.append("</SERVER>");
                    break;
            }
        }
        out.append("</SERVERS>");
    }
    out.append(plan.BadTimeout() ? "<TIMEOUT>zz</TIMEOUT>" : "<TIMEOUT>3000</TIMEOUT>");
    out.append("</CONFIG>");
}

enum class TOutcome { Loaded, NotLoadable, TooManyServers, Malformed };

// The depth of the deepest element of the configuration (ROOT at 1):
// CONFIG at 3 and its values at 4; SERVERS at 4, a server element at 5, a
// full server's values at 6; the nesting of `Depth` elements below CONFIG,
// or below the first server when that one is a full server (otherwise the
// nesting is not written).
std::size_t DeepestElement(const TConfigPlan& plan) {
    if (plan.Stray) return 2;
    std::size_t deepest = 4;
    const bool servers = !plan.NoServers() && plan.Servers > 0;
    for (std::size_t i = 0; servers && i < std::min<std::size_t>(plan.Servers, 4); ++i) {
        if (plan.Kind(i) == kEmptyElement) deepest = std::max<std::size_t>(deepest, 5);
        if (plan.Kind(i) == kFullServer) deepest = std::max<std::size_t>(deepest, 6);
    }
    if (!plan.NestInServer()) return std::max(deepest, 3 + plan.Depth);
    if (servers && plan.Kind(0) == kFullServer) return std::max(deepest, 5 + plan.Depth);
    return deepest;
}

TOutcome Expected(const std::vector<TConfigPlan>& plans) {
    // The reader refuses the whole file before the loader sees any of it.
    for (const TConfigPlan& plan : plans) {
        if (DeepestElement(plan) > static_cast<std::size_t>(kXmlMaxDepth)) return TOutcome::NotLoadable;
    }
    for (const TConfigPlan& plan : plans) {
        if (plan.Stray) return TOutcome::Malformed;
        if (!plan.NoServers() && plan.Servers > static_cast<std::size_t>(kMaxServersPerConfig))
            return TOutcome::TooManyServers;
        bool badPort = false;
        for (std::size_t i = 0; !plan.NoServers() && i < plan.Servers; ++i)
            badPort = badPort || (plan.Kind(i) == kFullServer && PortIsBad(plan, i));
        if (badPort || plan.BadTimeout()) return TOutcome::Malformed;
    }
    return TOutcome::Loaded;
}

// --- Files -------------------------------------------------------------------

class TFuzzHost final : public IHostServices {
public:
    explicit TFuzzHost(std::string appPath) : FAppPath(std::move(appPath)) {}
    std::string GetAppPath() override { return FAppPath; }
    std::string GetUserConfigParam(const std::string&, const std::string&, const std::string& defaultValue) override {
        return defaultValue;
    }
    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return SplitColumn(text, index, separator);
    }

private:
    std::string FAppPath;
};

class TAppFolder {
public:
    TAppFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "upcheck-fuzz-limits-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        FPath = pattern + "/";
    }
    ~TAppFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

void Fail(const std::string& what) {
    std::perror(what.c_str());
    std::abort();
}

// Writes `text`, then spaces up to `spacesTo` bytes, then a hole up to `total`
// bytes (a file of that size whose tail reads as zero bytes).
void WriteDocument(const std::string& path, const std::string& text, std::size_t spacesTo, std::size_t total) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail(path);
    const auto writeAll = [&](const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n <= 0) Fail(path);
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    };
    writeAll(text.data(), text.size());
    static const std::string spaces(1u << 20, ' ');
    for (std::size_t at = text.size(); at < spacesTo;) {
        const std::size_t n = std::min(spaces.size(), spacesTo - at);
        writeAll(spaces.data(), n);
        at += n;
    }
    if (total > spacesTo && ::ftruncate(fd, static_cast<off_t>(total)) != 0) Fail(path);
    if (::close(fd) != 0) Fail(path);
}

// Content that is parsed, apart from padding.
constexpr std::size_t kContentBudget = 1u << 20;
// Documents the reader parses above this size are loaded now and then only.
constexpr std::size_t kLargeDocument = 8u << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TAppFolder folder;
    static TFuzzHost host(folder.Path());
    static const std::string file = folder.Path() + kCommuniConfigFileName;

    // Expand the program.
    TProgram program(data, size);
    const std::uint8_t prolog = program.Byte() % 4;
    std::vector<TConfigPlan> plans;
    std::uint8_t padMode = 0;
    std::size_t padBytes = 0;
    int padDelta = 0;
    std::string text;
    if (prolog >= 2) text.append("\xEF\xBB\xBF");
    if (prolog == 1 || prolog == 2) text.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    text.append("<ROOT><COMMUNICATIONS>");
    bool full = false;
    for (int step = 0; step < 16 && !program.AtEnd() && !full; ++step) {
        const std::uint8_t op = program.Byte() % 4;
        if (op == 3) {
            padMode = program.Byte() % 3;
            if (padMode == 1) padBytes = program.Word();
            if (padMode == 2) padDelta = program.Byte() % 7 - 3;
            continue;
        }
        TConfigPlan plan;
        std::size_t copies = 1;
        if (op == 2) {
            plan.Stray = true;
        } else {
            if (op == 1) copies = 1 + program.Byte() % 32;
            plan = ReadConfig(program);
        }
        for (std::size_t copy = 0; copy < copies; ++copy) {
            if (text.size() + LeastSize(plan) > kContentBudget) {  // more than the budget: stop here
                full = true;
                break;
            }
            const std::size_t before = text.size();
            RenderConfig(text, plan);
            if (text.size() > kContentBudget) {  // the program asks for more than the budget: stop here
                text.resize(before);
                full = true;
                break;
            }
            plans.push_back(plan);
        }
    }
    text.append("</COMMUNICATIONS></ROOT>\n");

    std::size_t total = text.size();
    if (padMode == 1) total += padBytes;
    if (padMode == 2) total = static_cast<std::size_t>(static_cast<std::int64_t>(kXmlMaxDocumentBytes) + padDelta);
    if (total < text.size()) total = text.size();
    const bool tooLarge = total > kXmlMaxDocumentBytes;
    if (!tooLarge && total > kLargeDocument) {
        using Clock = std::chrono::steady_clock;
        static Clock::time_point last;
        static bool first = true;
        const Clock::time_point now = Clock::now();
        if (!first && now - last < std::chrono::seconds(8)) return 0;
        first = false;
        last = now;
    }
    // Past the limit the padding is a hole: a reader that read the file
    // anyway would show in the heap it takes.
    WriteDocument(file, text, tooLarge ? text.size() : total, total);

    // Load it.
    ScopedHostServices scoped(host);
    TDataVO request;
    std::string message = "untouched";
    TConfigLoadFailure failure;
    bool loaded = false;
    gInUse = 0;
    gPeak = 0;
    gCounting = true;
    try {
        loaded = LoadCommuniConfig(request, message, &failure);
    } catch (...) {
        gCounting = false;
        Check(false, "the loader raised for a configuration whose NAME has a value");
    }
    gCounting = false;
    const std::int64_t peak = gPeak.load();

    // What the file must give.
    const std::string prefix = "网络配置文件[" + file + "]";
    const TOutcome expected = tooLarge ? TOutcome::NotLoadable : Expected(plans);
    switch (expected) {
        case TOutcome::NotLoadable:
            Check(!loaded && message == prefix + "加载失败,请检查!",
                  "a file past the size or depth limit did not fail to load");
            Check(failure.Error == TConfigLoadError::NotLoadable && failure.Path == file,
                  "a file past the size or depth limit not reported as not loadable");
            if (tooLarge) Check(peak < (1 << 20), "a file past the size limit was read");
            break;
        case TOutcome::TooManyServers:
        case TOutcome::Malformed:
            Check(!loaded && message == prefix + "格式不正确,请检查!",
                  "a configuration over the server cap or malformed did not give the format message");
            Check(failure.Error == (expected == TOutcome::TooManyServers ? TConfigLoadError::TooManyServers
                                                                         : TConfigLoadError::Malformed),
                  "the load failure names the wrong reason");
            break;
        case TOutcome::Loaded: {
            Check(loaded && message == "untouched", "a configuration within the limits did not load");
            TObject* stored = request.GetObject(kCommuniConfigKey, nullptr);
            Check((stored != nullptr) == !plans.empty(), "a configuration stored or missing wrongly");
            if (stored == nullptr) break;
            const auto* config = dynamic_cast<const TCommuniConfig*>(stored);
            Check(config != nullptr, "the stored object is not a configuration");
            const TConfigPlan& last = plans.back();
            Check(config->GetName() == last.Name, "the stored configuration is not the last one");
            Check(config->GetDescribe().size() == last.DescribeLength, "DESCRIBE lost or cut");
            Check(config->GetTimeout() == 3000, "TIMEOUT not read");
            const std::size_t servers = last.NoServers() ? 0 : last.Servers;
            Check(static_cast<std::size_t>(config->GetServerCount()) == servers, "not every server was loaded");
            for (std::size_t i = 0; i < servers; ++i) {
                const TCommuniServer& server = config->GetServer(static_cast<std::int32_t>(i));
                if (last.Kind(i) == kFullServer) {
                    Check(server.Address == ServerAddress(last, i) && server.Port == last.Port &&
                              server.Action == ServerAction(i),
                          "a server's fields differ from its element");
                } else {
                    Check(server.Address.empty() && server.Port == 0 && server.Action.empty(),
                          "a server node without values has values");
                }
            }
            break;
        }
    }
    // The file's bytes and their UTF-8 copy, the tree (one node of about
    // 64 bytes for every 4 or more bytes of markup), the index of a node's
    // children and the records: in proportion to the file, past the reader's
    // first page of nodes.
    Check(peak <= static_cast<std::int64_t>(32 * total) + (256 << 10), "the load took heap out of proportion");
    return 0;
}
