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
  # Another apt-get or dpkg (a fresh machine often runs one at boot) holds
  # the package lock for a while: wait for it, up to this many seconds,
  # instead of failing at once. apt-get install waits by itself
  # (DPkg::Lock::Timeout); apt-get update does not wait for the lock of
  # the package lists, so it is tried again while that lock is held.
  lock_wait=${QOZEL_APT_LOCK_WAIT:-600}
  waited=0
  until out=$(apt-get -o DPkg::Lock::Timeout="$lock_wait" update -q 2>&1); do
    case $out in
      *"Could not get lock"*) ;;
      *) printf '%s\n' "$out" >&2; exit 1 ;;
    esac
    if [ "$waited" -ge "$lock_wait" ]; then printf '%s\n' "$out" >&2; exit 1; fi
    [ "$waited" -gt 0 ] || echo "waiting for the package lock: $(printf '%s\n' "$out" | grep -m 1 'Could not get lock')"
    sleep 5
    waited=$((waited + 5))
  done
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout="$lock_wait" install -y -q --no-install-recommends $missing >/dev/null
else
  echo "missing Debian packages; run:"
  echo "  sudo apt-get install -y$missing"
  exit 1
fi
