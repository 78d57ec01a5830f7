/*
 * Holds the check of an encoding name that the POSIX and Windows converters both make before they
 * look for a converter by it.
 */
#include "platform/f_TextEncoding.h"

namespace upcheck {

bool IsPlainEncodingName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!isLetter(name[0])) return false;
    for (char c : name) {
        if (!(isLetter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

}  // namespace upcheck
