#!/bin/sh
# Instructions the evaluator spends per fib call and per loop iteration, counted by
# callgrind. Each figure is the difference between two sizes of the same program divided
# by the difference in work, so start-up, parsing and teardown cancel out.
#
# Usage: bench/callgrind_counts.sh [path/to/lirn]   (default: build/lirn)
set -eu

lirn=${1:-build/lirn}
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind not found: install it (scripts/setup.sh does)" >&2
    exit 1
fi
if [ ! -x "$lirn" ]; then
    echo "no lirn binary at $lirn: build the lirn-cli target first" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Instructions of one whole run of the script $1.
instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$work/out" "$lirn" run "$1" 2>"$work/log" >/dev/null
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/log"
}

fib_script() {
    cat >"$work/fib$1.lirn" <<LIRN
func fib(n) {
  if n < 2 { return n }
  return fib(n - 1) + fib(n - 2)
}

flow F { debug = false }

main { return fib($1) }
LIRN
    echo "$work/fib$1.lirn"
}

# $1 iterations; $2, when given, is a flow timeout in seconds.
loop_script() {
    cat >"$work/loop$1.lirn" <<LIRN
flow F {
  debug = false
  ${2:+timeout = $2}
}

main {
  total = 0
  i = 0
  while i < $1 {
    total = total + i
    i = i + 1
  }
  return total
}
LIRN
    echo "$work/loop$1.lirn"
}

# fib(n) makes 2 * F(n + 1) - 1 calls: 8,361 for fib(18), 21,891 for fib(20).
small=$(instructions "$(fib_script 18)")
large=$(instructions "$(fib_script 20)")
echo "fib: $(( (large - small) / (21891 - 8361) )) instructions per call"

small=$(instructions "$(loop_script 20000)")
large=$(instructions "$(loop_script 120000)")
echo "loop: $(( (large - small) / 100000 )) instructions per iteration"

small=$(instructions "$(loop_script 20000 3600)")
large=$(instructions "$(loop_script 120000 3600)")
echo "loop under a flow timeout: $(( (large - small) / 100000 )) instructions per iteration"
