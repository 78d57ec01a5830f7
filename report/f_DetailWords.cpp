/*
 * Turns the probe's English texts into Chinese by matching them against known phrases, and leaves
 * a text it does not recognise unchanged. A detail is first compared whole with a table, then with
 * patterns that enclose a number, then split at its first colon, and last matched by its
 * beginning. An empty string is the private helpers' sign for no match, which is what lets
 * DetailWords fall back to the original. The setup failures take another path: their Chinese
 * sentence is built from the failure's enum value and the report's file and reason, not from the
 * English text. No state is kept between calls.
 */
#include "report/f_DetailWords.h"

#include <cstddef>
#include <utility>

#include "config/f_LoadCommuniConfig.h"
#include "connect/f_TestReport.h"
#include "platform/f_ProfileFile.h"

namespace upcheck {

namespace {

// A text shorter than the start is no special case: substr clamps the length, so the comparison
// simply fails.
bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

bool EndsWith(std::string_view text, std::string_view end) {
    // The size test has to come first. For a shorter text the subtraction would wrap round to a
    // huge position, and substr would throw std::out_of_range.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// "<start>N<end>" with N a run of digits: N; empty otherwise.
std::string_view NumberBetween(std::string_view text, std::string_view start, std::string_view end) {
    // The length must exceed both ends together, which rules out an empty number and ends that
    // overlap. "reply code " with the start "reply code " and an empty end has 11 characters
    // against 11, so it gives nothing. The result is a view into the text and lives no longer than
    // it.
    if (!StartsWith(text, start) || !EndsWith(text, end) || text.size() <= start.size() + end.size()) return {};
    const std::string_view number = text.substr(start.size(), text.size() - start.size() - end.size());
    for (const char c : number) {
        if (c < '0' || c > '9') return {};
    }
    return number;
}

// The probe's texts that are said the same way every time.
constexpr std::pair<const char*, const char*> kFixed[] = {
    // The meanings of SOCKS replies (protocol/f_Socks.h).
    {"request granted", "请求已获准"},
    {"request rejected or failed", "请求被拒绝或失败"},
    {"request rejected: the proxy cannot reach the client's identd", "请求被拒绝：代理无法连到客户端的 identd 服务"},
    {"request rejected: identd reports a different user id", "请求被拒绝：identd 服务报告的用户标识不同"},
    {"succeeded", "成功"},
    {"general SOCKS server failure", "SOCKS 服务器一般故障"},
    {"connection not allowed by ruleset", "规则不允许该连接"},
    {"network unreachable", "网络不可达"},
    {"host unreachable", "主机不可达"},
    {"connection refused", "连接被拒绝"},
    {"TTL expired", "TTL 已过期"},
    {"command not supported", "不支持该命令"},
    {"address type not supported", "不支持该地址类型"},
    {"no acceptable authentication method", "没有可接受的认证方式"},
    {"user name or password refused", "用户名或口令被拒绝"},
    // What the handshakes found (protocol/f_Handshake.cpp).
    {"the SOCKS 4 reply is not SOCKS 4", "应答不符合 SOCKS 4 协议"},
    {"the SOCKS 5 method reply is not SOCKS 5", "认证方式应答不符合 SOCKS 5 协议"},
    {"the SOCKS 5 login reply is malformed", "SOCKS 5 登录应答格式错误"},
    {"the SOCKS 5 reply is not SOCKS 5", "应答不符合 SOCKS 5 协议"},
    {"SOCKS 5 proxy accepts none of the offered methods", "SOCKS 5 代理不接受所提供的任何认证方式"},
    {"SOCKS 5 login refused", "SOCKS 5 登录被拒绝"},
    {"the reply is not HTTP", "应答不是 HTTP"},
    {"the reply head is too large", "应答头过大"},
    // The stream, the transport and the waiter.
    {"connect time-out", "连接超时"},
    {"reply time-out", "应答超时"},
    {"cancelled", "已取消"},
    {"given up", "已放弃"},
    {"cancelled before the request started", "请求开始之前已取消"},
    {"no thread could be started for the probe", "无法为探测启动线程"},
    {"the probe failed unexpectedly", "探测意外失败"},
    {"the probes ran out of memory", "探测时内存不足"},
    {"no SOCKS proxy host", "没有设置 SOCKS 代理主机"},
    {"SOCKS 4 user id holds a NUL byte", "SOCKS 4 用户标识含有 NUL 字节"},
    {"SOCKS 5 user or password longer than 255 bytes", "SOCKS 5 用户名或口令超过 255 字节"},
    {"host name not fit for SOCKS 5", "主机名不适用于 SOCKS 5"},
};

// The name of a read in a failure's detail (the `what` of IProbeStream::ReadSome).
std::string ReadWords(std::string_view what) {
    static constexpr std::pair<const char*, const char*> kReads[] = {
        {"reply head", "应答头"},
        {"SOCKS 4 reply", "SOCKS 4 应答"},
        {"SOCKS 5 method reply", "SOCKS 5 认证方式应答"},
        {"SOCKS 5 login reply", "SOCKS 5 登录应答"},
        {"SOCKS 5 connect reply", "SOCKS 5 连接应答"},
    };
    for (const auto& [english, chinese] : kReads) {
        // The name must match in full, so the order of the table does not matter and "reply head
        // after an interim 100 reply" is left to the pattern below, which takes 100 out of it.
        if (what == english) return chinese;
    }
    if (const std::string_view code = NumberBetween(what, "reply head after an interim ", " reply"); !code.empty()) {
        return "临时应答 " + std::string(code) + " 之后的应答头";
    }
    return std::string();
}

// Every fixed phrase in Chinese, with what it quotes as it is; empty for a
// text that is none of them.
std::string ChineseDetail(std::string_view text) {
    // Comparison is exact and case-sensitive: "connection refused", a SOCKS meaning, is translated
    // here, while the system's "Connection refused" passes through every step and stays in
    // English.
    for (const auto& [english, chinese] : kFixed) {
        if (text == english) return chinese;
    }
    // An empty end matches any text, so the digits must run to the very end: "reply code 91" gives
    // 91, but "reply code 91 x" gives nothing.
    if (const std::string_view code = NumberBetween(text, "reply code ", ""); !code.empty()) {
        return "应答码 " + std::string(code);
    }
    for (const char* version : {"4", "5"}) {
        // The version is part of the start, so each round accepts only its own protocol. The
        // number found is a view into the text, not into this temporary string.
        const std::string start = std::string("SOCKS ") + version + " proxy refused the connection (";
        if (const std::string_view code = NumberBetween(text, start, ")"); !code.empty()) {
            return std::string("SOCKS ") + version + " 代理拒绝了连接（" + std::string(code) + "）";
        }
    }
    if (const std::string_view code = NumberBetween(text, "SOCKS 5 proxy chose a method that was not offered (", ")");
        !code.empty()) {
        return "SOCKS 5 代理选择了未提供的认证方式（" + std::string(code) + "）";
    }
    if (const std::string_view seconds = NumberBetween(text, "given up after ", " s"); !seconds.empty()) {
        return std::string(seconds) + " 秒后已放弃";
    }
    // "<what>: connection closed early", "<what>: <system text>".
    if (const std::size_t colon = text.find(": "); colon != std::string_view::npos) {
        // The split is at the first ": ", so later colons stay in the rest, which is quoted as it
        // is. If the head names no read, as in "send failed: X", nothing is returned here and the
        // tables below get their turn.
        const std::string_view head = text.substr(0, colon), rest = text.substr(colon + 2);
        if (const std::string read = ReadWords(head); !read.empty()) {
            return read + "：" + (rest == "connection closed early" ? std::string("连接被提前关闭") : std::string(rest));
        }
    }
    static constexpr std::pair<const char*, const char*> kQuoting[] = {
        {"send failed: ", "发送失败：{}"},
        {"connection failed: ", "连接失败：{}"},
        {"cannot make a socket: ", "无法创建套接字：{}"},
        {"no IPv4 address for ", "{} 没有 IPv4 地址"},
        {"no address for ", "{} 没有地址"},
    };
    for (const auto& [start, chinese] : kQuoting) {
        // The empty name in the list fills the "{}" of the Chinese phrase with whatever follows
        // the matched start, even when that is nothing.
        if (StartsWith(text, start)) return Fill(chinese, {{"", std::string(text.substr(std::string_view(start).size()))}});
    }
    // "cannot resolve NAME: TEXT", "cannot connect to ADDRESS: TEXT".
    for (const auto& [start, chinese] : {std::pair<const char*, const char*>{"cannot resolve ", "无法解析 {name}：{text}"},
                                         std::pair<const char*, const char*>{"cannot connect to ", "无法连接 {name}：{text}"}}) {
        if (!StartsWith(text, start)) continue;
        const std::string_view rest = text.substr(std::string_view(start).size());
        // The colon must be followed by a space, so the one in an address with a port, as in
        // "cannot connect to host:80: timed out", does not split it: the name is host:80 and the
        // text is timed out.
        const std::size_t colon = rest.find(": ");
        if (colon == std::string_view::npos) continue;
        return Fill(chinese, {{"name", std::string(rest.substr(0, colon))}, {"text", std::string(rest.substr(colon + 2))}});
    }
    return std::string();
}

}  // namespace

std::string DetailWords(std::string_view text, TLanguage language) {
    if (language == TLanguage::Chinese) {
        // An empty result means no match, so an unknown or empty text falls through to the copy
        // below.
        if (std::string chinese = ChineseDetail(text); !chinese.empty()) return chinese;
    }
    return std::string(text);
}

std::string SetupFailureWords(const TTestReport& report, TLanguage language) {
    if (!report.Error) return std::string();
    // Without a failure kind there is nothing to build a Chinese sentence from, so the English
    // error is given in both languages.
    if (language == TLanguage::English || !report.SetupFailure) return *report.Error;
    // The same sentences as SetupFailureText (connect/f_TestReport.cpp), in Chinese.
    const auto named = [](const std::string& path) { return path.empty() ? std::string() : " " + path + " "; };
    const std::string& file = report.SetupFile;
    const std::string& configFile = report.ConfigFile;
    switch (*report.SetupFailure) {
        case TSetupFailure::SettingsFileTooLarge:
            // The shift turns bytes into whole MiB and drops a remainder: a limit of 4194304 bytes
            // would read as 4. An empty path adds neither a name nor its surrounding spaces, so
            // the sentence still reads on.
            return "未读取设置：文件" + named(file) + "超过 " + std::to_string(kMaxProfileBytes >> 20) + " MiB";
        case TSetupFailure::SettingsFileUnreadable:
            return "未读取设置：无法读取文件" + named(file) +
                   (report.SetupReason.empty() ? std::string() : "（" + report.SetupReason + "）");
        case TSetupFailure::SettingsUnreadable: return "无法读取用户的代理设置";
        case TSetupFailure::ConfigMissing: return "配置文件" + named(file) + "不存在";
        case TSetupFailure::ConfigNotLoadable:
            // With the system's reason the file was never read: it is not said to be broken.
            if (!report.SetupReason.empty()) {
                std::string reason = report.SetupReason;
                if (const std::string_view suffix = kOutOfDescriptorsReason; EndsWith(reason, suffix)) {
                    // EndsWith has shown that the reason is at least as long as the suffix, so the
                    // subtraction cannot wrap. Only the suffix is replaced by Chinese words; the
                    // system's own text before it is kept.
                    reason.resize(reason.size() - suffix.size());
                    reason += "：进程的文件描述符已用尽，因此没有打开该文件（文件本身未经检查）";
                }
                return "无法读取配置文件" + named(file) + "：" + reason;
            }
            return "无法加载配置文件" + named(file) + "：文件无法读取、过大，或不是格式正确的 XML";
        case TSetupFailure::ConfigMalformed:
            return "配置文件" + named(file) + "格式有误：某个配置没有 NAME，或其中某个元素的值无效";
        case TSetupFailure::TooManyServers:
            return "配置文件" + named(file) + "的一个配置中列出了超过 " + std::to_string(kMaxServersPerConfig) +
                   " 台服务器";
        case TSetupFailure::ConfigUnavailable: return "无法加载配置";
        // This failure and the next name the configuration file itself, ConfigFile, where the
        // cases above name SetupFile, the file the failure was about.
        case TSetupFailure::NoConfiguration: return "配置文件" + named(configFile) + "中没有任何配置";
        case TSetupFailure::NoServers: return "配置文件" + named(configFile) + "的配置中没有列出任何服务器";
        case TSetupFailure::ProxyLoginInvalid: return "代理登录设置 ProxyAuthor 既不是数字，也不是 true 或 false";
    }
    // Reached for a failure kind that has no case above; the English error is better than an empty
    // reason.
    return *report.Error;
}

}  // namespace upcheck
