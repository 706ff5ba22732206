// The SHA-512 compression function (FIPS 180-4, 6.4.2) for x86-64, in two
// forms: one for processors with BMI1 and BMI2 (rorx rotates into another
// register, andn gives ~e & g in one step) and a baseline for any x86-64
// processor. Both use only general registers and SSE2, which needs no state
// enabled beyond what firmware has (no AVX).
//
//   VOID EFIAPI Sha512RoundsBmi(UINT64 *State, const UINT8 *Blocks, UINTN Count);
//   VOID EFIAPI Sha512RoundsBaseline(UINT64 *State, const UINT8 *Blocks, UINTN Count);
//
// Both builds call them with the Microsoft x64 convention (EFIAPI is ms_abi
// on the host too): State in RCX, Blocks in RDX, Count in R8; RBX, RBP, RDI,
// RSI, R12 to R15 and XMM6 to XMM15 belong to the caller.
//
// The rounds run on the general registers, the message schedule on the
// vector unit beside them: while rounds 16k to 16k+15 run, the words 16k+16
// to 16k+31 are computed two at a time (one step per two rounds) and stored
// with their round constants added, where the rounds read them. The sixteen
// words of the window live in XMM0 to XMM7 (word 2j and 2j+1 in XMMj). While
// the last sixteen rounds of a block run, the next block's words are loaded
// and byte-swapped in their place; for the last block that is the same block
// again, so nothing past the input is read.
//
// Register use in the rounds:
//   a b c d e f g h   RAX RBX RCX RDX R8 R9 R10 R11 (renamed round by round)
//   b ^ c             R12 or R13 in turn: each round's a ^ b is the next
//                     round's b ^ c, which gives Maj in three steps
//   scratch           R14 R15
//   offset of the round's words   RDI (0, 128, 256, 384; the next block's
//                                 address during the last sixteen rounds)
//   round constants   RBP
//   the block         RSI
// Stack: the 80 words + constants of the block, then State, Count and the
// caller's XMM6 to XMM11.

#define WK_BYTES 640
#define STATE_AT 640
#define COUNT_AT 648
#define XMM_AT 656
#define FRAME 760  // with the eight pushes, keeps RSP 16-byte aligned

#define T0 %r14
#define T1 %r15

// x >>> r1 ^ x >>> r2 ^ x >>> r3 into T0: with rorx the three rotations run
// side by side; without, one register is rotated on and mixed with x, the
// fewest instructions (x >>> (r3 - r2), ^ x, >>> (r2 - r1), ^ x, >>> r1).
.macro SIGMA bmi, x, r1, r2, r3
  .if \bmi
        rorx    $\r1, \x, T0
        rorx    $\r2, \x, T1
        xorq    T1, T0
        rorx    $\r3, \x, T1
        xorq    T1, T0
  .else
        movq    \x, T0
        rorq    $\r3-\r2, T0
        xorq    \x, T0
        rorq    $\r2-\r1, T0
        xorq    \x, T0
        rorq    $\r1, T0
  .endif
.endm

// Sigma1(e) into T0, and h += w + k. "last" rounds read their words at a
// fixed offset, the others relative to RDI.
.macro ROUND_A bmi, last, off, a, b, c, d, e, f, g, h
  .if \last
        addq    512+\off(%rsp), \h
  .else
        addq    \off(%rsp,%rdi), \h
  .endif
        SIGMA   \bmi, \e, 14, 18, 41
.endm

// h += Ch(e, f, g) + Sigma1(e): h is now T1 of the round.
.macro ROUND_B bmi, a, b, c, d, e, f, g, h
  .if \bmi
        andn    \g, \e, T1              // ~e & g
        addq    T1, \h
        movq    \f, T1
        andq    \e, T1                  // e & f, disjoint from ~e & g
        addq    T1, \h
  .else
        movq    \f, T1
        xorq    \g, T1
        andq    \e, T1
        xorq    \g, T1                  // (f ^ g) & e ^ g
        addq    T1, \h
  .endif
        addq    T0, \h
.endm

