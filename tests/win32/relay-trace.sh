# Sourced by the relay-trace tests (winsock-trace.in, loader-trace.in) once
# WINEPREFIX is exported.
#
# relay_trace <RelayInclude> <trace file> <program> [arguments...]
# runs the program under Wine with WINEDEBUG=+relay,+debugstr and writes its
# trace to the file, the relay channel limited to the functions that the
# prefix's registry value HKCU\Software\Wine\Debug "RelayInclude" names. Wine
# reads that value only when relay tracing is on (the other tests run with
# WINEDEBUG=-all and never read it); it is set for this run and put back as
# it was, and the tests that use this share a ctest resource lock so that no
# two of them set and restore it over each other. Sets host_rc to the
# program's exit status. Returns 1, with a message, when the value cannot be
# set or the trace shows that Wine did not read it.

relay_key='HKCU\Software\Wine\Debug'
relay_reg() { WINEDEBUG=-all timeout 60 wine reg "$@" </dev/null; }

# Puts back the value that relay_trace found.
relay_restore() {
  if [ "$relay_had_previous" -eq 0 ]; then
    relay_reg add "$relay_key" /v RelayInclude /t REG_SZ /d "$relay_previous" /f >/dev/null 2>&1
  else
    relay_reg delete "$relay_key" /v RelayInclude /f >/dev/null 2>&1
  fi
}

relay_trace() {
  local include=$1 trace=$2
  shift 2
  relay_previous=$(relay_reg query "$relay_key" /v RelayInclude 2>/dev/null | tr -d '\r' |
                   awk '$1 == "RelayInclude" { sub(/^[ \t]*RelayInclude[ \t]+REG_SZ[ \t]+/, ""); print; found = 1 }
                        END { exit found ? 0 : 1 }')
  relay_had_previous=$?
  trap relay_restore EXIT
  if ! relay_reg add "$relay_key" /v RelayInclude /t REG_SZ /d "$include" /f >/dev/null 2>&1; then
    echo "FAILED: cannot set RelayInclude in $WINEPREFIX" >&2
    return 1
  fi
  WINEDEBUG=+relay,+debugstr timeout 120 wine "$@" 2>"$trace" </dev/null
  host_rc=$?
  relay_restore
  trap - EXIT
  echo "host exit code: $host_rc"
  if ! grep -aqF "RelayInclude\" = L\"$include\"" "$trace"; then
    echo "FAILED: the trace was not limited to $include (RelayInclude not read)"
    return 1
  fi
}
