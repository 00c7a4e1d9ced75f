#!/usr/bin/env bash
# A host project that takes the library with add_subdirectory configures,
# gets vexo::vexo, and builds none of the tests, benchmarks, simulator or
# examples (so it needs none of their dependencies).
#   check_subproject.sh SOURCE-DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/host"
cat >"$work/host/CMakeLists.txt" <<HOST
cmake_minimum_required(VERSION 3.20)
project(host C CXX)
add_subdirectory("$src" vexo)
add_executable(scan "$src/examples/scan.c")
target_link_libraries(scan PRIVATE vexo::vexo)
HOST
cmake -S "$work/host" -B "$work/build" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
for dir in tests bench sim examples fuzz adapters; do
  if [ -d "$work/build/vexo/$dir" ]; then
    echo "the sub-project configured $dir/"
    exit 1
  fi
done
echo "sub-project configures the library alone"
