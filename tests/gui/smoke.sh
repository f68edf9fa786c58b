#!/bin/sh
# smoke.sh PROGRAM [FALLBACK]
# Starts the window once under a virtual X server with QUILLMERE_SHELL_SMOKE=1 and checks its log:
# the page's bridge answered the unknown command with the refusal, and the window got the 900x700
# minimum size and a maximize request. PROGRAM is normally the release build; FALLBACK (the test
# tree's program) is used when PROGRAM is missing. Every folder the program and WebKit write to is a
# fresh temporary one, so runs can go side by side.
set -eu
name=gui_smoke
. "$(dirname "$0")/gui_env.sh"

xvfb-run -a "$program" >"$T/stdout" 2>"$T/stderr" || status=$?
log=$(newest_log)

[ "$status" -eq 0 ] || fail "the program exited with status $status"
[ -n "$log" ] || fail "no log file under $T/local/Quillmere/logs"
grep 'smoke: bridge answered' "$log" | grep -q 'result="Command no_such_command not found"' ||
  fail 'no "smoke: bridge answered" line with result="Command no_such_command not found"'
grep 'smoke: window' "$log" | grep 'min_size=900x700' | grep -q 'maximize_requested=true' ||
  fail 'no "smoke: window" line with min_size=900x700 and maximize_requested=true'
echo "gui_smoke: passed ($program)"
