// The columns of the text report line up as a terminal shows them: by
// display width (a CJK character or a full-width form takes two columns),
// not by bytes, in both languages: the values after the labels, and the
// route, proxy and outcome columns of --diagnose.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "report/f_ReportText.h"
#include "report/f_TerminalText.h"

using namespace upcheck;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The display columns at which the fields of `line` start, a field being
// what follows a run of two blanks or more (and the first one after the
// indent).
std::vector<std::size_t> FieldColumns(const std::string& line) {
    std::vector<std::size_t> columns;
    std::size_t at = line.find_first_not_of(' ');
    columns.push_back(DisplayWidth(line.substr(0, at)));
    while ((at = line.find("  ", at)) != std::string::npos) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) break;
        columns.push_back(DisplayWidth(line.substr(0, at)));
    }
    return columns;
}

// A failing test through a proxy whose name and the servers' are CJK, with
// two routes of --diagnose whose names and proxies take other numbers of
// bytes than of columns.
TTestReport WideReport() {
    TTestReport r;
    r.ConfigFile = "/税务/MainCommunication.ncc";
    r.Proxy.Enabled = true;
    r.Proxy.Type = TProxyScheme::Http;
    r.Proxy.Host = "代理.公司";
    r.Proxy.Port = "3128";
    TServerReport s;
    s.Address = "更新.税务";
    s.Port = 8080;
    s.Ok = false;
    s.Detail = "网络连接异常";
    r.Servers = {s};
    r.Chosen = 0;
    r.Final = TProbeOutcome{};
    r.Final->Cause = TProbeCause::ConnectRefused;
    r.Final->AtProxy = true;
    r.Message = "更新服务器通讯测试失败！";
    r.Detail = "网络连接异常";
    r.Timeout = 5;
    r.ElapsedMs = 4;
    TRouteReport configured;
    configured.Routes = {"configured", "system"};
    configured.ProxyUrl = "http://代理.公司:3128";
    configured.ProxyAddress = "代理.公司:3128";
    configured.Outcome = *r.Final;
    configured.Message = "网络连接异常";
    TRouteReport direct;
    direct.Routes = {"direct"};
    direct.Outcome.Cause = TProbeCause::Ok;
    direct.Outcome.Status = 200;
    configured.System.Source = "internet-settings";  // a note under its line
    r.Alternatives = std::vector<TRouteReport>{configured, direct};
    return r;
}

}  // namespace

TEST(ReportLayout, ColumnsLineUpByDisplayWidthInEitherLanguage) {
    const struct {
        TLanguage Language;
        std::size_t ValueColumn;  // where every labelled line's value starts
        const char* RouteHeading;
        const char* NoteStart;
    } languages[] = {
        {TLanguage::English, 15, "routes:", "note: "},
        {TLanguage::Chinese, 10, "线路：", "注："},
    };
    for (const auto& l : languages) {
        const std::string text = ReportText(ReportInUtf8(WideReport()), l.Language);
        SCOPED_TRACE(text);
        const std::vector<std::string> lines = Lines(text);
        std::size_t labelled = 0, routes = 0;
        std::set<std::vector<std::size_t>> routeColumns;
        bool inRoutes = false;
        for (const std::string& line : lines) {
            if (line == l.RouteHeading) {
                inRoutes = true;
                continue;
            }
            if (line[0] != ' ') {
                inRoutes = false;
                // "label: value" or "标签：值": the value after the label's
                // colon and the blanks that pad it.
                const std::size_t found = line.find(l.Language == TLanguage::English ? ": " : "：");
                const std::size_t colon = found == std::string::npos ? line.size() : found + (l.Language == TLanguage::English ? 1 : 3);
                if (colon >= line.size()) continue;  // a heading ("servers:")
                const std::size_t value = line.find_first_not_of(' ', colon);
                ASSERT_NE(value, std::string::npos) << line;
                EXPECT_EQ(DisplayWidth(line.substr(0, value)), l.ValueColumn) << line;
                ++labelled;
            } else if (inRoutes && line.find(l.NoteStart) == std::string::npos) {
                routeColumns.insert(FieldColumns(line));
                ++routes;
            }
        }
        EXPECT_EQ(labelled, 10u);  // configuration to hint but the servers' heading, and the verdict
        EXPECT_EQ(routes, 2u);
        // One set of columns for the route lines: the route, the
        // proxy and the outcome begin at the same column on each.
        ASSERT_EQ(routeColumns.size(), 1u);
        EXPECT_EQ(routeColumns.begin()->size(), 3u);
    }
    // The Chinese route names and the CJK proxy host are padded by columns:
    // "直接连接" (8 columns, 12 bytes) is padded to the 17 columns of
    // "当前设置+系统代理" (25 bytes), and "-" to the 21 columns of
    // "http://代理.公司:3128" (25 bytes).
    const std::string chinese = ReportText(WideReport(), TLanguage::Chinese);
    EXPECT_NE(chinese.find("\n  当前设置+系统代理  http://代理.公司:3128  连接被拒绝 (网络连接异常)"), std::string::npos)
        << chinese;
    EXPECT_NE(chinese.find("\n  直接连接           -                      已应答"), std::string::npos) << chinese;
}
