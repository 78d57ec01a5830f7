// Start and end of the library's units, run when the library is loaded into a
// process and when it is unloaded.
#pragma once

namespace upcheck {

void InitializeUnits() noexcept;
void FinalizeUnits() noexcept;

}  // namespace upcheck
