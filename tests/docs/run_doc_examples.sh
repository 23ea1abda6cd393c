#!/bin/sh
# Runs the Lirn examples of Markdown files and compares them with the output written
# beside them, so that a wrong example fails the tests.
#
#   sh tests/docs/run_doc_examples.sh path/to/lirn FILE.md...
#
# The convention, in the documents:
#   ```lirn        a script. It must pass `lirn check --werror`. When the next fenced
#                  block (blank lines between are allowed) is ```output, the script is
#                  also run with `lirn run` and its standard output, followed by its
#                  standard error, must equal that block.
#   ```lirn-check  a script shown for its diagnostics: `lirn check` runs on it and its
#                  report must equal the ```output block that follows.
# Inside a script, lines of the form
#   # args: OPTIONS   are the options of `lirn run`, e.g. --echo-provider ollama, so that
#                     examples with agents run offline (the echo provider answers every
#                     request with the request's own text)
#   # exit: N         is the expected exit status (default 0)
# The script is written to a fresh directory as example.lirn and runs there.
set -u
lirn="$1"
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0

fail() {
    failed=$((failed + 1))
    echo "FAIL $1"
    [ -f "$2" ] && sed 's/^/  /' "$2"
}

for doc in "$@"; do
    rm -rf "$tmp/blocks"
    mkdir "$tmp/blocks"
    # Cut the document into numbered blocks: N.kind, N.lirn, N.line and, when present, N.out.
    awk -v dir="$tmp/blocks" '
        function close_block() { close(file) }
        /^```lirn(-check)?[ \t]*$/ && !inside {
            n++; kind = ($0 ~ /check/) ? "check" : "run"; inside = "script"
            print kind > (dir "/" n ".kind"); close(dir "/" n ".kind")
            print NR > (dir "/" n ".line"); close(dir "/" n ".line")
            file = dir "/" n ".lirn"; printf "" > file; pending = 0; next
        }
        /^```output[ \t]*$/ && !inside && pending {
            inside = "output"; file = dir "/" n ".out"; printf "" > file; pending = 0; next
        }
        /^```/ && inside { close_block(); pending = (inside == "script"); inside = ""; next }
        inside { print > file; next }
        /^[ \t]*$/ { next }
        { pending = 0 }
    ' "$doc"
    for kind_file in "$tmp"/blocks/*.kind; do
        [ -e "$kind_file" ] || continue
        n=$(basename "$kind_file" .kind)
        where="$doc:$(cat "$tmp/blocks/$n.line")"
        work="$tmp/work"
        rm -rf "$work"
        mkdir "$work"
        cp "$tmp/blocks/$n.lirn" "$work/example.lirn"
        if [ "$(cat "$kind_file")" = check ]; then
            (cd "$work" && "$lirn" check example.lirn > got.out 2>&1)
            if [ -f "$tmp/blocks/$n.out" ] && cmp -s "$tmp/blocks/$n.out" "$work/got.out"; then
                passed=$((passed + 1))
            else
                diff "$tmp/blocks/$n.out" "$work/got.out" > "$work/diff" 2>&1
                fail "$where (lirn check report differs)" "$work/diff"
            fi
            continue
        fi
        if ! (cd "$work" && "$lirn" check --werror example.lirn > check.out 2>&1); then
            fail "$where (lirn check)" "$work/check.out"
            continue
        fi
        if [ -f "$tmp/blocks/$n.out" ]; then
            args=$(sed -n 's/^# args: //p' "$work/example.lirn")
            want_status=$(sed -n 's/^# exit: //p' "$work/example.lirn")
            [ -n "$want_status" ] || want_status=0
            # shellcheck disable=SC2086
            (cd "$work" && "$lirn" run $args example.lirn > run.out 2> run.err < /dev/null)
            status=$?
            cat "$work/run.out" "$work/run.err" > "$work/got.out"
            if [ "$status" -eq "$want_status" ] && cmp -s "$tmp/blocks/$n.out" "$work/got.out"; then
                passed=$((passed + 1))
            else
                diff "$tmp/blocks/$n.out" "$work/got.out" > "$work/diff" 2>&1
                fail "$where (exit $status, wanted $want_status)" "$work/diff"
            fi
        else
            passed=$((passed + 1))
        fi
    done
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
