/* The boot harness ROM: a flat 128 KiB image for the top of the 4 GiB space.
 * The reset code and the 32-bit start-up run from the ROM; everything else is
 * copied to RAM at HARNESS_IMAGE by the start-up, so that the C++ code sees
 * its data writable and every address in the low 2 GiB. The real-mode pieces
 * are copied below 64 KiB. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(ResetVector)

ROM_BASE = 0xFFFE0000;
IMAGE_BASE = 0x200000;
LOW_BASE = 0x7000;

SECTIONS
{
  . = ROM_BASE;
  .rom : { KEEP(*(.rom.start32)) *(.rom.rodata) }

  . = ALIGN(16);
  __image_load = .;
  .text IMAGE_BASE : AT(__image_load) {
    __image_start = .;
    *(.text.start64) *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : ALIGN(32) { __data_start = .; *(.data .data.*) . = ALIGN(32); __image_copy_end = .; }
  __data_load = LOADADDR(.data);

  __low_load = __image_load + (__image_copy_end - __image_start);
  .low LOW_BASE : AT(__low_load) { __low_start = .; KEEP(*(.low)) . = ALIGN(32); __low_end = .; }

  /* Not in the ROM; its load address only keeps it apart from the others. */
  .bss __image_copy_end (NOLOAD) : AT(__low_load + SIZEOF(.low)) {
    __bss_start = .; *(.bss .bss.* COMMON) . = ALIGN(32); __bss_end = .;
  }
  __image_end = .;

  .reset 0xFFFFFF00 : AT(0xFFFFFF00) { KEEP(*(.reset)) }

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.llvm_addrsig) }
}
ASSERT(__image_end <= 0x3E0000, "the harness overlaps its stack");
ASSERT((__data_start - __image_start) % 16 == 0 && (__low_end - __low_start) % 16 == 0, "boot.S sums 16 bytes a turn");
ASSERT(__low_end <= 0x9000, "the real-mode pieces overlap the cycle record");
ASSERT(SmiCountEnd - SmiCount <= 0x100, "the SMI handler outgrows the room smm.cpp leaves each entry");
ASSERT((ApStart16 & 0xFFF) == 0 && ApStart16 < 0x100000, "the processors' start-up code is not a start-up page");
ASSERT(__low_load + (__low_end - __low_start) <= 0xFFFFFF00, "the ROM is full");
