#!/bin/sh
# Prints each image's size and its section sizes, as the linker laid them out.
for img in "$@"; do
  [ -f "$img" ] || continue
  printf '%-34s %8d bytes\n' "$(basename "$img")" "$(stat -c %s "$img")"
  objdump -h "$img" | awk '/^ +[0-9]+ /{print $2, $3}' | while read -r name size; do
    printf '    %-10s %8d\n' "$name" "$((0x$size))"
  done
done
