#!/bin/sh
# Installs the Debian packages the project builds and tests with, when some
# are missing. As root it runs apt-get; otherwise it prints the one line to run.
set -eu
packages="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config binutils python3 strace
  libboost-dev libboost-serialization-dev libboost-program-options-dev
  libxerces-c-dev libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev file lintian help2man man-db bsdextrautils bash-completion systemd
  python3-prometheus-client ansible-core python3-pycodestyle prometheus prometheus-node-exporter util-linux
  abigail-tools"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing >/dev/null
else
  echo "missing Debian packages; run:"
  echo "  sudo apt-get install -y$missing"
  exit 1
fi
