// Several host threads calling the library's entries at the same time, each
// test reading and deciphering the proxy settings and publishing them to the
// process-wide record while the others read theirs: every call must succeed,
// every report must be whole. Run under AddressSanitizer and
// ThreadSanitizer, which see a torn record or a race on it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HostFolder.h"
#include "common/Peers.h"
#include "upcheck/upcheck.h"

using namespace upcheck;
using namespace upcheck::host_test;
using namespace upcheck::test;

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 4000;
const char kUser[] = "update-check-service-account";

}  // namespace

TEST(HostThreads, EightThreadsCallBothEntriesFourThousandTimesEach) {
    const std::unique_ptr<PeerProcess> origin = StartNginxOrigin();
    THostFolder folder;
    folder.WriteConfig(CommunicationXml({{"127.0.0.1", origin->PortText()}, {"127.0.0.1", origin->PortText()}}, 3000));
    // Direct, but with a marked login and a stored password, so that every
    // call deciphers and publishes a password.
    // Texts longer than a string's inline buffer, so that every reading
    // allocates and frees them.
    folder.WriteUser(false, "http", "3128", kUser, cipher_testing::Encipher("a-password-of-32-characters-long", kKeys, 17));
    folder.Export();

    TLoadedLibrary library(UPCHECK_LIBRARY_PATH);
    ASSERT_TRUE(library.Loaded()) << ::dlerror();

    std::atomic<int> failedTests{0}, failedReports{0}, calls{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            std::vector<char> buffer(64 * 1024);
            for (int i = 0; i < kCallsPerThread; ++i) {
                // Half the threads start with each entry, then alternate.
                if ((i + t) % 2 == 0) {
                    if (!library.Test()) failedTests.fetch_add(1);
                } else {
                    std::size_t required = 0;
                    int status = -1;
                    const bool reachable = library.Report(buffer.data(), buffer.size(), &required, &status);
                    const bool whole = status == UPCHECK_REPORT_OK && required == std::strlen(buffer.data()) + 1 &&
                                       std::strstr(buffer.data(), "\"reachable\":true") != nullptr &&
                                       std::strstr(buffer.data(), (std::string("\"user\":\"") + kUser + "\"").c_str()) != nullptr;
                    if (!reachable || !whole) failedReports.fetch_add(1);
                }
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(calls.load(), kThreads * kCallsPerThread);
    EXPECT_EQ(failedTests.load(), 0);
    EXPECT_EQ(failedReports.load(), 0);
    EXPECT_EQ(library.Unload(), 0);
}
