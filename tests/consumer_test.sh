#!/bin/sh
# Installs the built tree into a temporary prefix and builds a small consumer
# against it, once through find_package and once through pkg-config, then
# runs both. Each run is bounded: a hang fails the test instead of holding it.
set -eu
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" timeout 300 "$work/build/consumer"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
export PKG_CONFIG_PATH
g++ -std=c++17 "$src/main.cpp" -o "$work/consumer_pc" $(pkg-config --cflags --libs qozel_instance)
LD_LIBRARY_PATH="$work/prefix/lib" timeout 300 "$work/consumer_pc"
