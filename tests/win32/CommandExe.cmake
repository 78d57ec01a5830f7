# Tests of upcheck.exe under Wine, run by ctest as `cmake -P` scripts (see
# CMakeLists.txt beside this file). Each run lays out an application folder
# of its own under WORK: upcheck.exe, the FrameKit.dll stand-in, a
# MainCommunication.ncc written in GB2312 and the stand-in's settings file
# (code page 936, as the suite writes them), whose [NetWork] section is the
# user's proxy settings.
#
#   -DMODE=compare -DCASE=<name>  the JSON of upcheck.exe (settings through
#                                 FrameKit.dll) against the JSON of the Linux
#                                 command (--app-dir, --user-config) for the
#                                 same folder and peers
#   -DMODE=console -DLANGUAGE=zh|en
#                                 the text report written to a console made
#                                 by upcheck_console_screen.exe, read back
#   -DMODE=redirected             the text report on a pipe: UTF-8
#   -DMODE=user-config            --app-dir/--user-config without FrameKit.dll
#   -DMODE=usage                  bad usage: exit 2 and the same message as on
#                                 Linux
#   -DMODE=command-line           a --proxy password blanked in the command
#                                 line that other processes read
#   -DMODE=output                 --output FILE replaced whole, a missing folder
#   -DMODE=output-refused         --output FILE that is not a regular file
#                                 (NUL, CON, COM1, a folder, a reparse point,
#                                 the FIFOs and device nodes of Linux as Wine
#                                 shows them): exit 2, the node unchanged; a
#                                 full standard output: exit 4
#   -DMODE=no-framekit            no FrameKit.dll beside the program: exit 2
#   -DMODE=imports                the program imports system DLLs only
#   -DMODE=diagnose-system        --diagnose with the user's Internet settings
#                                 (written into the prefix's registry, then
#                                 removed) naming an HTTP proxy: the system
#                                 route is tried through it
#
# Other variables: WORK, EXE, FRAMEKIT, WINE_RUN, LINUX_COMMAND, PEERS_FILE,
# CONSOLE_SCREEN, COMMAND_LINE, OBJDUMP.
cmake_minimum_required(VERSION 3.25)

# The folder's name is plain: with the locales that the tests give Wine
# (not installed on the Linux side), Wine cannot map a Linux file name
# beyond ASCII. The Chinese texts are in the configuration file (GB2312).
set(kFolderName "suite")
set(kTimeout 3000)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# The port of a peer of the fixture's file, or of "stopped".
function(peer_port kind out)
  file(STRINGS "${PEERS_FILE}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^peer ${kind} ([0-9]+) ")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    elseif(kind STREQUAL "stopped" AND line MATCHES "^stopped ([0-9]+)$")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  fail("peer ${kind} is not in ${PEERS_FILE}: " "${lines}")
endfunction()

