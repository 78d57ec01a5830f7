// Overwriting memory that held a secret (a password, login bytes), so that
// no copy is left behind in freed blocks, stacks or a crash dump.
#pragma once

#include <cstddef>

namespace upcheck {

// Sets the `size` bytes at `data` to zero. The writes are done even when the
// memory is never read again (the compiler may not drop them as dead
// stores). Any thread may call it; `data` may be null when `size` is 0.
void SecureWipe(void* data, std::size_t size) noexcept;

}  // namespace upcheck
