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

// ---------------------------------------------------------------------------
// Transfers of control that never return (declared in transfer.h).

// VOID CpuSwitchStackAndCall(Entry, Context1, Context2, StackTop, Returned)
//
// RCX = Entry, RDX = Context1, R8 = Context2, R9 = StackTop (16-byte aligned),
// [RSP + 40] = Returned. The old stack is abandoned, so the caller's registers
// need not survive: RBX carries Returned across the call (the entry must keep
// it), and RBP is cleared to end the frame chain. RSP = StackTop - 32 leaves
// the entry its register spill area and the alignment of a normal call.
        .globl  CpuSwitchStackAndCall
        .p2align 4
CpuSwitchStackAndCall:
        movq    40(%rsp), %rbx          // Returned
        movq    %rcx, %rax              // Entry
        movq    %rdx, %rcx              // first argument: Context1
        movq    %r8, %rdx               // second argument: Context2
        leaq    -32(%r9), %rsp
        xorl    %ebp, %ebp
        callq   *%rax
        callq   *%rbx                   // the entry returned: the caller's rule
1:      cli
        hlt
        jmp     1b

// VOID CpuFarReturnToFlat32(Selector, Piece, Entry, Context1, Context2, StackTop)
//
// CX = Selector, RDX = Piece (40 bytes), R8D = Entry, R9D = Context1,
// [RSP + 40] = Context2, [RSP + 48] = StackTop (below 4 GiB). Copies the
// piece to the 40 bytes below StackTop and far-returns into it, in 32-bit
// compatibility mode, with EBX = Entry, ESI = Context1, EDI = Context2 and
// EBP = the piece's stack pointer; the piece turns paging and long mode off.
        .globl  CpuFarReturnToFlat32
        .p2align 4
CpuFarReturnToFlat32:
        movzwl  %cx, %r10d              // the 32-bit code segment
        movl    48(%rsp), %r11d         // stack top, zero-extended
        subq    $40, %r11               // where the piece goes
        movq    %rdx, %rsi
        movq    %r11, %rdi
        movl    $40, %ecx
        cld
        rep movsb
        movl    %r8d, %ebx
        movl    %r9d, %esi
        movl    40(%rsp), %edi
        leal    -4(%r11), %ebp
        pushq   %r10                    // far return frame: CS ...
        pushq   %r11                    // ... and RIP, the copied piece
        lretq

// VOID CpuHaltLoop(const volatile UINT64 *Word)
//
// RCX = Word. Spins with PAUSE while the word keeps the value first read;
// should it change, spins on the new value.
        .globl  CpuHaltLoop
        .p2align 4
CpuHaltLoop:
        movq    (%rcx), %rax
1:      pause
        cmpq    (%rcx), %rax
        je      1b
        jmp     CpuHaltLoop
