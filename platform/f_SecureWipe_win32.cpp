/*
 * Hands the buffer to SecureZeroMemory, and touches nothing when size is 0.
 */
#include <windows.h>  // SecureZeroMemory

#include "platform/f_SecureWipe.h"

namespace upcheck {

void SecureWipe(void* data, std::size_t size) noexcept {
    if (size != 0) ::SecureZeroMemory(data, size);
}

}  // namespace upcheck
