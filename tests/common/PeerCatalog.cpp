// The fixed facts of the real peers (see Peers.h), shared by the Linux
// harness that starts them and by the Windows tests that reach them.
#include "common/Peers.h"

namespace upcheck::test {

const std::vector<int>& OriginStatusCodes() {
    // No 408: nginx closes the connection without a reply for that code.
    static const std::vector<int> codes = {200, 204, 301, 302, 304, 400, 401, 402, 403, 404, 405,
                                           406, 407, 409, 410, 411, 412, 413, 414, 500};
    return codes;
}

std::string OriginStatusPath(int code) { return "status/" + std::to_string(code); }

std::string OriginLocationPath() { return "status/200-location"; }

std::string ProxyFilteredPath() { return "filtered-by-proxy"; }

PeerLogin SocksPeerLogin() { return {"sockuser", "S0cksPass"}; }
PeerLogin HttpProxyPeerLogin() { return {"proxyuser", "Pr0xyPass"}; }

const char* PeerKindName(PeerKind kind) {
    switch (kind) {
        case PeerKind::Origin: return "Origin";
        case PeerKind::Socks5: return "Socks5";
        case PeerKind::Socks5Login: return "Socks5Login";
        case PeerKind::Dante: return "Dante";
        case PeerKind::HttpProxy: return "HttpProxy";
        case PeerKind::HttpProxyLogin: return "HttpProxyLogin";
        case PeerKind::SquidLogin: return "SquidLogin";
    }
    return "?";
}

}  // namespace upcheck::test