# Under Wine, drive Z: is the root of the Linux file system.
function(windows_path path out)
  string(REPLACE "/" "\\" path "${path}")
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# Writes `text` (UTF-8) to `path` in code page 936, CR LF line ends.
function(write_gbk path text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${path}.utf8" "${text}")
  execute_process(COMMAND iconv -f UTF-8 -t GBK "${path}.utf8" OUTPUT_FILE "${path}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("iconv failed for ${path}")
  endif()
  file(REMOVE "${path}.utf8")
endfunction()

# The application folder `dir` with the program, the stand-in (unless
# `framekit` is OFF), the configuration listing `servers` (items
# "address|port|action") and the settings file `settings` with the proxy
# lines `network`.
function(make_folder dir framekit servers network)
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  file(COPY "${EXE}" DESTINATION "${dir}")
  if(framekit)
    file(COPY "${FRAMEKIT}" DESTINATION "${dir}")
  endif()
  set(xml "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<!-- 通讯配置 -->\n<CONFIG><COMMUNICATIONS><UPDATE>\n"
          "<NAME>update</NAME><DESCRIBE>更新服务器</DESCRIBE><TIMEOUT>${kTimeout}</TIMEOUT><SERVERS>\n")
  foreach(server IN LISTS servers)
    string(REPLACE "|" ";" fields "${server}")
    list(GET fields 0 address)
    list(GET fields 1 port)
    list(GET fields 2 action)
    string(APPEND xml "<SERVER><SERVERIP>${address}</SERVERIP><PORT>${port}</PORT>"
                      "<SERVERACTION>${action}</SERVERACTION></SERVER>\n")
  endforeach()
  string(APPEND xml "</SERVERS></UPDATE></COMMUNICATIONS></CONFIG>\n")
  write_gbk("${dir}/MainCommunication.ncc" "${xml}")
  windows_path("${dir}/" app)
  write_gbk("${dir}/settings.ini" "[FrameKit]\nAppPath=${app}\n[NetWork]\n${network}\n")
endfunction()

# Runs upcheck.exe of `dir` under Wine with `args`; the stand-in reads the
# folder's settings file. `locale` is the Linux locale Wine takes its code
# page and UI language from.
function(run_exe dir locale args out_rc out_stdout out_stderr)
  windows_path("${dir}/settings.ini" ini)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "UPCHECK_FRAMEKIT_INI=${ini}" "UPCHECK_WINE_LOCALE=${locale}"
            "${WINE_RUN}" "${dir}/upcheck.exe" ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr TIMEOUT 60)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_stdout} "${stdout}" PARENT_SCOPE)
  set(${out_stderr} "${stderr}" PARENT_SCOPE)
endfunction()

function(expect_contains text part what)
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    fail("${what}: \"${part}\" not found in:\n${text}")
  endif()
endfunction()

function(expect_equal actual expected what)
  if(NOT "${actual}" STREQUAL "${expected}")
    fail("${what}: \"${actual}\", expected \"${expected}\"")
  endif()
endfunction()

# A member of a JSON text, by path; "(missing)" when it is not there.
function(json_get json out)
  string(JSON value ERROR_VARIABLE error GET "${json}" ${ARGN})
  if(error)
    set(value "(missing)")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(json_length json out)
  string(JSON value ERROR_VARIABLE error LENGTH "${json}" ${ARGN})
  if(error)
    set(value "(missing)")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(work "${WORK}/${MODE}${CASE}${LANGUAGE}")