// d += T1 (the next e); Sigma0(a) into T0.
.macro ROUND_C bmi, a, b, c, d, e, f, g, h
        addq    \h, \d
        SIGMA   \bmi, \a, 28, 34, 39
.endm

// h += Maj(a, b, c) + Sigma0(a): h is the next a. Maj is b ^ ((a ^ b) &
// (b ^ c)); bc holds b ^ c and is left with Maj, ab gets a ^ b.
.macro ROUND_D a, b, c, d, e, f, g, h, bc, ab
        movq    \a, \ab
        xorq    \b, \ab
        andq    \ab, \bc
        xorq    \b, \bc
        addq    \bc, \h
        addq    T0, \h
.endm

// One step of the schedule in four parts: words 2j and 2j+1 of the next
// sixteen replace those in XMMj (x0), from x1 = XMM(j+1), x4, x5 and x7 (the
// window's words t-16 to t-15, t-14, t-8 to t-5 and t-2 to t-1):
//   W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16]
//   sigma0(x) = x >>> 1 ^ x >>> 8 ^ x >> 7
//   sigma1(x) = x >>> 19 ^ x >>> 61 ^ x >> 6
// SSE2 has no rotation; the shifts are nested to need the fewest steps. The
// word + constant goes to the stack for the rounds. XMM8 to XMM11 are scratch.
.macro SCHEDULE part, j, x0, x1, x4, x5, x7
  .if \part == 0
        movdqa  \x0, %xmm8
        shufpd  $1, \x1, %xmm8          // W[t-15], W[t-14]
        movdqa  \x4, %xmm9
        shufpd  $1, \x5, %xmm9          // W[t-7], W[t-6]
        paddq   %xmm9, \x0
        movdqa  %xmm8, %xmm10
        psrlq   $1, %xmm10
        pxor    %xmm8, %xmm10
  .elseif \part == 1
        psrlq   $6, %xmm10
        pxor    %xmm8, %xmm10
        psrlq   $1, %xmm10              // x >> 1 ^ x >> 8 ^ x >> 7
        movdqa  %xmm8, %xmm11
        psllq   $7, %xmm11
        pxor    %xmm8, %xmm11
        psllq   $56, %xmm11             // x << 63 ^ x << 56
        pxor    %xmm11, %xmm10
  .elseif \part == 2
        paddq   %xmm10, \x0
        movdqa  \x7, %xmm8
        movdqa  \x7, %xmm9
        psrlq   $42, %xmm8
        pxor    \x7, %xmm8
        psrlq   $13, %xmm8
        pxor    \x7, %xmm8
        psrlq   $6, %xmm8               // x >> 61 ^ x >> 19 ^ x >> 6
  .else
        psllq   $42, %xmm9
        pxor    \x7, %xmm9
        psllq   $3, %xmm9               // x << 45 ^ x << 3
        pxor    %xmm9, %xmm8
        paddq   %xmm8, \x0
        movdqa  \x0, %xmm9
        paddq   128+\j*16(%rbp,%rdi), %xmm9
        movdqa  %xmm9, 128+\j*16(%rsp,%rdi)
  .endif
.endm

// The next block's words 2j and 2j+1 into XMMj (x0), from big-endian bytes
// at RDI, in four parts: SSE2 swaps the 16-bit halves of each word
// (pshuflw, pshufhw), then the bytes of each half.
.macro LOAD part, j, x0, x1, x4, x5, x7
  .if \part == 0
        movdqu  \j*16(%rdi), \x0
        pshuflw $0x1b, \x0, \x0
        pshufhw $0x1b, \x0, \x0
  .elseif \part == 1
        movdqa  \x0, %xmm8
        psrlw   $8, %xmm8
        psllw   $8, \x0
        por     %xmm8, \x0
  .elseif \part == 2
        movdqa  \x0, %xmm9
        paddq   \j*16(%rbp), %xmm9
  .else
        movdqa  %xmm9, \j*16(%rsp)
  .endif
.endm

