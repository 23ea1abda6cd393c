#!/bin/sh
# Installs the Debian packages the project builds and runs with, and the npm packages of the
# editor tests, the trace page test, the MCP tests and the VS Code extension; does nothing when all are present.
set -eu
PACKAGES="cmake g++ make libcurl4-openssl-dev libsqlite3-dev libqpdf-dev libpcre2-dev zlib1g-dev libstb-dev libhnswlib-dev libmimalloc-dev libgtest-dev pkg-config python3 tesseract-ocr nodejs neovim"
# A one-node Slurm cluster (scripts/slurm-cluster.sh) for the batch tests.
PACKAGES="$PACKAGES munge slurmctld slurmd slurm-client"
# callgrind for bench/callgrind_counts.sh.
PACKAGES="$PACKAGES valgrind"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "lirn: missing Debian packages:$missing" >&2
    echo "lirn: install them as root (apt-get install$missing) or run this command as root" >&2
    exit 1
  fi
  echo "lirn: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
# Debian's nodejs comes without npm, which its own package brings; other builds of nodejs include it.
if ! command -v npm >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm || echo "lirn: npm could not be installed" >&2
fi
# Debian's Chromium for the trace page test, which skips (and says why) without it.
if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed" && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium || echo "lirn: chromium could not be installed" >&2
fi
# The editor tests skip (and say why) when these cannot be installed, so a failure only warns.
root=$(cd "$(dirname "$0")/.." && pwd)
# The trace page test drives Debian's chromium and never downloads a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
for dir in tests/editors editors/vscode tests/trace tests/mcp; do
  command -v npm >/dev/null 2>&1 || break
  if [ ! -d "$root/$dir/node_modules" ] || [ "$root/$dir/package-lock.json" -nt "$root/$dir/node_modules" ]; then
    (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error) || echo "lirn: npm ci failed in $dir" >&2
  fi
done
