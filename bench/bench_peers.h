// The benchmark's peers on fixed ports of 127.0.0.1: the same nginx origin,
// HTTP proxies and SOCKS proxies as the tests' peer set (tests/common/
// Peers.h), each started with a configuration of its own in a private
// temporary folder and stopped by its process id, but on ports chosen by the
// caller, so that every run talks to the same ports (the Host header, the
// proxies' targets and the request bytes stay the same from run to run).
// Linux only.
#pragma once

#include <cstdint>
#include <memory>

#include "common/Peers.h"

namespace upcheck::bench {

// nginx with the tests' locations (OriginStatusPath(200), ...).
std::unique_ptr<test::PeerProcess> StartOriginOn(std::uint16_t port);
// tinyproxy without login.
std::unique_ptr<test::PeerProcess> StartTinyproxyOn(std::uint16_t port);
// squid demanding test::HttpProxyPeerLogin().
std::unique_ptr<test::PeerProcess> StartSquidOn(std::uint16_t port);
// dante-server: SOCKS 4 and 5, no login.
std::unique_ptr<test::PeerProcess> StartDanteOn(std::uint16_t port);
// microsocks demanding test::SocksPeerLogin().
std::unique_ptr<test::PeerProcess> StartMicrosocksLoginOn(std::uint16_t port);

}  // namespace upcheck::bench
