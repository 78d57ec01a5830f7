/*
 * Writes an address's first four bytes as dotted decimal, digit by digit.
 */
#include "platform/f_ProbeSocket.h"

namespace upcheck {

std::string DottedQuad(const TSocketAddress& address) {
    std::string out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i != 0) out += '.';
        const unsigned part = address.Bytes[i];
        if (part >= 100) out += static_cast<char>('0' + part / 100);
        // For 105 this gives 105 / 10 % 10 = 0, keeping the inner zero.
        if (part >= 10) out += static_cast<char>('0' + part / 10 % 10);
        out += static_cast<char>('0' + part % 10);
    }
    return out;
}

}  // namespace upcheck
