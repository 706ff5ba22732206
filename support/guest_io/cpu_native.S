// Processor routines of the firmware images that move whole register sets.
// The images use the Microsoft x64 convention: the first argument is in RCX;
// RBX, RBP, RDI, RSI and R12 to R15 belong to the caller.

        .text

// VOID CpuTdcall(TdxRegisters *Regs)
//
// Loads every register of *Regs, executes TDCALL and stores every register
// back. The offsets follow TdxRegisters in cpu.h: RAX 0, RCX 8, RDX 16,
// RBX 24, RSI 32, RDI 40, RBP 48, R8 56 ... R15 112.
        .globl  CpuTdcall
        .p2align 4
CpuTdcall:
        pushq   %rbp
        pushq   %rbx
        pushq   %rsi
        pushq   %rdi
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        pushq   %rcx                    // Regs, for after the call

        movq    0(%rcx), %rax
        movq    16(%rcx), %rdx
        movq    24(%rcx), %rbx
        movq    32(%rcx), %rsi
        movq    40(%rcx), %rdi
        movq    48(%rcx), %rbp
        movq    56(%rcx), %r8
        movq    64(%rcx), %r9
        movq    72(%rcx), %r10
        movq    80(%rcx), %r11
        movq    88(%rcx), %r12
        movq    96(%rcx), %r13
        movq    104(%rcx), %r14
        movq    112(%rcx), %r15
        movq    8(%rcx), %rcx

        .byte   0x66, 0x0f, 0x01, 0xcc  // tdcall

        xchgq   %rcx, (%rsp)            // Regs back; the returned RCX on the stack
        movq    %rax, 0(%rcx)
        movq    %rdx, 16(%rcx)
        movq    %rbx, 24(%rcx)
        movq    %rsi, 32(%rcx)
        movq    %rdi, 40(%rcx)
        movq    %rbp, 48(%rcx)
        movq    %r8, 56(%rcx)
        movq    %r9, 64(%rcx)
        movq    %r10, 72(%rcx)
        movq    %r11, 80(%rcx)
        movq    %r12, 88(%rcx)
        movq    %r13, 96(%rcx)
        movq    %r14, 104(%rcx)
        movq    %r15, 112(%rcx)
        popq    %rax
        movq    %rax, 8(%rcx)

        // Nothing the host wrote stays in a scratch register; the others
        // get the caller's values back below.
        xorl    %eax, %eax
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %r8d, %r8d
        xorl    %r9d, %r9d
        xorl    %r10d, %r10d
        xorl    %r11d, %r11d

        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rdi
        popq    %rsi
        popq    %rbx
        popq    %rbp
        ret
