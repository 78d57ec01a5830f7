# Settings of the Windows build (MinGW-w64, see cmake/mingw-i686.cmake),
# included by the top-level CMakeLists.txt after upcheck_core is defined.

# The header-only dependencies of the build machine (nlohmann-json, CLI11)
# are reached through a folder of links in the build tree, so that
# /usr/include (the build machine's own C library headers) never gets onto
# the cross compiler's search path.
set(UPCHECK_HEADERS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/header-links)
file(MAKE_DIRECTORY ${UPCHECK_HEADERS_INCLUDE_DIR})

target_include_directories(upcheck_core SYSTEM PUBLIC ${UPCHECK_HEADERS_INCLUDE_DIR})
target_compile_definitions(upcheck_core PUBLIC _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# Sockets, COM and BSTRs (the MSXML reader), and WinHTTP (the user's
# Internet settings, read only by the command's --diagnose: a program that
# does not call DefaultSystemProxy imports nothing from it).
target_link_libraries(upcheck_core PUBLIC ws2_32 ole32 oleaut32 winhttp)

if(CMAKE_CROSSCOMPILING AND UPCHECK_BUILD_TESTS)
  # Test programs run under Wine through a wrapper that gives them a Wine
  # prefix of this build tree, no debug chatter and the Chinese ANSI code page
  # (936) of the suite's users.
  set(UPCHECK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${PROJECT_SOURCE_DIR}/tests/win32/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

  # GoogleTest built from source with the cross compiler.
  if(NOT IS_DIRECTORY /usr/src/googletest)
    message(FATAL_ERROR "/usr/src/googletest not found (install googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)  # no test uses GoogleMock
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

  # Every test needs the running wineserver of the fixture in tests/win32.
  set(UPCHECK_WINE_TEST_PROPERTIES FIXTURES_REQUIRED wineserver)
endif()

# nlohmann-json (header-only, nlohmann-json3-dev) through that folder: its
# package files would put /usr/include on the cross compiler's path.
if(NOT IS_DIRECTORY /usr/include/nlohmann)
  message(FATAL_ERROR "nlohmann-json headers not found in /usr/include (install nlohmann-json3-dev)")
endif()
file(CREATE_LINK /usr/include/nlohmann ${UPCHECK_HEADERS_INCLUDE_DIR}/nlohmann SYMBOLIC)
# CLI11 (header-only, libcli11-dev) for upcheck.exe, the same way.
if(NOT IS_DIRECTORY /usr/include/CLI)
  message(FATAL_ERROR "CLI11 headers not found in /usr/include (install libcli11-dev)")
endif()
file(CREATE_LINK /usr/include/CLI ${UPCHECK_HEADERS_INCLUDE_DIR}/CLI SYMBOLIC)
set(UPCHECK_WIN32_PACKAGES ${CMAKE_BINARY_DIR}/win32-packages)
file(WRITE ${UPCHECK_WIN32_PACKAGES}/nlohmann_json/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
  "    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES \"${UPCHECK_HEADERS_INCLUDE_DIR}\"\n"
  "    INTERFACE_INCLUDE_DIRECTORIES \"${UPCHECK_HEADERS_INCLUDE_DIR}\")\n"
  "endif()\n")
set(nlohmann_json_DIR ${UPCHECK_WIN32_PACKAGES}/nlohmann_json)

# upcheck.dll exports exactly the names in platform/upcheck.def; --kill-at
# keeps the stdcall "@N" forms of the dllexport'ed entries out of the table.
function(upcheck_win32_shared_library target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/upcheck.def)
  target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES PREFIX "")
endfunction()

# upcheck_win32_own_unwind_tables(<target>)
#
# The binary's unwind tables go to its own, statically linked unwinder, even
# when the process has another MinGW runtime (libgcc_s_dw2-1.dll) loaded:
# --wrap sends the start-up code's __gcc_register_frame (crtbegin.o, which
# would load that DLL and register with it) to the registration of
# platform/f_UnwindRegistration_win32.cpp, which must be one of the target's
# own objects (crtend.o, which makes the call, is linked after the
# libraries).
function(upcheck_win32_own_unwind_tables target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/f_UnwindRegistration_win32.cpp)
  target_link_options(${target} PRIVATE -Wl,--wrap=__gcc_register_frame)
endfunction()

# Resource scripts (VERSIONINFO) are compiled by MinGW's windres
# (CMAKE_RC_COMPILER in cmake/mingw-i686.cmake).
enable_language(RC)

set(UPCHECK_COMPANY_NAME "" CACHE STRING
  "CompanyName in the version resource of the shipped Windows binaries (left out when empty)")

# The LegalCopyright of every shipped binary: the project's copyright notice
# and its licence (LICENSE).
set(UPCHECK_LEGAL_COPYRIGHT "Copyright (c) 2026 the upcheck authors. MIT licence.")

# upcheck_add_version_resource(<target> <description> <original file name>)
#
# Gives a shipped binary (upcheck.dll, upcheck.exe) a VERSIONINFO resource:
# file and product version from the project's version (project() in the
# top-level CMakeLists.txt, as a.b.c.d and as text), FileDescription,
# OriginalFilename, InternalName (the file name without its extension),
# ProductName, LegalCopyright (UPCHECK_LEGAL_COPYRIGHT), and CompanyName when UPCHECK_COMPANY_NAME is set. The file type
# is VFT_DLL or VFT_APP after the target's type. The target is listed in the
# global property UPCHECK_VERSIONED_TARGETS, and tests/win32 reads each one's
# resource back under Wine.
function(upcheck_add_version_resource target description original_filename)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(UPCHECK_RC_FILETYPE VFT_DLL)
  elseif(type STREQUAL "EXECUTABLE")
    set(UPCHECK_RC_FILETYPE VFT_APP)
  else()
    message(FATAL_ERROR "upcheck_add_version_resource: ${target} is neither a DLL nor a program")
  endif()
  set(numbers)
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${upcheck_VERSION_${part}}" STREQUAL "")
      list(APPEND numbers 0)
    else()
      list(APPEND numbers ${upcheck_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN numbers "," UPCHECK_RC_VERSION_NUMBERS)
  list(JOIN numbers "." version_dotted)
  set(UPCHECK_RC_VERSION_TEXT ${upcheck_VERSION})
  # In a resource script's string a quote is written twice.
  string(REPLACE "\"" "\"\"" UPCHECK_RC_DESCRIPTION "${description}")
  string(REPLACE "\"" "\"\"" UPCHECK_RC_ORIGINAL_FILENAME "${original_filename}")
  get_filename_component(UPCHECK_RC_INTERNAL_NAME "${original_filename}" NAME_WE)
  string(REPLACE "\"" "\"\"" UPCHECK_RC_INTERNAL_NAME "${UPCHECK_RC_INTERNAL_NAME}")
  set(UPCHECK_RC_PRODUCT_NAME upcheck)
  string(REPLACE "\"" "\"\"" UPCHECK_RC_LEGAL_COPYRIGHT "${UPCHECK_LEGAL_COPYRIGHT}")
  if(UPCHECK_COMPANY_NAME STREQUAL "")
    set(UPCHECK_RC_COMPANY_VALUE "")
  else()
    string(REPLACE "\"" "\"\"" company "${UPCHECK_COMPANY_NAME}")
    set(UPCHECK_RC_COMPANY_VALUE "            VALUE \"CompanyName\", \"${company}\"\n")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/upcheck-version.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
  set_target_properties(${target} PROPERTIES
    UPCHECK_VERSION_NUMBERS ${version_dotted}
    UPCHECK_FILE_DESCRIPTION "${description}"
    UPCHECK_ORIGINAL_FILENAME "${original_filename}")
  set_property(GLOBAL APPEND PROPERTY UPCHECK_VERSIONED_TARGETS ${target})
endfunction()

# upcheck_win32_strip_debug(<target>)
#
# A shipped binary of a Release (or MinSizeRel) build carries no debug
# sections (the static C++ runtime brings its own): after each link the
# debug information is copied to <binary>.debug beside it
# (objcopy --only-keep-debug), the binary is stripped of it and of its symbol
# table (strip --strip-all; the export table of a DLL stays), and names that
# file with a .gnu_debuglink section, where gdb finds it. Builds that ask for
# debug information (Debug, RelWithDebInfo) keep it in the binary. The
# target is listed in the global property UPCHECK_STRIPPED_TARGETS, and
# tests/win32 checks each one.
function(upcheck_win32_strip_debug target)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
    return()
  endif()
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(FATAL_ERROR "upcheck_win32_strip_debug: objcopy and strip of the cross toolchain not found")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE_NAME:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Stripping ${target}; its debug information goes to its .debug file"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES $<TARGET_FILE:${target}>.debug)
  set_property(GLOBAL APPEND PROPERTY UPCHECK_STRIPPED_TARGETS ${target})
endfunction()