// Two rounds with one step of the schedule (last = 0) or of the next
// block's load (last = 1) spread between them.
.macro ROUNDS2 bmi, last, j, a, b, c, d, e, f, g, h, bc, ab, x0, x1, x4, x5, x7
        ROUND_A \bmi, \last, \j*16, \a, \b, \c, \d, \e, \f, \g, \h
        STEP    \last, 0, \j, \x0, \x1, \x4, \x5, \x7
        ROUND_B \bmi, \a, \b, \c, \d, \e, \f, \g, \h
        ROUND_C \bmi, \a, \b, \c, \d, \e, \f, \g, \h
        STEP    \last, 1, \j, \x0, \x1, \x4, \x5, \x7
        ROUND_D \a, \b, \c, \d, \e, \f, \g, \h, \bc, \ab
        ROUND_A \bmi, \last, \j*16+8, \h, \a, \b, \c, \d, \e, \f, \g
        STEP    \last, 2, \j, \x0, \x1, \x4, \x5, \x7
        ROUND_B \bmi, \h, \a, \b, \c, \d, \e, \f, \g
        ROUND_C \bmi, \h, \a, \b, \c, \d, \e, \f, \g
        STEP    \last, 3, \j, \x0, \x1, \x4, \x5, \x7
        ROUND_D \h, \a, \b, \c, \d, \e, \f, \g, \ab, \bc
.endm

.macro STEP last, part, j, x0, x1, x4, x5, x7
  .if \last
        LOAD     \part, \j, \x0, \x1, \x4, \x5, \x7
  .else
        SCHEDULE \part, \j, \x0, \x1, \x4, \x5, \x7
  .endif
.endm

// Sixteen rounds: the names of the working variables move on by two every
// two rounds, and after sixteen are back where they started.
.macro ROUNDS16 bmi, last
        ROUNDS2 \bmi, \last, 0, %rax, %rbx, %rcx, %rdx, %r8, %r9, %r10, %r11, %r12, %r13, %xmm0, %xmm1, %xmm4, %xmm5, %xmm7
        ROUNDS2 \bmi, \last, 1, %r10, %r11, %rax, %rbx, %rcx, %rdx, %r8, %r9, %r12, %r13, %xmm1, %xmm2, %xmm5, %xmm6, %xmm0
        ROUNDS2 \bmi, \last, 2, %r8, %r9, %r10, %r11, %rax, %rbx, %rcx, %rdx, %r12, %r13, %xmm2, %xmm3, %xmm6, %xmm7, %xmm1
        ROUNDS2 \bmi, \last, 3, %rcx, %rdx, %r8, %r9, %r10, %r11, %rax, %rbx, %r12, %r13, %xmm3, %xmm4, %xmm7, %xmm0, %xmm2
        ROUNDS2 \bmi, \last, 4, %rax, %rbx, %rcx, %rdx, %r8, %r9, %r10, %r11, %r12, %r13, %xmm4, %xmm5, %xmm0, %xmm1, %xmm3
        ROUNDS2 \bmi, \last, 5, %r10, %r11, %rax, %rbx, %rcx, %rdx, %r8, %r9, %r12, %r13, %xmm5, %xmm6, %xmm1, %xmm2, %xmm4
        ROUNDS2 \bmi, \last, 6, %r8, %r9, %r10, %r11, %rax, %rbx, %rcx, %rdx, %r12, %r13, %xmm6, %xmm7, %xmm2, %xmm3, %xmm5
        ROUNDS2 \bmi, \last, 7, %rcx, %rdx, %r8, %r9, %r10, %r11, %rax, %rbx, %r12, %r13, %xmm7, %xmm0, %xmm3, %xmm4, %xmm6
.endm

// The first block's words, before the rounds start.
.macro LOAD_PAIR j, x0
  .irp part, 0, 1, 2, 3
        LOAD    \part, \j, \x0
  .endr
.endm

.macro LOAD_BLOCK
        LOAD_PAIR 0, %xmm0
        LOAD_PAIR 1, %xmm1
        LOAD_PAIR 2, %xmm2
        LOAD_PAIR 3, %xmm3
        LOAD_PAIR 4, %xmm4
        LOAD_PAIR 5, %xmm5
        LOAD_PAIR 6, %xmm6
        LOAD_PAIR 7, %xmm7
.endm

