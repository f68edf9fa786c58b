# Sourced by the window tests (smoke.sh, page.sh) with `name` set and the test's arguments
# PROGRAM [FALLBACK]: picks the program (PROGRAM, normally the release build, else FALLBACK, the test
# tree's), makes a fresh scratch folder $T removed at exit, and points every folder the program, GTK
# and WebKit write to into it, so runs can go side by side. `fail` reports with the program's last
# output and log ($status, $log) and exits 1.

if [ "$#" -lt 1 ]; then
  echo "usage: $name.sh PROGRAM [FALLBACK]" >&2
  exit 2
fi
program=$1
if [ ! -x "$program" ]; then
  if [ "$#" -ge 2 ] && [ -x "$2" ]; then
    echo "$name: $program is missing; using $2"
    program=$2
  else
    echo "$name: no program to run ($program is missing)" >&2
    exit 1
  fi
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/qm-$name.XXXXXX")
# WebKit's helper processes can still be writing their shader cache for a moment after the window
# has gone: try the removal a few times, and never let it decide the test's outcome.
cleanup() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$T" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "$name: could not remove $T" >&2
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
# GTK and WebKit's own files (caches, sockets) stay inside the scratch folder too.
export XDG_RUNTIME_DIR="$T/run"
export XDG_CACHE_HOME="$T/xdg/cache"
export XDG_CONFIG_HOME="$T/xdg/config"
export XDG_DATA_HOME="$T/xdg/data"
export NO_AT_BRIDGE=1
# GTK and WebKit keep caches and pools alive to the end; leak reports of a sanitizer build are theirs.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# WebKit runs its web process inside bubblewrap; where that cannot start (a container without user
# namespaces), only these tests run it without the sandbox.
if ! command -v bwrap >/dev/null 2>&1 ||
    ! bwrap --ro-bind / / --unshare-all --die-with-parent --dev /dev --proc /proc true >/dev/null 2>&1; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  echo "$name: WebKit's web-process sandbox cannot run here; set WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"
fi

status=0
log=""
fail() {
  echo "$name: $1" >&2
  echo "--- program exit status: $status" >&2
  echo "--- standard error:" >&2
  tail -n 40 "$T/stderr" >&2 || true
  if [ -n "$log" ]; then
    echo "--- log $log:" >&2
    tail -n 40 "$log" >&2
  fi
  exit 1
}

# The newest log file of the program, or empty.
newest_log() {
  find "$T/local/Quillmere/logs" -maxdepth 1 -type f -name 'quillmere.*' 2>/dev/null | sort | tail -n 1
}
