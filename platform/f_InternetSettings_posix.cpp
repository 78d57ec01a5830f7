// POSIX systems keep no Internet settings of their own: the environment
// (http_proxy and the like) names the system's proxy there.
#include "platform/f_InternetSettings.h"

namespace upcheck {

std::optional<TInternetSettings> ReadInternetSettings() { return std::nullopt; }

}  // namespace upcheck
