#!/bin/sh
# page.sh PROGRAM [FALLBACK]
# Loads the real window twice on the same folders under a virtual X server with a page probe
# (QUILLMERE_SHELL_PROBE=page_probe.js) and checks what the probe saw: the app's own address, a
# Linux user agent, plugin:app|version answering 1.1.7, the asset address form, a target="_blank"
# link opened outside (the opener log holds it) while the view stays on the page, and local storage
# written by the first run read back by the second. The start screen's checks (data-platform,
# data-theme, the page's analytics line) run once the front end is in the program; on the
# placeholder page they are reported as skipped. PROGRAM and FALLBACK as in smoke.sh (gui_env.sh).
set -eu

name=gui_page
probe="$(cd "$(dirname "$0")" && pwd)/page_probe.js"
. "$(dirname "$0")/gui_env.sh"
export QUILLMERE_SHELL_PROBE="$probe"

# The probe's result for run N: its "smoke: probe" line, N-th in the log.
run_window() {
  status=0
  xvfb-run -a "$program" >"$T/stdout" 2>"$T/stderr" || status=$?
  log=$(newest_log)
  [ "$status" -eq 0 ] || fail "run $1: the program exited with status $status"
  [ -n "$log" ] || fail "run $1: no log file"
  grep 'smoke: probe' "$log" | sed -n "$1p" >"$T/probe$1"
  [ -s "$T/probe$1" ] || fail "run $1: no \"smoke: probe\" line"
}

# Probe results are logged as result="<JSON with escaped quotes>".
has() { grep -qF -- "$2" "$T/probe$1"; }

run_window 1
has 1 '\"url\":\"quillmere://app/' || fail 'the window is not on quillmere://app/'
has 1 '\"afterClick\":\"quillmere://app/' || fail 'the link click took the view off the page'
has 1 '\"version\":\"1.1.7\"' || fail 'plugin:app|version did not answer "1.1.7"'
has 1 '\"assetUrl\":\"asset://localhost/%2Ftmp%2Fa%20b.png\"' || fail 'convertFileSrc gave another address'
has 1 'X11; Linux ' || fail 'the user agent has no Linux platform token'
if has 1 'Mac OS X' || has 1 'Windows'; then fail 'the user agent names another platform'; fi
has 1 '\"stored\":null' || fail 'local storage was not empty on the first run'
grep -qF '"op":"open_url","target":"https://example.com/x"' "$T/opener.log" 2>/dev/null ||
  fail 'the opener log does not hold https://example.com/x'

run_window 2
has 2 '\"stored\":\"kept\"' || fail 'local storage written by the first run was not read back'

if has 1 '\"frontEnd\":true'; then
  has 1 '\"platform\":\"linux\"' || fail 'data-platform is not "linux"'
  if has 1 '\"theme\":null'; then fail 'data-theme is not set'; fi
  grep -q 'analytics disabled: no analytics key configured' "$log" || fail 'no "analytics disabled" line from the page'
else
  echo "gui_page: start-screen checks skipped: the program serves the placeholder page"
fi
echo "gui_page: passed ($program)"
