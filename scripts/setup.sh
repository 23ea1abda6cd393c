#!/bin/sh
# Installs the Debian packages the project builds and runs with; does nothing when all are present.
set -eu
PACKAGES="cmake g++ make libcurl4-openssl-dev libsqlite3-dev zlib1g-dev libstb-dev libhnswlib-dev libgtest-dev pkg-config python3 tesseract-ocr"
# A one-node Slurm cluster (scripts/slurm-cluster.sh) for the batch tests.
PACKAGES="$PACKAGES munge slurmctld slurmd slurm-client"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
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
