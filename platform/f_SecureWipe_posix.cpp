#include <string.h>  // explicit_bzero (glibc 2.25 and later)

#include "platform/f_SecureWipe.h"

namespace upcheck {

void SecureWipe(void* data, std::size_t size) noexcept {
    if (size != 0) ::explicit_bzero(data, size);
}

}  // namespace upcheck
