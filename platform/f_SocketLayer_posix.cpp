// POSIX sockets need no start: the use of the socket layer is empty.
#include "platform/f_SocketLayer.h"

namespace upcheck {

TSocketLayerUse::TSocketLayerUse() noexcept = default;
TSocketLayerUse::~TSocketLayerUse() = default;

}  // namespace upcheck
