#!/usr/bin/env bash
# libvexo.so exports exactly the functions that vexo.h declares.
set -euo pipefail
lib=$1
header=$2
want=$(sed -n 's/^VEXO_API [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
  diff <(echo "$want") <(echo "$have") || true
  echo "exports differ from vexo.h (< header only, > library only)"
  exit 1
fi
echo "exports match vexo.h: $(echo "$want" | wc -l) functions"
