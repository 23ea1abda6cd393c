#!/bin/sh
# Runs every tests/scripts/*.lirn through `lirn run` and compares with the
# expectations written in the script itself:
#   # args: OPTIONS        extra options before the file (default none)
#   # exit: N              expected exit status (default 0)
#   # expect: TEXT         one expected line of standard output, in order
#   # expect-stderr: TEXT  one expected line of standard error, in order
set -u
lirn="$1"
dir=$(cd "$(dirname "$0")" && pwd)
passed=0
failed=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for script in "$dir"/*.lirn; do
    name=$(basename "$script" .lirn)
    args=$(sed -n 's/^# args: //p' "$script")
    want_status=$(sed -n 's/^# exit: //p' "$script")
    [ -n "$want_status" ] || want_status=0
    sed -n 's/^# expect: //p' "$script" > "$tmp/want.out"
    sed -n 's/^# expect-stderr: //p' "$script" > "$tmp/want.err"
    # shellcheck disable=SC2086
    (cd "$dir" && "$lirn" run $args "$name.lirn" > "$tmp/got.out" 2> "$tmp/got.err")
    status=$?
    # Absolute paths in logs depend on where the tree is checked out.
    sed -i "s|$dir|/DIR|g" "$tmp/got.out" "$tmp/got.err"
    if [ "$status" -eq "$want_status" ] && cmp -s "$tmp/want.out" "$tmp/got.out" && cmp -s "$tmp/want.err" "$tmp/got.err"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL $name (exit $status, wanted $want_status)"
        diff "$tmp/want.out" "$tmp/got.out" | sed 's/^/  stdout /'
        diff "$tmp/want.err" "$tmp/got.err" | sed 's/^/  stderr /'
    fi
done
# Ctrl-C cancels the running script: exit status 130 and the cancellation text.
printf 'flow F { debug = false } main { sleep(30) }\n' > "$tmp/sleep.lirn"
"$lirn" run "$tmp/sleep.lirn" > /dev/null 2> "$tmp/int.err" &
pid=$!
sleep 1
kill -INT "$pid"
wait "$pid"
status=$?
if [ "$status" -eq 130 ] && grep -qx 'CancelledError: execution cancelled' "$tmp/int.err"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL interrupt (exit $status)"
    sed 's/^/  stderr /' "$tmp/int.err"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
