#!/usr/bin/env bash
# libvexo.so carries nothing of the test-support library: none of its
# functions (the shared object's own symbol table, hidden ones included),
# and none of the calls only it makes (pseudo-terminals, namespaces).
set -euo pipefail
lib=$1
support=$2
theirs=$(nm --defined-only -C "$support" | awk '$2 ~ /[TtWDdBbVv]/ {$1=""; $2=""; sub(/^  /, ""); print}' | grep -v '^DW\.ref\.\|^_' | sort -u)
ours=$(nm -C "$lib" 2>/dev/null; nm -D -C "$lib")
found=$(grep -Fxf <(echo "$theirs") <(echo "$ours" | awk '{$1=""; $2=""; sub(/^  /, ""); print}' | sort -u) || true)
calls=$(nm -D --undefined-only "$lib" | grep -wE 'posix_openpt|grantpt|unlockpt|ptsname_r|setns|unshare' || true)
if [ -n "$found$calls" ]; then
  echo "libvexo.so carries test support:"
  echo "$found"
  echo "$calls"
  exit 1
fi
echo "libvexo.so carries none of $(echo "$theirs" | wc -l) test-support symbols"
