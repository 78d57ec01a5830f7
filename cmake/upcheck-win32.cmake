# Settings of the Windows build (MinGW-w64, see cmake/mingw-i686.cmake),
# included by the top-level CMakeLists.txt after upcheck_core is defined.

# Standalone Asio from libasio-dev: its headers are reached through a folder
# of links in the build tree, so that /usr/include (the build machine's own C
# library headers) never gets onto the cross compiler's search path.
if(NOT EXISTS /usr/include/asio.hpp OR NOT IS_DIRECTORY /usr/include/asio)
  message(FATAL_ERROR "Asio headers not found in /usr/include (install libasio-dev)")
endif()
set(UPCHECK_ASIO_INCLUDE_DIR ${CMAKE_BINARY_DIR}/asio-include)
file(MAKE_DIRECTORY ${UPCHECK_ASIO_INCLUDE_DIR})
file(CREATE_LINK /usr/include/asio ${UPCHECK_ASIO_INCLUDE_DIR}/asio SYMBOLIC)
file(CREATE_LINK /usr/include/asio.hpp ${UPCHECK_ASIO_INCLUDE_DIR}/asio.hpp SYMBOLIC)

target_include_directories(upcheck_core SYSTEM PUBLIC ${UPCHECK_ASIO_INCLUDE_DIR})
target_compile_definitions(upcheck_core PUBLIC _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# Sockets (Asio), COM and BSTRs (the MSXML reader).
target_link_libraries(upcheck_core PUBLIC ws2_32 mswsock ole32 oleaut32)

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
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

  # Every test needs the running wineserver of the fixture in tests/win32.
  set(UPCHECK_WINE_TEST_PROPERTIES FIXTURES_REQUIRED wineserver)
endif()

# nlohmann-json (header-only, nlohmann-json3-dev) the same way as Asio: its
# package files would put /usr/include on the cross compiler's path.
if(NOT IS_DIRECTORY /usr/include/nlohmann)
  message(FATAL_ERROR "nlohmann-json headers not found in /usr/include (install nlohmann-json3-dev)")
endif()
file(CREATE_LINK /usr/include/nlohmann ${UPCHECK_ASIO_INCLUDE_DIR}/nlohmann SYMBOLIC)
# CLI11 (header-only, libcli11-dev) for upcheck.exe, the same way.
if(NOT IS_DIRECTORY /usr/include/CLI)
  message(FATAL_ERROR "CLI11 headers not found in /usr/include (install libcli11-dev)")
endif()
file(CREATE_LINK /usr/include/CLI ${UPCHECK_ASIO_INCLUDE_DIR}/CLI SYMBOLIC)
set(UPCHECK_WIN32_PACKAGES ${CMAKE_BINARY_DIR}/win32-packages)
file(WRITE ${UPCHECK_WIN32_PACKAGES}/nlohmann_json/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
  "    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES \"${UPCHECK_ASIO_INCLUDE_DIR}\"\n"
  "    INTERFACE_INCLUDE_DIRECTORIES \"${UPCHECK_ASIO_INCLUDE_DIR}\")\n"
  "endif()\n")
set(nlohmann_json_DIR ${UPCHECK_WIN32_PACKAGES}/nlohmann_json)

# upcheck.dll exports exactly the names in platform/upcheck.def; --kill-at
# keeps the stdcall "@N" forms of the dllexport'ed entries out of the table.
function(upcheck_win32_shared_library target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/upcheck.def)
  target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES PREFIX "")
endfunction()
