#!/bin/sh
# Checks the firmware images. objdump, an independent reader, must see PE32+
# for x86-64 with the EFI boot service driver subsystem, an entry point, base
# relocations, page-aligned sections, no section both writable and executable,
# no static-constructor (.CRT$X*) or thread-local (.tls) sections and no
# imports. Then the simulator's loader must load each image and refuse damaged
# copies of it, and a second build must give the same bytes.
set -eu
dir=$1 host=$2 again=${3:-}
fail=0
say() { echo "$*"; fail=1; }
count=0
for img in "$dir"/*.efi; do
  [ -f "$img" ] || continue
  count=$((count + 1))
  name=$(basename "$img")
  hdr=$(objdump -x "$img")
  echo "$hdr" | grep -q 'file format pei-x86-64' || say "$name: not PE32+ x86-64"
  echo "$hdr" | grep -Eq '^Subsystem[[:space:]]+0000000b' || say "$name: subsystem is not EFI boot service driver"
  echo "$hdr" | grep -Eq '^AddressOfEntryPoint[[:space:]]+0*[1-9a-f]' || say "$name: no entry point"
  echo "$hdr" | grep -Eq '^SectionAlignment[[:space:]]+0*1000$' || say "$name: sections are not page-aligned"
  echo "$hdr" | grep -q 'DLL Name' && say "$name: has imports"
  sections=$(objdump -h "$img")
  echo "$sections" | grep -q ' \.reloc ' || say "$name: no base relocations"
  echo "$sections" | grep -Eq ' \.CRT| \.tls' && say "$name: has static-constructor or thread-local sections"
  # objdump prints a section's flags on the line after its name.
  echo "$sections" | awk '/^ +[0-9]+ /{name=$2; getline; if ($0 ~ /CODE/ && $0 !~ /READONLY/) print name}' |
    while read -r s; do echo "$name: section $s is writable and executable"; done | grep . && fail=1
  if [ -n "$again" ]; then
    cmp -s "$img" "$again/$name" || say "$name: a second build gave different bytes"
  fi
done
[ "$count" -gt 0 ] || { echo "image checks: no images in $dir"; exit 1; }
"$host/bin/quna-pe-check" "$dir"/*.efi || fail=1
[ "$fail" = 0 ] && echo "image checks: $count images passed"
exit "$fail"
