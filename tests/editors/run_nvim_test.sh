#!/bin/sh
# Runs the Neovim LSP session headless; exit 77 (skipped) only when Neovim is not installed.
set -eu
lirn="$1"
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v nvim >/dev/null 2>&1; then
  echo "skipped: nvim is not installed (scripts/setup.sh installs Debian's neovim)"
  exit 77
fi
export LIRN_BIN="$lirn" LIRN_BROKEN="$here/fixtures/broken.lirn" LIRN_EXAMPLE="$here/../../examples/graph_triage.lirn"
HOME=$(mktemp -d)
export HOME XDG_STATE_HOME="$HOME" XDG_DATA_HOME="$HOME" XDG_CONFIG_HOME="$HOME" XDG_CACHE_HOME="$HOME"
trap 'rm -rf "$HOME"' EXIT
timeout 60 nvim --headless --clean -n -u NONE -c "luafile $here/nvim_lsp.lua" </dev/null
echo "1 passed, 0 failed"
