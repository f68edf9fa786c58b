#!/usr/bin/env bash
# scripts/check-layers on small trees: downward and allowed includes pass; an upward include, an
# include across one layer without an allow line and a folder in no layer fail, naming file and line.
# A namespace block that is not its folder's fails unless it only forward-declares types.
set -euo pipefail
check=${1:?usage: check_layers_test.sh SCRIPT}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

tree() {  # tree NAME: a fresh tree with three folders on two layers
  rm -rf "$tmp/$1"; mkdir -p "$tmp/$1/src/low" "$tmp/$1/src/mid" "$tmp/$1/src/top"
  printf '%s\n' 'layer base: low mid' 'allow mid -> low' 'layer upper: top' > "$tmp/$1/src/layers.txt"
  printf '#pragma once\n' > "$tmp/$1/src/low/a.h"
  printf '#pragma once\n#include "low/a.h"\n' > "$tmp/$1/src/mid/b.h"
  printf '#include "mid/b.h"\n#include "low/a.h"\n' > "$tmp/$1/src/top/c.cpp"
}
expect() {  # expect NAME STATUS TEXT: the check's status and a line of its output
  local out status=0
  out=$("$check" --root "$tmp/$1" 2>&1) || status=$?
  if [ "$status" != "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
    echo "FAIL $1: wanted status $2 and '$3', got $status:"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

tree clean
expect clean 0 "all downward"
tree upward; printf '\n#include "top/c.cpp"\n' >> "$tmp/upward/src/low/a.h"
expect upward 1 "src/low/a.h:3: low (base) includes top/c.cpp from top (upper), a higher layer"
tree sideways; printf '#include "mid/b.h"\n' >> "$tmp/sideways/src/low/a.h"
expect sideways 1 "src/low/a.h:2: low (base) includes mid/b.h from mid (base), a folder of the same layer without an allow line"
tree stray; mkdir -p "$tmp/stray/src/other"; printf '\n' > "$tmp/stray/src/other/d.cpp"
expect stray 1 "src/other/d.cpp: folder other is in no layer"
tree nested; printf 'namespace qm::low {\nstruct A {};\n}  // namespace qm::low\n' >> "$tmp/nested/src/low/a.h"
printf 'namespace qm::top::detail {\nint f() { return 1; }\n}\nnamespace qm {\nnamespace top {\nint g();\n}\n}\n' >> "$tmp/nested/src/top/c.cpp"
expect nested 0 "every namespace its folder's"
tree forward; printf 'namespace qm::low {\nclass A;\nstruct B;\nenum class C : int;\n}\nnamespace qm::top {\nvoid h(qm::low::A&);\n}\n' >> "$tmp/forward/src/top/c.cpp"
expect forward 0 "every namespace its folder's"
tree elsewhere; printf '// namespace qm::mid {\nnamespace qm::low {\nclass A;\ninline int i = 0;\n}\n' >> "$tmp/elsewhere/src/mid/b.h"
expect elsewhere 1 "src/mid/b.h:4: namespace qm::low in folder mid, not qm::mid"
tree nestedwrong; printf 'namespace qm {\nnamespace other {\nvoid f();\n}\n}\n' >> "$tmp/nestedwrong/src/top/c.cpp"
expect nestedwrong 1 "src/top/c.cpp:4: namespace qm::other in folder top, not qm::top"
tree badtable; printf 'allow low -> top\n' >> "$tmp/badtable/src/layers.txt"
expect badtable 2 "only folders of one layer need an allow line"
exit $((failures > 0))
