# The installed library as a consumer sees it (cmake -P). Installs the build
# into a stage folder (cmake --install --prefix), copies the consumer program
# and project into a temporary folder outside the source tree, and builds it
# twice: with the flags of pkg-config (upcheck.pc) and with CMake's
# find_package(upcheck). Each build runs the test with an application folder
# that holds no configuration, so that the test fails at once and always
# alike, and its JSON report is checked field by field.
#
# Variables: BUILD_DIR, CONSUMER_DIR, SOURCE_DIR, C_COMPILER, CXX_COMPILER, PKG_CONFIG,
# GENERATOR, VERSION, VERSION_MAJOR, LIBDIR (the build's CMAKE_INSTALL_LIBDIR).
cmake_minimum_required(VERSION 3.25)

# Every failed check is said and counted; the test fails at the end.
function(fail)
  message(SEND_ERROR ${ARGN})
  set_property(GLOBAL APPEND PROPERTY upcheck_consumer_failures x)
endfunction()

function(run_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name} failed (${status}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND mktemp -d -t upcheck-consumer.XXXXXX OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT IS_DIRECTORY "${work}")
  message(FATAL_ERROR "no temporary folder")
endif()
cmake_path(IS_PREFIX SOURCE_DIR "${work}" NORMALIZE inside)
if(inside)
  message(FATAL_ERROR "the temporary folder ${work} lies inside the source tree")
endif()
set(stage "${work}/stage")
set(app "${work}/app")          # an application folder without configuration
file(MAKE_DIRECTORY "${app}")

# --- the staged install -------------------------------------------------
run_step("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${stage}")
set(lib "${stage}/${LIBDIR}")
foreach(path
    "${LIBDIR}/libupcheck.so.${VERSION}" "${LIBDIR}/libupcheck.so.${VERSION_MAJOR}" "${LIBDIR}/libupcheck.so"
    include/upcheck/upcheck.h "${LIBDIR}/pkgconfig/upcheck.pc"
    "${LIBDIR}/cmake/upcheck/upcheckConfig.cmake" "${LIBDIR}/cmake/upcheck/upcheckConfigVersion.cmake"
    bin/upcheck share/man/man1/upcheck.1.gz share/bash-completion/completions/upcheck
    share/upcheck/prometheus/upcheck-rules.yml)
  if(NOT EXISTS "${stage}/${path}")
    fail("the install lacks ${path}")
  endif()
endforeach()
# Debian's per-package files belong to the packages, not to an install.
if(EXISTS "${stage}/share/doc")
  fail("cmake --install installed share/doc, which only the packages hold")
endif()
execute_process(COMMAND readelf -d "${lib}/libupcheck.so.${VERSION}" OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "Library soname: \\[libupcheck\\.so\\.${VERSION_MAJOR}\\]")
  fail("the soname is not libupcheck.so.${VERSION_MAJOR}:\n${dynamic}")
endif()
# The library as built: never unmapped (-z nodelete), the two entries alone.
if(NOT dynamic MATCHES "Flags:[^\n]*NODELETE")
  fail("libupcheck.so is not linked with -z nodelete:\n${dynamic}")
endif()
execute_process(COMMAND nm -D --defined-only "${lib}/libupcheck.so.${VERSION}" OUTPUT_VARIABLE symbols)
string(REGEX MATCHALL "[^ \n]+\n" symbols "${symbols}")
list(TRANSFORM symbols STRIP)
list(SORT symbols)
if(NOT symbols STREQUAL "TestUpdateServer;TestUpdateServerReport")
  fail("libupcheck.so exports '${symbols}', not the two entries alone")
endif()
execute_process(COMMAND "${stage}/bin/upcheck" --version OUTPUT_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT said STREQUAL "upcheck ${VERSION}")
  fail("the installed command says '${said}'")
endif()

# --- the consumer, outside the source tree ---------------------------------
file(COPY "${CONSUMER_DIR}/consumer.c" "${CONSUMER_DIR}/CMakeLists.txt" DESTINATION "${work}/src")

# One field of the report (in check_consumer): its value as string(JSON GET)
# gives it (booleans as ON/OFF).
macro(expect_field want)
  string(JSON got ERROR_VARIABLE jerr GET "${report}" ${ARGN})
  if(jerr OR NOT got STREQUAL "${want}")
    fail("${name}: ${ARGN} is '${got}' ${jerr}, expected '${want}'\n${report}")
  endif()
endmacro()

# Runs a consumer program and checks its report: the test cannot start, as
# the application folder holds no MainCommunication.ncc.
function(check_consumer name program)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "UPCHECK_APP_DIR=${app}" "UPCHECK_USER_CONFIG=${work}/no-user.ini" ${ARGN}
            "${program}"
    RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 1)
    fail("${name}: exit status ${status} (1, not reachable, expected)\n${report}\n${err}")
    return()
  endif()
  set(config "${app}/MainCommunication.ncc")
  expect_field(OFF reachable)
  expect_field("${config}" config_file)
  expect_field("the configuration file ${config} does not exist" error)
  expect_field("网络配置文件[${config}]不存在,请检查配置!" message)
  expect_field("" detail)
  expect_field(OFF proxy enabled)
  expect_field(settings proxy source)
  expect_field(http proxy type)
  expect_field(80 proxy port)
  foreach(key chosen final alternatives verdict)
    string(JSON type ERROR_VARIABLE jerr TYPE "${report}" ${key})
    if(NOT type STREQUAL "NULL")
      fail("${name}: ${key} is ${type} ${jerr}, expected null")
    endif()
  endforeach()
  string(JSON servers ERROR_VARIABLE jerr LENGTH "${report}" servers)
  if(jerr OR NOT servers EQUAL 0)
    fail("${name}: servers has ${servers} entries ${jerr}, expected none")
  endif()
  message(STATUS "${name}: ${report}")