.macro STATE_ADD offset, reg
        addq    \offset(%r14), \reg
        movq    \reg, \offset(%r14)
.endm

.macro COMPRESS name, bmi
        .globl  \name
#if defined(__ELF__)
        .hidden \name
        .type   \name, @function
#endif
        .p2align 5
\name:
        testq   %r8, %r8
        jz      .L\name\()_none
        pushq   %rbx
        pushq   %rbp
        pushq   %rdi
        pushq   %rsi
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $FRAME, %rsp
        movdqa  %xmm6, XMM_AT(%rsp)
        movdqa  %xmm7, XMM_AT+16(%rsp)
        movdqa  %xmm8, XMM_AT+32(%rsp)
        movdqa  %xmm9, XMM_AT+48(%rsp)
        movdqa  %xmm10, XMM_AT+64(%rsp)
        movdqa  %xmm11, XMM_AT+80(%rsp)
        movq    %rcx, STATE_AT(%rsp)
        movq    %r8, COUNT_AT(%rsp)
        movq    %rdx, %rsi
        leaq    Sha512RoundConstants(%rip), %rbp
        movq    %rcx, %r14
        movq    0(%r14), %rax
        movq    8(%r14), %rbx
        movq    16(%r14), %rcx
        movq    24(%r14), %rdx
        movq    32(%r14), %r8
        movq    40(%r14), %r9
        movq    48(%r14), %r10
        movq    56(%r14), %r11
        movq    %rsi, %rdi
        LOAD_BLOCK
        .p2align 4
.L\name\()_block:
        xorl    %edi, %edi
        movq    %rbx, %r12
        xorq    %rcx, %r12
        .p2align 4
.L\name\()_rounds:
        ROUNDS16 \bmi, 0
        addq    $128, %rdi
        cmpq    $512, %rdi
        jne     .L\name\()_rounds
        // The last sixteen rounds load the next block, or this one again.
        leaq    128(%rsi), %rdi
        cmpq    $1, COUNT_AT(%rsp)
        cmoveq  %rsi, %rdi
        ROUNDS16 \bmi, 1
        movq    %rdi, %rsi
        movq    STATE_AT(%rsp), %r14
        STATE_ADD 0, %rax
        STATE_ADD 8, %rbx
        STATE_ADD 16, %rcx
        STATE_ADD 24, %rdx
        STATE_ADD 32, %r8
        STATE_ADD 40, %r9
        STATE_ADD 48, %r10
        STATE_ADD 56, %r11
        decq    COUNT_AT(%rsp)
        jnz     .L\name\()_block
        movdqa  XMM_AT(%rsp), %xmm6
        movdqa  XMM_AT+16(%rsp), %xmm7
        movdqa  XMM_AT+32(%rsp), %xmm8
        movdqa  XMM_AT+48(%rsp), %xmm9
        movdqa  XMM_AT+64(%rsp), %xmm10
        movdqa  XMM_AT+80(%rsp), %xmm11
        addq    $FRAME, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rsi
        popq    %rdi
        popq    %rbp
        popq    %rbx
.L\name\()_none:
        ret
#if defined(__ELF__)
        .size   \name, . - \name
#endif
.endm

        .text
        COMPRESS Sha512RoundsBmi, 1
        COMPRESS Sha512RoundsBaseline, 0

#if defined(__ELF__)
        .section .rodata
#else
        .section .rdata, "dr"
#endif
        .p2align 6
        .globl  Sha512RoundConstants
#if defined(__ELF__)
        .hidden Sha512RoundConstants
#endif
// K[0..79], shared with the C++ rounds.
Sha512RoundConstants:
        .quad 0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc
        .quad 0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118
        .quad 0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2
        .quad 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694
        .quad 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65
        .quad 0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5
        .quad 0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4
        .quad 0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70
        .quad 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df
        .quad 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b
        .quad 0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30
        .quad 0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8
        .quad 0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8
        .quad 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3
        .quad 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec
        .quad 0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b
        .quad 0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178
        .quad 0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b
        .quad 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c
        .quad 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817

#if defined(__ELF__)
        .section .note.GNU-stack, "", @progbits
#endif
