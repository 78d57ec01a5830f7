// The probe socket's address texts (platform/f_ProbeSocket.h): IP literals are
// read and written as the system reads and writes them, so that the probe's
// address in the report ("127.0.0.1:80", "[::1]:80") and the address sent
// to a SOCKS 5 proxy keep their form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/f_ProbeSocket.h"
#include "platform/f_SocketLayer.h"

using namespace upcheck;

TEST(ProbeSocketAddresses, LiteralsReadAndWrittenBack) {
    const TSocketLayerUse sockets;
    ASSERT_TRUE(sockets.Started());
    const struct {
        const char* text;
        bool v6;
        const char* written;  // nullptr: no literal
    } rows[] = {
        {"127.0.0.1", false, "127.0.0.1"},
        {"0.0.0.0", false, "0.0.0.0"},
        {"255.255.255.255", false, "255.255.255.255"},
        {"10.20.30.40", false, "10.20.30.40"},
        {"192.168.100.9", false, "192.168.100.9"},
        {"::1", true, "::1"},
        {"::", true, "::"},
        {"2001:db8:0:0:0:0:0:1", true, "2001:db8::1"},
        {"::ffff:127.0.0.1", true, "::ffff:127.0.0.1"},
        {"origin.test", false, nullptr},
        {"localhost", false, nullptr},
        {"", false, nullptr},
        {"1.2.3.4.5", false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const std::optional<TSocketAddress> address = ParseIpLiteral(row.text);
        EXPECT_EQ(address.has_value(), row.written != nullptr);
        if (!address || row.written == nullptr) continue;
        EXPECT_EQ(address->V6, row.v6);
        EXPECT_EQ(IpAddressText(*address), row.written);
    }
    const std::optional<TSocketAddress> loopback = ParseIpLiteral("127.0.0.1");
    ASSERT_TRUE(loopback.has_value());
    EXPECT_EQ(loopback->Bytes[0], 127);
    EXPECT_EQ(loopback->Bytes[3], 1);
}
