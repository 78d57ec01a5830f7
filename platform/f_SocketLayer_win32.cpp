// The use of Winsock: one WSAStartup/WSACleanup pair per TSocketLayerUse.
#include <asio/detail/winsock_init.hpp>  // brings winsock2.h

#include "platform/f_SocketLayer.h"

namespace {

// Every file that includes Asio's socket headers gets a static object
// (asio::detail::winsock_init_instance) whose constructor calls WSAStartup
// unless Winsock is already counted as started, and whose destructor calls
// WSACleanup when it is the last one counted. In upcheck.dll those run from
// the runtime's DllMain, under the loader lock. This object, made before all
// of them (the lowest priority open to programs, 101, runs first), counts
// Winsock as started by the program and calls neither function, so Asio's
// objects only count: they never start or stop Winsock, while loaded, at the
// load or at the unload. Destroyed after them, it leaves the count at zero
// without a WSACleanup. The TSocketLayerUse objects do the real start-up.
__attribute__((init_priority(101))) asio::detail::winsock_init<>::manual gProgramManagesWinsock;

}  // namespace

namespace upcheck {

TSocketLayerUse::TSocketLayerUse() noexcept {
    WSADATA data;
    FError = ::WSAStartup(MAKEWORD(2, 2), &data);
}

TSocketLayerUse::~TSocketLayerUse() {
    if (FError == 0) ::WSACleanup();
}

}  // namespace upcheck