endfunction()

# Through pkg-config: only the stage's .pc files are seen.
set(pc_env "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${lib}/pkgconfig" PKG_CONFIG_PATH=)
run_step("pkg-config --modversion" ${pc_env} "${PKG_CONFIG}" --modversion upcheck)
string(STRIP "${step_output}" modversion)
if(NOT modversion STREQUAL VERSION)
  fail("pkg-config says version '${modversion}'")
endif()
# The flags of the .pc file under `libdir`, each path made canonical
# (upcheck.pc names its prefix relative to its own folder).
function(pkg_config_flags libdir out)
  run_step("pkg-config --cflags --libs" "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${libdir}/pkgconfig"
    PKG_CONFIG_PATH= "${PKG_CONFIG}" --cflags --libs upcheck)
  separate_arguments(flags UNIX_COMMAND "${step_output}")
  set(canonical "")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-([IL])(.+)$")
      set(letter "${CMAKE_MATCH_1}")
      cmake_path(SET path NORMALIZE "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "/$" "" path "${path}")
      list(APPEND canonical "-${letter}${path}")
    else()
      list(APPEND canonical "${flag}")
    endif()
  endforeach()
  set(${out} "${canonical}" PARENT_SCOPE)
endfunction()
pkg_config_flags("${lib}" pc_flags)
if(NOT "-I${stage}/include" IN_LIST pc_flags OR NOT "-L${lib}" IN_LIST pc_flags OR NOT "-lupcheck" IN_LIST pc_flags)
  fail("pkg-config gives '${pc_flags}'")
endif()
# An install moved to another folder: the flags follow it.
file(RENAME "${stage}" "${work}/moved")
pkg_config_flags("${work}/moved/${LIBDIR}" moved_flags)
file(RENAME "${work}/moved" "${stage}")
if(NOT "-I${work}/moved/include" IN_LIST moved_flags OR NOT "-L${work}/moved/${LIBDIR}" IN_LIST moved_flags)
  fail("pkg-config of the moved install gives '${moved_flags}'")
endif()
# The public header compiles as C99 and C11, and as C++98, C++03, C++11 and
# C++20 (noexcept only where the language has it).
file(WRITE "${work}/header.c" "#include <upcheck/upcheck.h>\nint main(void) { return TestUpdateServer() ? 0 : 1; }\n")
foreach(std c99 c11)
  run_step("the header as ${std}" "${C_COMPILER}" -std=${std} -Wall -Wextra -pedantic -Werror -fsyntax-only
    "-I${stage}/include" "${work}/header.c")
endforeach()
foreach(std c++98 c++03 c++11 c++20)
  run_step("the header as ${std}" "${CXX_COMPILER}" -std=${std} -Wall -Wextra -pedantic -Werror -fsyntax-only
    -x c++ "-I${stage}/include" "${work}/header.c")
endforeach()
file(MAKE_DIRECTORY "${work}/pc")
run_step("cc with pkg-config's flags" "${C_COMPILER}" -std=c99 -Wall -Wextra -pedantic -Werror
  "${work}/src/consumer.c" ${pc_flags} -o "${work}/pc/consumer")
check_consumer("pkg-config consumer" "${work}/pc/consumer" "LD_LIBRARY_PATH=${lib}")

# Through find_package: the imported target upcheck::upcheck, run through the
# build tree's RUNPATH that CMake gives it (no LD_LIBRARY_PATH).
set(configure "${CMAKE_COMMAND}" -S "${work}/src" -G "${GENERATOR}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
  "-DCMAKE_PREFIX_PATH=${stage}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step("cmake configure of the consumer" ${configure} -B "${work}/cmake" "-DUPCHECK_WANTED_VERSION=${VERSION_MAJOR}.0")
if(NOT step_output MATCHES "upcheck_DIR=${lib}/cmake/upcheck\n" OR NOT step_output MATCHES "upcheck_VERSION=${VERSION}\n")
  fail("find_package(upcheck) found another package:\n${step_output}")
endif()
run_step("cmake build of the consumer" "${CMAKE_COMMAND}" --build "${work}/cmake")
check_consumer("find_package consumer" "${work}/cmake/consumer")
# The version file refuses another major version.
math(EXPR next_major "${VERSION_MAJOR} + 1")
execute_process(COMMAND ${configure} -B "${work}/cmake-next" "-DUPCHECK_WANTED_VERSION=${next_major}.0"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT err MATCHES "compatible with requested version")
  fail("find_package(upcheck ${next_major}.0) did not refuse version ${VERSION}:\n${err}")
endif()

get_property(failures GLOBAL PROPERTY upcheck_consumer_failures)
list(LENGTH failures failures)
if(failures EQUAL 0)
  file(REMOVE_RECURSE "${work}")
else()
  message(FATAL_ERROR "${failures} failure(s); left ${work} for a look")
endif()
