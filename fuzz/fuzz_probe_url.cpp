// Fuzz target: the probe's request assembly from configured text (server
// address, port text, action) and the user's proxy login. The first three
// bytes give the lengths of the address, the port text and the user (each
// below 64); they follow, then the action; the password is the action's
// first 32 bytes.
//
// Whatever the texts hold, a request that is formed has exactly its own
// lines: the request line with two spaces, the fixed headers, the blank line;
// no other CR, LF or control byte anywhere, and a target of allowed bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "protocol/f_HttpCodec.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

bool IsRequestTargetByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '#' && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
           c != '`' && c != '{' && c != '|' && c != '}';
}

std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t addressLength = data[0] % 64, portLength = data[1] % 64, userLength = data[2] % 64;
    if (size < 3 + addressLength + portLength + userLength) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view address = input.substr(3, addressLength);
    const std::string_view port = input.substr(3 + addressLength, portLength);
    const std::string_view user = input.substr(3 + addressLength + portLength, userLength);
    const std::string_view action = input.substr(3 + addressLength + portLength + userLength);
    const std::string_view password = action.substr(0, 32);

    // Escaping is stable: what it gives stays as it is.
    const std::string escaped = PercentEncodeTarget(action);
    Check(PercentEncodeTarget(escaped) == escaped, "escaping an escaped target changes it");
    for (char c : escaped) Check(IsRequestTargetByte(c), "escaped target keeps a byte that is not allowed raw");

    const auto url = BuildProbeUrl(address, port, action);
    if (!url) return 0;
    Check(url->rfind("http://", 0) == 0, "probe URL without its scheme");
    const auto target = ParseProbeUrl(*url);
    if (!target) return 0;

    Check(!target->Host.empty(), "empty host taken");
    Check(target->Port != 0, "port 0 taken");
    for (char c : target->HostHeader)
        Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '/', "Host header with a control byte, space or slash");
    Check(!target->Path.empty() && target->Path.front() == '/', "target path does not start with a slash");
    for (char c : target->Path) Check(IsRequestTargetByte(c), "target path holds a byte that is not allowed raw");

    for (int form = 0; form < 4; ++form) {
        const bool absolute = (form & 1) != 0, login = (form & 2) != 0;
        const TSecretText request = BuildHeadRequest(*target, absolute, login, user, password);
        const std::size_t headEnd = request.find("\r\n\r\n");
        Check(headEnd != std::string::npos && headEnd + 4 == request.size(), "request does not end at its blank line");
        const std::size_t lines = 5 + (login ? 1 : 0);
        Check(Count(request, "\r\n") == lines + 1, "request holds extra line ends");
        for (std::size_t i = 0; i < request.size(); ++i) {
            const auto u = static_cast<unsigned char>(request[i]);
            if (request[i] == '\r') Check(i + 1 < request.size() && request[i + 1] == '\n', "bare CR in the request");
            else if (request[i] == '\n') Check(i > 0 && request[i - 1] == '\r', "bare LF in the request");
            else Check(u >= 0x20 && u != 0x7F, "control byte in the request");
        }
        const std::string_view requestLine(request.data(), request.find("\r\n"));
        Check(Count(requestLine, " ") == 2, "request line with other than two spaces");
        const std::string expectedTarget = absolute ? target->AbsoluteTarget() : target->Path;
        Check(requestLine == "HEAD " + expectedTarget + " HTTP/1.1", "request line is not HEAD target HTTP/1.1");
    }
    return 0;
}
