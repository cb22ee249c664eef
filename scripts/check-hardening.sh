#!/usr/bin/env bash
# Checks that programs were built hardened: relocations read-only (GNU_RELRO) and bound at start-up
# (BIND_NOW), the stack protector in use (__stack_chk_fail) and libc's checked copies of the string
# and memory calls (__*_chk, from _FORTIFY_SOURCE). One line per program; exit code 1 when any fails.
# Usage: bash scripts/check-hardening.sh PROGRAM...
set -euo pipefail
status=0
for program in "$@"; do
  problems=()
  if ! headers=$(readelf -lW "$program" 2>&1) || ! dynamic=$(readelf -dW "$program" 2>&1) \
      || ! symbols=$(readelf --dyn-syms -W "$program" 2>&1); then
    echo "hardening: $program: not readable as an ELF file" >&2
    status=1
    continue
  fi
  grep -q 'GNU_RELRO' <<<"$headers" || problems+=("no GNU_RELRO segment")
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[^_]NOW' <<<"$dynamic" || problems+=("not BIND_NOW")
  grep -Eq ' __stack_chk_fail(@|$)' <<<"$symbols" || problems+=("no __stack_chk_fail (stack protector)")
  fortified=$(grep -Eo ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" | grep -v '__stack_chk_fail' | tr -d ' @' | sort -u | tr '\n' ' ' || true)
  [[ -n "$fortified" ]] || problems+=("no __*_chk call (_FORTIFY_SOURCE)")
  if (( ${#problems[@]} )); then
    echo "hardening: $program: ${problems[*]}" >&2
    status=1
  else
    echo "hardening: $program: RELRO, BIND_NOW, stack protector, fortified: $fortified"
  fi
done
exit $status