if(MODE STREQUAL "imports")
  execute_process(COMMAND "${OBJDUMP}" -p "${EXE}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${OBJDUMP} -p ${EXE} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
  if(NOT names)
    fail("no import found in:\n${dump}")
  endif()
  # The system's own DLLs; the runtime (libstdc++, libgcc, winpthreads) is
  # linked in, and FrameKit.dll is loaded at run time, never imported.
  set(system kernel32.dll msvcrt.dll user32.dll advapi32.dll ws2_32.dll mswsock.dll ole32.dll oleaut32.dll
             shell32.dll gdi32.dll winhttp.dll)
  foreach(entry IN LISTS names)
    string(REPLACE "DLL Name: " "" name "${entry}")
    string(TOLOWER "${name}" name)
    if(NOT name IN_LIST system)
      fail("upcheck.exe imports ${name}, which is not a system DLL")
    endif()
  endforeach()
  message(STATUS "imports: ${names}")
  return()
endif()

# A little-endian DWORD as hex digits.
function(dword_hex value out)
  set(digits "")
  foreach(i RANGE 3)
    math(EXPR byte "(${value} >> (8 * ${i})) & 255" OUTPUT_FORMAT HEXADECIMAL)
    string(REPLACE "0x" "" byte "${byte}")
    string(LENGTH "${byte}" n)
    if(n EQUAL 1)
      set(byte "0${byte}")
    endif()
    string(APPEND digits "${byte}")
  endforeach()
  set(${out} "${digits}" PARENT_SCOPE)
endfunction()

# The Internet settings' record as Windows keeps it in the value
# DefaultConnectionSettings: version 0x46, a counter, the flags, the proxy
# list and the bypass list each behind its length, an empty script address.
function(internet_settings_hex flags proxy bypass out)
  dword_hex(70 version)
  dword_hex(1 counter)
  dword_hex(${flags} flag_digits)
  string(LENGTH "${proxy}" proxy_length)
  dword_hex(${proxy_length} proxy_length)
  string(HEX "${proxy}" proxy_digits)
  string(LENGTH "${bypass}" bypass_length)
  dword_hex(${bypass_length} bypass_length)
  string(HEX "${bypass}" bypass_digits)
  dword_hex(0 none)
  set(${out} "${version}${counter}${flag_digits}${proxy_length}${proxy_digits}${bypass_length}${bypass_digits}${none}"
      PARENT_SCOPE)
endfunction()

set(kConnectionsKey "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections")

if(MODE STREQUAL "diagnose-system")
  # The configured proxy refuses; the user's Internet settings name tinyproxy.
  # --diagnose tries the system route through it, and says where it came from.
  peer_port(Origin origin)
  peer_port(HttpProxy proxy)
  peer_port(stopped stopped)
  set(dir "${work}/${kFolderName}")
  make_folder("${dir}" ON "127.0.0.1|${origin}|"
    "ProxyEnable=1\nProxyMode=0\nProxyServer=127.0.0.1\nProxyPort=${stopped}\nProxyAuthor=0")
  internet_settings_hex(3 "127.0.0.1:${proxy}" "" blob)
  execute_process(COMMAND "${WINE_RUN}" reg add "${kConnectionsKey}" /v DefaultConnectionSettings /t REG_BINARY
                          /d "${blob}" /f
    RESULT_VARIABLE rc OUTPUT_VARIABLE reg_out ERROR_VARIABLE reg_err TIMEOUT 60)
  if(NOT rc EQUAL 0)
    fail("reg add failed (${rc}): ${reg_out}${reg_err}")
  endif()
  run_exe("${dir}" zh_CN.UTF-8 "--diagnose;--json;--quiet" rc out err)
  run_exe("${dir}" zh_CN.UTF-8 "--diagnose;--quiet" text_rc text text_err)
  execute_process(COMMAND "${WINE_RUN}" reg delete "${kConnectionsKey}" /v DefaultConnectionSettings /f
    RESULT_VARIABLE delete_rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  message(STATUS "upcheck.exe --diagnose (exit ${text_rc}):\n${text}${text_err}")
  message(STATUS "upcheck.exe --diagnose --json (exit ${rc}): ${out}${err}")
  if(NOT delete_rc EQUAL 0)
    fail("reg delete failed (${delete_rc})")
  endif()
  expect_equal("${rc}" 1 "exit status (the configured proxy refuses)")
  json_get("${out}" reachable reachable)
  expect_equal("${reachable}" OFF "reachable")
  json_length("${out}" count alternatives)
  if(count STREQUAL "(missing)" OR count EQUAL 0)
    fail("no alternatives in the report: ${out}")
  endif()
  math(EXPR last "${count} - 1")
  set(found OFF)
  foreach(i RANGE ${last})
    json_get("${out}" source alternatives ${i} source)
    if(source STREQUAL "internet-settings")
      set(found ON)
      json_get("${out}" route alternatives ${i} route)
      json_get("${out}" via alternatives ${i} proxy)
      json_get("${out}" ok alternatives ${i} ok)
      expect_contains("${route}" "system" "the route read from the Internet settings")
      expect_equal("${via}" "http://127.0.0.1:${proxy}" "the system route's proxy")
      expect_equal("${ok}" ON "the system route through tinyproxy")
    endif()
  endforeach()
  if(NOT found)
    fail("no route from the Internet settings in: ${out}")
  endif()
  expect_contains("${text}" "http://127.0.0.1:${proxy}" "the text report")
  return()
endif()

if(MODE STREQUAL "no-framekit")
  set(dir "${work}/${kFolderName}")
  make_folder("${dir}" OFF "127.0.0.1|1|x" "ProxyEnable=0")
  run_exe("${dir}" zh_CN.UTF-8 "--json;--quiet" rc out err)
  expect_equal("${rc}" 2 "exit status without FrameKit.dll")
  windows_path("${dir}/" folder)
  # Paths are shown with a backslash written as two.
  string(REPLACE "\\" "\\\\" shown "${folder}")
  expect_contains("${err}" "FrameKit.dll not found in the program's folder ${shown}" "the message")
  expect_equal("${out}" "" "standard output without FrameKit.dll")
  return()
endif()

if(MODE STREQUAL "user-config")
  # No FrameKit.dll: --app-dir and --user-config alone. The system's profile
  # functions strip the quotes around a value; the Linux reader keeps them.
  peer_port(Origin origin)
  peer_port(Socks5 socks)
  set(dir "${work}/app")
  make_folder("${dir}" OFF "127.0.0.1|${origin}|" "")
  file(WRITE "${work}/user.ini"
    "[NetWork]\r\nProxyEnable=1\r\nProxyMode=2\r\nProxyServer=127.0.0.1\r\nProxyPort=${socks}\r\n"
    "ProxyAuthor=0\r\nProxyUser=\"alice b\"\r\n")
  windows_path("${dir}" app)
  windows_path("${work}/user.ini" ini)
  run_exe("${dir}" zh_CN.UTF-8 "--app-dir;${app};--user-config;${ini};--json;--quiet" rc out err)
  expect_equal("${rc}" 0 "exit status with --app-dir and --user-config (${err})")
  json_get("${out}" user proxy user)
  expect_equal("${user}" "alice b" "the quoted ProxyUser through the profile functions")
  json_get("${out}" config config_file)
  expect_equal("${config}" "${app}\\MainCommunication.ncc" "config_file")
  execute_process(COMMAND "${LINUX_COMMAND}" --app-dir "${dir}" --user-config "${work}/user.ini" --json --quiet
    RESULT_VARIABLE rc OUTPUT_VARIABLE linux TIMEOUT 60)
  json_get("${linux}" user proxy user)
  expect_equal("${user}" "\"alice b\"" "the quoted ProxyUser through the Linux reader")
  # --app-dir alone: the defaults for the user's settings (direct).
  run_exe("${dir}" zh_CN.UTF-8 "--app-dir;${app};--json;--quiet" rc out err)
  expect_equal("${rc}" 0 "exit status with --app-dir alone (${err})")
  json_get("${out}" enabled proxy enabled)
  expect_equal("${enabled}" OFF "proxy.enabled with --app-dir alone")
  return()
endif()

if(MODE STREQUAL "usage")
  # Each row: the arguments of one bad usage, separated by "|".
  set(rows "--bogus" "--timeout|0" "--timeout|abc" "--timeout|0x10" "--repeat|2x" "--proxy|ftp://alice:pw@127.0.0.1:21" "--json|--format|text"
           "--interval|2" "--format|openmetrics|--repeat|2" "--proxy|http://127.0.0.1:1|--noproxy")
  set(dir "${work}/${kFolderName}")
  make_folder("${dir}" ON "127.0.0.1|1|" "ProxyEnable=0")
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" arguments "${row}")
    run_exe("${dir}" zh_CN.UTF-8 "${arguments}" win_rc win_out win_err)
    execute_process(COMMAND "${LINUX_COMMAND}" ${arguments}
      RESULT_VARIABLE linux_rc OUTPUT_VARIABLE linux_out ERROR_VARIABLE linux_err TIMEOUT 60)
    expect_equal("${linux_rc}" 2 "exit status of the Linux command for ${row}")
    expect_equal("${win_rc}" 2 "exit status for ${row}")
    expect_equal("${win_err}" "${linux_err}" "the message for ${row}")
    expect_equal("${win_out}" "" "standard output for ${row}")
  endforeach()
  return()
endif()

if(MODE STREQUAL "command-line")
  # While --repeat runs, the command line that another process reads from
  # upcheck.exe's memory (as a process list does) holds no password.
  peer_port(stopped stopped)
  set(dir "${work}/${kFolderName}")
  make_folder("${dir}" ON "127.0.0.1|${stopped}|" "ProxyEnable=0")
  windows_path("${dir}/upcheck.exe" exe)
  windows_path("${dir}/settings.ini" ini)
  set(password "S3cret:Pw")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "UPCHECK_FRAMEKIT_INI=${ini}"
            "${WINE_RUN}" "${COMMAND_LINE}" 20000 "${exe}" --quiet --repeat 0 --server "http://127.0.0.1:${stopped}/"
            --proxy "http://alice:${password}@127.0.0.1:${stopped}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE seen ERROR_VARIABLE err TIMEOUT 60)
  message(STATUS "command line seen: ${seen}${err}")
  expect_equal("${rc}" 0 "reading the command line")
  expect_contains("${seen}" "--proxy" "the command line")
  expect_contains("${seen}" "http://alice:*********@127.0.0.1:${stopped}" "the command line")
  string(FIND "${seen}" "${password}" at)
  if(NOT at EQUAL -1)
    fail("the password is in the command line: ${seen}")
  endif()
  return()
endif()

if(MODE STREQUAL "output")
  # --output: the report replaces FILE whole through a temporary file beside
  # it, which does not stay; a FILE whose folder does not exist is bad usage.
  peer_port(Origin origin)
  set(dir "${work}/${kFolderName}")
  make_folder("${dir}" ON "127.0.0.1|${origin}|" "ProxyEnable=0")
  file(MAKE_DIRECTORY "${work}/out")
  file(WRITE "${work}/out/upcheck.prom" "old report\n")
  windows_path("${work}/out/upcheck.prom" target)
  foreach(run 1 2)
    run_exe("${dir}" zh_CN.UTF-8 "--quiet;--format;openmetrics;--output;${target}" rc out err)
    expect_equal("${rc}" 0 "exit status of run ${run} with --output (${err})")
    expect_equal("${out}" "" "standard output with --output")
    file(READ "${work}/out/upcheck.prom" report)
    expect_contains("${report}" "upcheck_reachable 1\n" "the report file")
    expect_contains("${report}" "upcheck_cause{cause=\"ok\"} 1\n" "the final cause in the report file")
    expect_contains("${report}" "upcheck_setup_error{reason=\"config_missing\"} 0\n" "the set-up marker in the report file")
    string(REGEX MATCH "# EOF\n$" eof "${report}")
    expect_equal("${eof}" "# EOF\n" "the end of the report file")
  endforeach()
  file(GLOB left RELATIVE "${work}/out" "${work}/out/*" "${work}/out/.*")
  expect_equal("${left}" "upcheck.prom" "the files of the output folder")
  windows_path("${work}/missing/upcheck.prom" nowhere)
  run_exe("${dir}" zh_CN.UTF-8 "--quiet;--json;--output;${nowhere}" rc out err)
  expect_equal("${rc}" 2 "exit status with --output in a missing folder")
  expect_contains("${err}" "does not exist" "the message for a missing folder")
  return()
endif()

if(MODE STREQUAL "output-refused")
  # Each FILE that is not a regular file is refused before the test: exit
  # 2, a message that names its kind, the node as it was and nothing beside
  # it. Under Wine a Linux symbolic link to a folder is a reparse point; one
  # to a file looks like the file itself, so it is not among the cases.
  peer_port(Origin origin)
  set(dir "${work}/${kFolderName}")
  make_folder("${dir}" ON "127.0.0.1|${origin}|" "ProxyEnable=0")
  set(out "${work}/out")
  file(REMOVE_RECURSE "${out}")
  file(MAKE_DIRECTORY "${out}/folder")
  execute_process(COMMAND mkfifo "${out}/fifo" RESULT_VARIABLE rc)
  expect_equal("${rc}" 0 "mkfifo")
  file(CREATE_LINK "folder" "${out}/link" SYMBOLIC)
  set(cases "NUL|NUL|a device" "CON|CON|a device" "COM1|COM1|a device"
            "folder|-|a folder" "fifo|-|a pipe" "link|-|a reparse point (a symbolic link or a junction)")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    # The numbers of /dev/null, in the test's own folder.
    execute_process(COMMAND mknod "${out}/device" c 1 3 RESULT_VARIABLE rc)
    expect_equal("${rc}" 0 "mknod (as root)")
    list(APPEND cases "device|-|a device")
  else()
    message(STATUS "skipped: --output onto a Linux device node (making one needs root)")
  endif()
  foreach(row IN LISTS cases)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 given)
    list(GET fields 2 kind)
    if(given STREQUAL "-")
      windows_path("${out}/${name}" given)
      execute_process(COMMAND stat -c %F "${out}/${name}" OUTPUT_VARIABLE before)
    endif()
    file(GLOB names_before RELATIVE "${out}" "${out}/*" "${out}/.*")
    run_exe("${dir}" zh_CN.UTF-8 "--quiet;--json;--output;${given}" rc stdout err)
    expect_equal("${rc}" 2 "exit status with --output ${given} (${err})")
    expect_equal("${stdout}" "" "standard output with --output ${given}")
    string(REPLACE "\\" "\\\\" shown "${given}")
    expect_contains("${err}" "upcheck: the output file ${shown} is ${kind}, not a regular file" "the message for ${name}")
    if(NOT name MATCHES "^(NUL|CON|COM1)$")
      execute_process(COMMAND stat -c %F "${out}/${name}" OUTPUT_VARIABLE after)
      expect_equal("${after}" "${before}" "the kind of ${name} afterwards")
    endif()
    file(GLOB names_after RELATIVE "${out}" "${out}/*" "${out}/.*")
    expect_equal("${names_after}" "${names_before}" "the files beside ${name}")
  endforeach()
  # A report that cannot be written: standard output on a full device.
  windows_path("${dir}/settings.ini" ini)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "UPCHECK_FRAMEKIT_INI=${ini}" "UPCHECK_WINE_LOCALE=en_US.UTF-8"
            "${WINE_RUN}" "${dir}/upcheck.exe" --quiet --json
    RESULT_VARIABLE rc OUTPUT_FILE /dev/full ERROR_VARIABLE err TIMEOUT 60)
  expect_equal("${rc}" 4 "exit status with standard output full (${err})")
  expect_contains("${err}" "upcheck: cannot write the report to standard output: " "the message with standard output full")
  return()
