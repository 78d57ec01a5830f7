// The library's own module in the host process.
#pragma once

namespace upcheck {

// Keeps the library loaded until the process ends, from the first call of an
// exported entry on: on Windows the DLL pins itself (GetModuleHandleEx with
// GET_MODULE_HANDLE_EX_FLAG_PIN), so a later FreeLibrary never unmaps it
// and a later LoadLibrary only counts a reference; on POSIX the link does
// the same for every load (-z nodelete) and this does nothing. Called at the
// start of each entry, never under the loader lock; cheap after the first
// time. A pin that fails is tried again at the next call.
void KeepLibraryLoaded() noexcept;

// The library's own start and end, run by the load and unload hooks of this
// layer (the constructor and destructor of the shared object, the DLL's
// process attach and detach). Defined at the top of the library
// (api/f_Units.cpp), so that this layer calls it without knowing what it
// does. Called once each, under the loader's lock on Windows: neither may
// wait for another thread or load a library.
void InitializeUnits() noexcept;
void FinalizeUnits() noexcept;

}  // namespace upcheck
