// The use of Winsock: one WSAStartup/WSACleanup pair per TSocketLayerUse.
#include <winsock2.h>

#include "platform/f_SocketLayer.h"

namespace upcheck {

TSocketLayerUse::TSocketLayerUse() noexcept {
    WSADATA data;
    FError = ::WSAStartup(MAKEWORD(2, 2), &data);
}

TSocketLayerUse::~TSocketLayerUse() {
    if (FError == 0) ::WSACleanup();
}

}  // namespace upcheck
