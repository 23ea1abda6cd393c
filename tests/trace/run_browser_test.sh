#!/bin/sh
# The trace timeline page in a real browser: traces a parallel run, writes its page, and
# drives it in Debian's headless Chromium through playwright-core. Skips (77) only where
# Chromium, node or the driver is not installed (scripts/setup.sh installs them).
#   run_browser_test.sh LIRN_BINARY BUILD_DIR
set -u
lirn="$1"
out="$(cd "$2" && pwd)/trace-page"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
command -v node >/dev/null 2>&1 || { echo "skipped: node is not installed"; exit 77; }
[ -x /usr/bin/chromium ] || { echo "skipped: /usr/bin/chromium is not installed"; exit 77; }
[ -d "$here/node_modules/playwright-core" ] || { echo "skipped: playwright-core is not installed (run scripts/setup.sh)"; exit 77; }
mkdir -p "$out"
rm -f "$out/run.jsonl"
"$lirn" run --echo-provider ollama --trace "$out/run.jsonl" --trace-content "$root/examples/parallel_review.lirn" \
    >"$out/run.log" 2>&1 || { echo "traced run failed:"; cat "$out/run.log"; exit 1; }
"$lirn" trace "$out/run.jsonl" --html "$out/timeline.html" >"$out/summary.txt" || { echo "lirn trace failed"; exit 1; }
spans=$(grep -c . "$out/run.jsonl")
rm -f "$out/many.jsonl"
"$lirn" run --trace "$out/many.jsonl" "$here/many_spans.lirn" >/dev/null 2>&1 || { echo "large traced run failed"; exit 1; }
"$lirn" trace "$out/many.jsonl" --html "$out/many.html" >/dev/null || { echo "lirn trace failed on the large trace"; exit 1; }
many=$(grep -c . "$out/many.jsonl")
cd "$here" && exec node timeline_page.test.mjs "$out/timeline.html" "$spans" "$out/timeline.png" "$out/many.html" "$many"
