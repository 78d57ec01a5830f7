// The unwind tables of a shipped Windows binary (upcheck.dll, upcheck.exe)
// are registered with the binary's own, statically linked unwinder, whatever
// else the process has loaded.
//
// With the DWARF-2 exception model of the i686 MinGW-w64 compiler a module
// hands its .eh_frame tables to an unwinder at start-up, and the unwinder
// finds a thrown exception's frames only among the tables handed to it. The
// compiler's start-up object (crtbegin.o, function __gcc_register_frame, run
// from the static constructors, under the loader lock for a DLL) looks for
// a libgcc_s_dw2-1.dll already in the process; when there is one (any
// library built with the shared runtime brings it) it calls LoadLibraryA on
// it and gives the tables to that copy's unwinder instead of its own. Our
// binaries link the runtime statically: their throws unwind with their own
// copy, which then has no tables, and the first exception ends the process
// in std::terminate.
//
// The link (-Wl,--wrap=__gcc_register_frame, cmake/upcheck-win32.cmake)
// sends the start-up's call here instead: the tables go to this module's own
// __register_frame_info, no other module is looked up, and nothing is
// loaded. The tables are never taken back: the unwinder's list and the
// object below live in this module's memory and go with it, and taking them
// back at the end of the process would wait for the unwinder's lock, which a
// thread that ExitProcess stopped in the middle of a throw may hold.
#include <windows.h>

#if defined(__SEH__) || defined(__USING_SJLJ_EXCEPTIONS__) || !defined(__i386__)
#error "written for the DWARF-2 exception model of the i686 MinGW-w64 compiler"
#endif

// A label at the start of this file's own part of the .eh_frame section (the
// tables that the assembler makes of this file's functions come right after
// it). The linker gathers every file's tables into one .eh_frame section,
// so the section that holds this label is the module's table section,
// however the section's name is stored.
asm(".section .eh_frame,\"dr\"\n"
    "upcheck_eh_frame_mark:\n"
    "\t.text\n");
extern "C" const unsigned char UpcheckEhFrameMark[] asm("upcheck_eh_frame_mark");

extern "C" void __register_frame_info(const void* begin, void* object);

// This module's image (the linker's symbol for its first byte).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// The unwinder's record of the registered tables (its struct object, six
// pointers in GCC 12), with room to spare.
alignas(void*) unsigned char gUnwindObject[32 * sizeof(void*)];

// The first byte of the loaded section that holds `address`, from this
// module's section headers; nullptr when none does.
const unsigned char* SectionStart(const unsigned char* address) {
    const auto* image = reinterpret_cast<const unsigned char*>(&__ImageBase);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + __ImageBase.e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
        const unsigned char* start = image + section->VirtualAddress;
        if (address >= start && address < start + section->Misc.VirtualSize) return start;
    }
    return nullptr;
}

}  // namespace

// Called once, by the start-up code, before any other static constructor of
// this module.
extern "C" void __wrap___gcc_register_frame(void) {
    // The section is a run of CIE and FDE records ended by crtend.o's zero
    // word, as the unwinder reads it.
    const unsigned char* tables = SectionStart(UpcheckEhFrameMark);
    if (tables != nullptr) __register_frame_info(tables, gUnwindObject);
}
