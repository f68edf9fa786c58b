#!/bin/sh
# page.sh PROGRAM [FALLBACK]
# Loads the real window twice on the same folders under a virtual X server with a page probe
# (QUILLMERE_SHELL_PROBE=page_probe.js) and checks what the probe saw: the app's own address, a
# Linux user agent, plugin:app|version answering 1.1.7, the asset address form, a target="_blank"
# link opened outside (the opener log holds it) while the view stays on the page, and local storage
# written by the first run read back by the second. The start screen's checks (data-platform,
# data-theme, the page's analytics line) run once the front end is in the program; on the
# placeholder page they are reported as skipped. PROGRAM and FALLBACK as in smoke.sh.
set -eu

if [ "$#" -lt 1 ]; then
  echo "usage: page.sh PROGRAM [FALLBACK]" >&2
  exit 2
fi
program=$1
if [ ! -x "$program" ]; then
  if [ "$#" -ge 2 ] && [ -x "$2" ]; then
    echo "gui_page: $program is missing; using $2"
    program=$2
  else
    echo "gui_page: no program to run ($program is missing)" >&2
    exit 1
  fi
fi
probe="$(cd "$(dirname "$0")" && pwd)/page_probe.js"

T=$(mktemp -d "${TMPDIR:-/tmp}/qm-gui-page.XXXXXX")
cleanup() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$T" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "gui_page: could not remove $T" >&2
}
trap 'rc=$?; cleanup; exit $rc' EXIT
mkdir -m 700 "$T/local" "$T/roaming" "$T/home" "$T/tmp" "$T/run" "$T/xdg"

export QUILLMERE_LOCAL_DATA_DIR="$T/local"
export QUILLMERE_ROAMING_DATA_DIR="$T/roaming"
export QUILLMERE_HOME_DIR="$T/home"
export QUILLMERE_TEMP_DIR="$T/tmp"
export QUILLMERE_CREDENTIAL_STORE=memory
export QUILLMERE_OPENER_LOG="$T/opener.log"
export QUILLMERE_SHELL_SMOKE=1
export QUILLMERE_SHELL_PROBE="$probe"
export XDG_RUNTIME_DIR="$T/run"
export XDG_CACHE_HOME="$T/xdg/cache"
export XDG_CONFIG_HOME="$T/xdg/config"
export XDG_DATA_HOME="$T/xdg/data"
export NO_AT_BRIDGE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
if ! command -v bwrap >/dev/null 2>&1 ||
    ! bwrap --ro-bind / / --unshare-all --die-with-parent --dev /dev --proc /proc true >/dev/null 2>&1; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

log=""
status=0
fail() {
  echo "gui_page: $1" >&2
  echo "--- program exit status: $status" >&2
  echo "--- standard error:" >&2
  tail -n 40 "$T/stderr" >&2 || true
  if [ -n "$log" ]; then
    echo "--- log $log:" >&2
    tail -n 40 "$log" >&2
  fi
  exit 1
}

# The probe's result for run N: its "smoke: probe" line, N-th in the log.
run_window() {
  status=0
  xvfb-run -a "$program" >"$T/stdout" 2>"$T/stderr" || status=$?
  log=$(find "$T/local/Quillmere/logs" -maxdepth 1 -type f -name 'quillmere.*' 2>/dev/null | sort | tail -n 1)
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
