# Loops of nothing but loads, stores or copies, for bench/memory_floor.cpp:
# what this processor's load and store units give with the registers that
# firmware code has (16-byte SSE2 vectors, 8-byte general registers), so that
# the memory primitives can be held to that and not to a guess.
#
# Each kernel is void kernel(const UINT8 *a, UINT8 *b, size_t size, size_t
# passes) (System V convention: a host program's own code) and runs its loop
# over size bytes, passes times. The loops step in whole rounds while the
# offset is below size, so a round may end up to 191 bytes past it: the
# caller leaves room. Registers: a in rdi, b in rsi, the offset in rax.

  .text

.macro BEGIN name
  .globl \name
  .type \name, @function
  .p2align 6
\name:
  push %rbx
  push %rbp
  push %r12
  push %r13
  push %r14
  push %r15
  pxor %xmm15, %xmm15
  xor %r14d, %r14d
1:
  xor %eax, %eax
  .p2align 5
2:
.endm

.macro END step
  add $\step, %rax
  cmp %rdx, %rax
  jb 2b
  dec %rcx
  jnz 1b
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbp
  pop %rbx
  ret
.endm

# One range: a 16-byte vector load, an 8-byte word load.
.macro V offset, reg
  movdqa \offset(%rdi,%rax), %xmm\reg
.endm
.macro W offset, reg
  mov \offset(%rdi,%rax), %\reg
.endm

BEGIN floor_load16
  V 0, 0; V 16, 1; V 32, 2; V 48, 3; V 64, 4; V 80, 5; V 96, 6; V 112, 7
END 128

BEGIN floor_load8
  W 0, r8; W 8, r9; W 16, r10; W 24, r11; W 32, rbx; W 40, rbp; W 48, r12; W 56, r13
  W 64, r8; W 72, r9; W 80, r10; W 88, r11; W 96, rbx; W 104, rbp; W 112, r12; W 120, r13
END 128

# A quarter of the bytes as words: six vectors and four words a round.
BEGIN floor_load_words_1_4
  V 0, 0; W 96, r8; V 16, 1; V 32, 2; W 104, r9; V 48, 3; V 64, 4; W 112, r10; V 80, 5; W 120, r11
END 128

# A third: four vectors and four words.
BEGIN floor_load_words_1_3
  V 0, 0; W 64, r8; V 16, 1; W 72, r9; V 32, 2; W 80, r10; V 48, 3; W 88, r11
END 96

# Three eighths: five vectors and six words.
BEGIN floor_load_words_3_8
  V 0, 0; W 80, r8; W 88, r9; V 16, 1; W 96, r10; V 32, 2; W 104, r11; V 48, 3; W 112, rbx; W 120, rbp; V 64, 4
END 128

# Half: two vectors and four words.
BEGIN floor_load_words_1_2
  V 0, 0; W 32, r8; W 40, r9; V 16, 1; W 48, r10; W 56, r11
END 64

# Comparisons of two ranges, a quarter of the bytes as words, the left-hand
# range in rdi, the right-hand one in rsi. Paired: each right-hand load right
# after the left-hand load of the same offset.
.macro PV offset, reg
  movdqa \offset(%rdi,%rax), %xmm\reg
  pcmpeqb \offset(%rsi,%rax), %xmm\reg
.endm
.macro PW offset, reg
  mov \offset(%rdi,%rax), %\reg
  xor \offset(%rsi,%rax), %\reg
.endm
.macro RV offset, reg
  pcmpeqb \offset(%rsi,%rax), %xmm\reg
.endm
.macro RW offset, reg
  xor \offset(%rsi,%rax), %\reg
.endm
.macro FOLD
  pand %xmm1, %xmm0
  pand %xmm3, %xmm2
  pand %xmm5, %xmm4
  pand %xmm2, %xmm0
  pand %xmm4, %xmm0
  or %r9, %r8
  or %r11, %r10
  or %r10, %r8
  pmovmskb %xmm0, %r15d
  sub $0xFFFF, %r15d
  or %r15, %r8
  jnz 9f
.endm

BEGIN floor_compare_paired
  PV 0, 0; PW 96, r8; PV 16, 1; PV 32, 2; PW 104, r9; PV 48, 3; PV 64, 4; PW 112, r10; PV 80, 5; PW 120, r11
  FOLD
END 128

# Grouped: all of the round's left-hand loads, then its right-hand ones.
BEGIN floor_compare_grouped
  V 0, 0; W 96, r8; V 16, 1; V 32, 2; W 104, r9; V 48, 3; V 64, 4; W 112, r10; V 80, 5; W 120, r11
  RV 0, 0; RW 96, r8; RV 16, 1; RV 32, 2; RW 104, r9; RV 48, 3; RV 64, 4; RW 112, r10; RV 80, 5; RW 120, r11
  FOLD
END 128

# Stores into b.
BEGIN floor_store16
  .irp offset, 0, 16, 32, 48, 64, 80, 96, 112
  movdqa %xmm15, \offset(%rsi,%rax)
  .endr
END 128

BEGIN floor_store8
  .irp offset, 0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120
  mov %r14, \offset(%rsi,%rax)
  .endr
END 128

# Copies from a to b (either may be misaligned). Grouped: a round's eight
# loads, then its eight stores; paired: each store right after its load.
BEGIN floor_copy_grouped
  .irp n, 0, 1, 2, 3, 4, 5, 6, 7
  movdqu \n*16(%rdi,%rax), %xmm\n
  .endr
  .irp n, 0, 1, 2, 3, 4, 5, 6, 7
  movdqu %xmm\n, \n*16(%rsi,%rax)
  .endr
END 128

BEGIN floor_copy_paired
  .irp n, 0, 1, 2, 3, 4, 5, 6, 7
  movdqu \n*16(%rdi,%rax), %xmm\n
  movdqu %xmm\n, \n*16(%rsi,%rax)
  .endr
END 128

# A comparison found a difference: the caller's ranges are equal, so never.
9:
  ud2

  .section .note.GNU-stack, "", @progbits
