// The system's proxy as the environment gives it: which variable wins,
// which host no_proxy names, and what an unusable value gives.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "diagnose/f_SystemProxy.h"

using namespace upcheck;

namespace {

// Stands in for the process environment. The returned lookup owns the map by move, so it stays
// valid after this function returns. A name not in the map gives nullopt, while one set to ""
// gives an empty string, so a row can tell an unset variable from an empty one.
TEnvironmentLookup Table(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

}  // namespace

TEST(SystemProxy, TheVariablesInTheirOrderAndNoProxy) {
    using K = TSystemProxy::TKind;
    struct TCase {
        const char* Name;
        // Keys are compared with their case, so http_proxy and HTTP_PROXY are separate entries,
        // and a row can set either alone or both.
        std::map<std::string, std::string> Env;
        const char* Host;
        K Kind;
        // The variable that decided the result: the source of the proxy or of the unusable value,
        // or for Bypassed the variable whose list named the host. It is empty when nothing
        // decided, as for a lone HTTP_PROXY.
        const char* Variable;
        const char* Shown;  // the proxy as shown, for kind Proxy
    } cases[] = {
        {"nothing set", {}, "update.invalid", K::None, "", ""},
        {"http_proxy", {{"http_proxy", "http://127.0.0.1:3128"}}, "update.invalid", K::Proxy, "http_proxy",
         "http://127.0.0.1:3128"},
        {"upper-case HTTP_PROXY alone is ignored", {{"HTTP_PROXY", "http://127.0.0.1:3128"}}, "update.invalid", K::None,
         "", ""},
        {"http_proxy before all_proxy",
         {{"http_proxy", "127.0.0.1:1"}, {"all_proxy", "socks5h://127.0.0.1:2"}, {"ALL_PROXY", "socks4://127.0.0.1:3"}},
         "update.invalid", K::Proxy, "http_proxy", "http://127.0.0.1:1"},
        {"all_proxy before ALL_PROXY", {{"all_proxy", "socks5h://127.0.0.1:2"}, {"ALL_PROXY", "socks4://127.0.0.1:3"}},
         "update.invalid", K::Proxy, "all_proxy", "socks5h://127.0.0.1:2"},
        {"ALL_PROXY", {{"ALL_PROXY", "socks4://127.0.0.1:3"}}, "update.invalid", K::Proxy, "ALL_PROXY",
         "socks4://127.0.0.1:3"},
        {"an empty http_proxy counts as unset", {{"http_proxy", ""}, {"all_proxy", "socks5://127.0.0.1:2"}},
         "update.invalid", K::Proxy, "all_proxy", "socks5://127.0.0.1:2"},
        {"a login, shown without its password", {{"http_proxy", "http://bob:pw@127.0.0.1:3128/"}}, "update.invalid",
         K::Proxy, "http_proxy", "http://bob@127.0.0.1:3128"},
        {"no_proxy names the host", {{"http_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "localhost, .corp.invalid"}},
         "update.corp.invalid", K::Bypassed, "no_proxy", ""},
        {"NO_PROXY when no_proxy is not set", {{"http_proxy", "http://127.0.0.1:3128"}, {"NO_PROXY", "update.invalid"}},
         "UPDATE.invalid", K::Bypassed, "NO_PROXY", ""},
        {"no_proxy rules over NO_PROXY",
         {{"http_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "other.invalid"}, {"NO_PROXY", "update.invalid"}},
         "update.invalid", K::Proxy, "http_proxy", "http://127.0.0.1:3128"},
        {"no_proxy naming another host", {{"http_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "corp.invalid"}},
         "update.invalid", K::Proxy, "http_proxy", "http://127.0.0.1:3128"},
        {"no value that is a URL", {{"http_proxy", "ftp://127.0.0.1:21"}}, "update.invalid", K::Invalid, "http_proxy",
         ""},
        {"a path", {{"all_proxy", "http://127.0.0.1:3128/pac"}}, "update.invalid", K::Invalid, "all_proxy", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSystemProxy found = SystemProxyFor(c.Host, Table(c.Env));
        EXPECT_EQ(found.Kind, c.Kind);
        EXPECT_EQ(found.Variable, c.Variable);
        if (c.Kind == K::Proxy) {
            EXPECT_EQ(ProxyUrlShown(found.Url), c.Shown);
        }
        // An unusable value has to be reported with a reason and must not pass for "no proxy"; the
        // wording of the reason is left open. The other kinds, Bypassed included, must carry no
        // error text.
        if (c.Kind == K::Invalid) {
            EXPECT_FALSE(found.Error.empty());
        } else {
            EXPECT_EQ(found.Error, "");
        }
    }
}

TEST(SystemProxy, NoProxyListsNameHostsDomainsAndNetworks) {
    struct TCase {
        // The variable's whole value: entries stand between commas, with blanks around them
        // ignored. A list that is empty or holds only commas names no host, and a * entry names
        // every host wherever it stands in the list.
        const char* List;
        // Letter case and a final dot make no difference to a host name.
        const char* Host;
        bool Names;
    } cases[] = {
        {"*", "anything.invalid", true},
        {" * ", "10.1.2.3", true},
        {"a.invalid,*", "x.invalid", true},
        {"update.invalid", "update.invalid", true},
        {"update.invalid", "UPDATE.Invalid", true},
        {"update.invalid", "update.invalid.", true},
        {"update.invalid", "mirror.update.invalid", true},
        {".update.invalid", "update.invalid", true},
        {".update.invalid", "mirror.update.invalid", true},
        {"update.invalid", "notupdate.invalid", false},
        {"update.invalid", "update.invalid.example", false},
        {"mirror.update.invalid", "update.invalid", false},
        {"  one.invalid ,  two.invalid  ", "two.invalid", true},
        {",,", "two.invalid", false},
        {"", "two.invalid", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/x", "10.0.0.1", false},
        {"::1", "::1", true},
        {"[::1]", "[::1]", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"127.0.0.1", "::ffff:127.0.0.1", false},  // the families are apart
        {"0.1", "127.0.0.1", false},               // no tail match on addresses
        {"invalid", "update.invalid", true},
    };
    for (const TCase& c : cases) {
        // The rows have no name of their own and several share a list, so the trace needs both
        // list and host to identify a failing row.
        SCOPED_TRACE(std::string(c.List) + " / " + c.Host);
        EXPECT_EQ(NoProxyNames(c.List, c.Host), c.Names);
    }
}
