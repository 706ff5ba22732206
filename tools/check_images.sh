#!/bin/sh
# Checks the firmware images with an independent reader: PE32+ for x86-64,
# the EFI boot service driver subsystem, an entry point, base relocations.
set -eu
dir=$1
fail=0
for img in "$dir"/*.efi; do
  [ -f "$img" ] || continue
  hdr=$(objdump -x "$img")
  name=$(basename "$img")
  echo "$hdr" | grep -q 'file format pei-x86-64' || { echo "$name: not PE32+ x86-64"; fail=1; }
  echo "$hdr" | grep -Eq '^Subsystem[[:space:]]+0000000b' || { echo "$name: wrong subsystem"; fail=1; }
  echo "$hdr" | grep -Eq '^AddressOfEntryPoint[[:space:]]+0*[1-9a-f]' || { echo "$name: no entry point"; fail=1; }
  echo "$hdr" | grep -q '\.reloc' || { echo "$name: no base relocations"; fail=1; }
  echo "$hdr" | grep -Eq 'DLL Name' && { echo "$name: has imports"; fail=1; }
done
[ "$fail" = 0 ] && echo "image checks: all images passed"
exit "$fail"
