#!/bin/sh
# Runs the node-driven editor tests; exit 77 (skipped) only when node or its packages are missing.
set -eu
lirn="$1"
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed (scripts/setup.sh installs Debian's nodejs)"
  exit 77
fi
if [ ! -d "$here/node_modules/vscode-textmate" ] || [ ! -d "$here/node_modules/vscode-languageserver-protocol" ]; then
  echo "skipped: the test packages are not installed (run scripts/setup.sh, or npm ci in tests/editors)"
  exit 77
fi
cd "$here"
LIRN_BIN="$lirn" exec node --test grammar.test.mjs lsp_client.test.mjs package_extension.test.mjs