endif()

if(MODE STREQUAL "compare")
  peer_port(Origin origin)
  peer_port(stopped stopped)
  set(direct "ProxyEnable=0")
  # Each case: the servers, then the proxy settings.
  if(CASE STREQUAL "direct")
    set(servers "127.0.0.1|${stopped}|update/check" "127.0.0.1|${origin}|" "127.0.0.1|${origin}|更新/检查")
    set(network "${direct}")
  elseif(CASE STREQUAL "http-proxy-status")
    peer_port(HttpProxy proxy)
    set(servers "127.0.0.1|${origin}|status/404")
    set(network "ProxyEnable=1\nProxyMode=0\nProxyServer=127.0.0.1\nProxyPort=${proxy}\nProxyAuthor=0")
  elseif(CASE STREQUAL "http-proxy-login-missing")
    peer_port(SquidLogin proxy)
    set(servers "127.0.0.1|${origin}|" "127.0.0.1|${stopped}|")
    set(network "ProxyEnable=1\nProxyMode=http\nProxyServer=127.0.0.1\nProxyPort=${proxy}\nProxyAuthor=0")
  elseif(CASE STREQUAL "socks4")
    peer_port(Dante proxy)
    set(servers "127.0.0.1|${origin}|status/204")
    set(network "ProxyEnable=1\nProxyMode=socket4\nProxyServer=127.0.0.1\nProxyPort=${proxy}\nProxyAuthor=0")
  elseif(CASE STREQUAL "socks5")
    peer_port(Socks5 proxy)
    set(servers "127.0.0.1|${origin}|status/500" "127.0.0.1|${origin}|")
    set(network "ProxyEnable=1\nProxyMode=2\nProxyServer=127.0.0.1\nProxyPort=${proxy}\nProxyAuthor=0")
  elseif(CASE STREQUAL "proxy-refused")
    set(servers "127.0.0.1|${origin}|")
    set(network "ProxyEnable=1\nProxyMode=0\nProxyServer=127.0.0.1\nProxyPort=${stopped}\nProxyAuthor=0")
  else()
    fail("unknown case ${CASE}")
  endif()
  set(dir "${work}/${kFolderName}")
  make_folder("${dir}" ON "${servers}" "${network}")
  run_exe("${dir}" zh_CN.UTF-8 "--json;--quiet" win_rc win err)
  execute_process(COMMAND "${LINUX_COMMAND}" --app-dir "${dir}" --user-config "${dir}/settings.ini" --json --quiet
    RESULT_VARIABLE linux_rc OUTPUT_VARIABLE linux ERROR_VARIABLE linux_err TIMEOUT 60)
  message(STATUS "upcheck.exe (exit ${win_rc}): ${win}${err}")
  message(STATUS "upcheck (exit ${linux_rc}): ${linux}${linux_err}")
  expect_equal("${win_rc}" "${linux_rc}" "exit status")
  foreach(member reachable chosen message detail error)
    json_get("${win}" w ${member})
    json_get("${linux}" l ${member})
    expect_equal("${w}" "${l}" "${member}")
  endforeach()
  json_length("${win}" w_count servers)
  json_length("${linux}" l_count servers)
  list(LENGTH servers configured)
  expect_equal("${l_count}" "${configured}" "servers in the Linux report")
  expect_equal("${w_count}" "${l_count}" "servers")
  math(EXPR last "${l_count} - 1")
  foreach(i RANGE ${last})
    # address and action: the GB2312 file read into the code page and back.
    foreach(member ok cause status address action)
      json_get("${win}" w servers ${i} ${member})
      json_get("${linux}" l servers ${i} ${member})
      expect_equal("${w}" "${l}" "servers[${i}].${member}")
    endforeach()
  endforeach()
  # The same file by its Windows name.
  json_get("${win}" w config_file)
  json_get("${linux}" l config_file)
  windows_path("${l}" expected)
  expect_equal("${w}" "${expected}" "config_file")
  return()
