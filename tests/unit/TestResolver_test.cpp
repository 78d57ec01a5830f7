// The tests' own resolver (tests/lookups): a test program resolves host names
// from tests/lookups/hosts alone, each name's addresses in the file's order,
// and a name that the file lacks fails without a name server asked; so does
// a program that a test starts with an environment of its own. On Linux and
// under Wine.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include "common/CommandRun.h"
#endif

namespace {

// Listed in the hosts file with 127.0.0.7 and then ::1 (the system's own
// resolver would give ::1 first).
const char kListedName[] = "hosts-file.upcheck.test";

struct TLookup {
    int Code = -1;  // getaddrinfo's
    std::vector<std::string> Addresses;
};

TLookup LookUp(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    TLookup lookup;
    lookup.Code = ::getaddrinfo(name.c_str(), "80", &hints, &list);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        const void* address = entry->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(entry->ai_family, address, text, sizeof text);
        lookup.Addresses.push_back(text);
    }
    if (list != nullptr) ::freeaddrinfo(list);
    return lookup;
}

class TestResolver : public testing::Test {
#ifdef _WIN32
protected:
    void SetUp() override { ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &FData), 0); }
    void TearDown() override { ::WSACleanup(); }

private:
    WSADATA FData{};
#endif
};

TEST_F(TestResolver, NamesComeFromTheTestsHostsFileAloneInItsOrder) {
    // Without the tests' resolver (the program run outside ctest) any name
    // would be asked of the DNS: no lookup then.
    ASSERT_NE(std::getenv("NSS_WRAPPER_HOSTS"), nullptr) << "not run with the tests' resolver (ctest sets it)";
    const TLookup listed = LookUp(kListedName);
    ASSERT_EQ(listed.Code, 0) << kListedName << " is not resolved from tests/lookups/hosts";
    EXPECT_EQ(listed.Addresses, (std::vector<std::string>{"127.0.0.7", "::1"}));
    EXPECT_EQ(LookUp("LocalHost.").Addresses, (std::vector<std::string>{"::1", "127.0.0.1"}));

    const TLookup missing = LookUp("update.invalid");
#ifdef _WIN32
    EXPECT_EQ(missing.Code, WSAHOST_NOT_FOUND);
#else
    EXPECT_EQ(missing.Code, EAI_NONAME);
#endif
    EXPECT_TRUE(missing.Addresses.empty());
}

#ifndef _WIN32
TEST_F(TestResolver, AProgramStartedWithAnEnvironmentOfItsOwnResolvesFromTheFileToo) {
    // The shell looks the name up only when the resolver reached it.
    const upcheck::test::CommandRun run = upcheck::test::RunCommand(
        "/bin/sh", {"-c", std::string("test -n \"$NSS_WRAPPER_HOSTS\" && exec getent ahostsv4 ") + kListedName},
        {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_NE(run.Out.find("127.0.0.7"), std::string::npos) << run.Out;
}
#endif

}  // namespace
