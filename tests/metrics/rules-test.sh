#!/usr/bin/env bash
# The alerting rules shipped in packaging/prometheus/upcheck-rules.yml:
#  - promtool accepts them (check rules);
#  - their unit test passes (test rules: an outage, a set-up error and a
#    stale file each fire their alert, a healthy desktop none, no file at
#    all the absent alert), and a file of deliberately wrong rows fails on
#    every one of its alerts;
#  - every upcheck_* family that they name is one that the command writes
#    (its OpenMetrics output of a test that could not start, which has every
#    family), and that output passes promtool's check.
# Usage: rules-test.sh PROMTOOL UPCHECK_COMMAND SOURCE_DIR
set -euo pipefail
promtool=$1
command=$2
source_dir=$3
rules=$source_dir/packaging/prometheus/upcheck-rules.yml
tests=$source_dir/tests/metrics

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$promtool" check rules "$rules" >"$work/check.txt" 2>&1 || { cat "$work/check.txt" >&2; fail "promtool check rules"; }
grep -q "SUCCESS: 4 rules found" "$work/check.txt" || { cat "$work/check.txt" >&2; fail "not the 4 rules"; }

"$promtool" test rules "$tests/upcheck-rules.test.yml" >"$work/test.txt" 2>&1 ||
  { cat "$work/test.txt" >&2; fail "promtool test rules"; }

if "$promtool" test rules "$tests/upcheck-rules.wrong.test.yml" >"$work/wrong.txt" 2>&1; then
  fail "the deliberately wrong rows passed"
fi
for alert in UpcheckUpdateServerNotReachable UpcheckSetupError UpcheckReportStale UpcheckReportAbsent; do
  grep -q "alertname: $alert, time: 25m" "$work/wrong.txt" ||
    { cat "$work/wrong.txt" >&2; fail "the wrong row of $alert did not fail"; }
done

# A test that cannot start: an application folder without its configuration.
mkdir -p "$work/app" "$work/home"
printf '[NetWork]\nProxyEnable=0\n' >"$work/user.ini"
status=0
env -i HOME="$work/home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
  ${ASAN_OPTIONS+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
  "$command" --app-dir "$work/app" --user-config "$work/user.ini" --quiet --format openmetrics \
  --output "$work/upcheck.prom" || status=$?
[ "$status" -eq 1 ] || fail "the command ended with $status, not 1"
"$promtool" check metrics <"$work/upcheck.prom" || fail "promtool check metrics"
grep -qx 'upcheck_setup_error{reason="config_missing"} 1' "$work/upcheck.prom" ||
  { cat "$work/upcheck.prom" >&2; fail "no config_missing marker"; }
written=$(sed -n 's/^# TYPE \(upcheck_[a-z_]*\) gauge$/\1/p' "$work/upcheck.prom" | sort -u)
named=$(grep -v '^ *#' "$rules" | grep -o 'upcheck_[a-z][a-z_]*[a-z]' | sort -u)
[ -n "$named" ] || fail "the rules name no upcheck family"
for family in $named; do
  grep -qx "$family" <<<"$written" || fail "the rules name $family, which the command does not write"
done
echo "rules: checked, tested, wrong rows refused; families named: $(echo $named)"
