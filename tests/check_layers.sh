#!/usr/bin/env bash
# Every arrow points down: a folder of the library includes only its own
# headers and those of the folders its library links to (the layers file
# that CMake writes from the vexo_folder_lib calls: "folder allowed...").
# An include upwards or sideways is a link cycle in the making. And the OS
# stays in platform/: no other folder includes an operating-system header.
set -euo pipefail
src=$1
layers=$2
known=$(awk '{print $1}' "$layers")
bad=0
while read -r dir allowed; do
  [ -n "$dir" ] || continue
  for f in "$src/$dir"/*.h "$src/$dir"/*.cpp; do
    [ -e "$f" ] || continue
    while IFS= read -r inc; do
      folder=$(dirname "$inc")
      grep -qxF "$folder" <<<"$known" || continue
      if ! grep -qxF -- "$folder" <<<"$(tr ' ' '\n' <<<"$dir $allowed")"; then
        echo "${f#$src/}: includes $inc ($dir may use: $allowed)"
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
    if [ "$dir" != platform ]; then
      os=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(sys/|arpa/|netinet/|net/|linux/|unistd\.h|fcntl\.h|poll\.h|termios\.h|dlfcn\.h|pthread\.h|ifaddrs\.h|netdb\.h|signal\.h|dirent\.h)' "$f" || true)
      if [ -n "$os" ]; then
        echo "${f#$src/}: operating-system header outside platform/: $os"
        bad=1
      fi
    fi
  done
done <"$layers"
[ $bad = 0 ] && echo "includes point down in $(wc -l <"$layers") folders"
exit $bad