endif()

if(MODE STREQUAL "console" OR MODE STREQUAL "redirected")
  peer_port(Origin origin)
  peer_port(stopped stopped)
  # English labels come with an English Wine locale, whose code page (1252)
  # has no Chinese: the action is plain then.
  set(dir "${work}/${kFolderName}")
  if(LANGUAGE STREQUAL "en")
    set(locale en_US.UTF-8)
    set(action "update/check")
  else()
    set(locale zh_CN.UTF-8)
    set(action "更新/检查")
  endif()
  make_folder("${dir}" ON "127.0.0.1|${stopped}|${action}" "ProxyEnable=0")
  windows_path("${dir}/MainCommunication.ncc" config)
  string(REPLACE "\\" "\\\\" config "${config}")
  if(MODE STREQUAL "redirected")
    run_exe("${dir}" ${locale} "--quiet" rc screen err)
  else()
    windows_path("${dir}/upcheck.exe" exe)
    windows_path("${dir}/settings.ini" ini)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "UPCHECK_FRAMEKIT_INI=${ini}" "UPCHECK_WINE_LOCALE=${locale}"
              "${WINE_RUN}" "${CONSOLE_SCREEN}" "${exe}" --quiet
      RESULT_VARIABLE rc OUTPUT_VARIABLE screen ERROR_VARIABLE err TIMEOUT 60)
  endif()
  message(STATUS "exit ${rc}:\n${screen}${err}")
  expect_equal("${rc}" 1 "exit status (a refused server)")
  # The system's messages are Chinese in either language.
  set(expected "更新服务器通讯测试失败！" "网络连接异常" "${config}" "/${action}")
  if(LANGUAGE STREQUAL "en")
    list(APPEND expected "configuration: " "result:        NOT REACHABLE" "message:       " "detail:        "
                         "(not timed: single server)" "connection refused")
  else()
    # The values after the labels line up by display width: column 10.
    list(APPEND expected "配置文件：" "结果：    无法访问" "消息：    " "详情：    " "（未测速：只有一台服务器）" "连接被拒绝")
  endif()
  foreach(part IN LISTS expected)
    expect_contains("${screen}" "${part}" "the text report")
  endforeach()
  if(LANGUAGE STREQUAL "zh")
    string(FIND "${screen}" "result:" at)
    if(NOT at EQUAL -1)
      fail("English label in the Chinese report:\n${screen}")
    endif()
  endif()
  return()
endif()

fail("unknown MODE ${MODE}")
