// The harness's processor code: from the reset vector through 32-bit
// protected mode to long mode, the exception entries, and the pieces that
// stand in for the platform around a resume (the boot-script executor's
// entry and return, the real-mode transfer, the waking vectors). The
// application processors' start-up and the SMI handlers are in processors.S.
// C++ code here uses the System V convention; routines the PEI modules call
// use the UEFI one (arguments in RCX, RDX, R8, R9).
#include "harness/layout.h"
#include "harness/long_mode.inc"

#define CR0_PG 0x80000000
#define CR4_PAE 0x20
#define PHASE_RECORDED 2

// ---------------------------------------------------------------------------
// Reset: the processor starts in real mode at 0xFFFFFFF0 with CS based at
// 0xFFFF0000.
        .section .reset, "ax"
        .code16
Start16:
        cli
        cld
        lgdtl   %cs:(GdtPointer32 - 0xFFFF0000)
        movl    %cr0, %eax
        orl     $CR0_PE, %eax
        movl    %eax, %cr0
        ljmpl   $SEL_CODE32, $Start32

        .p2align 3
GdtPointer32:
        .word   GdtEnd - Gdt - 1
        .long   Gdt

        .org    0xF0
        .globl  ResetVector
ResetVector:
        jmp     Start16
        .org    0x100

// ---------------------------------------------------------------------------
// 32-bit start-up, from the ROM: the harness to RAM, page tables that map the
// low 4 GiB one to one with 2 MiB pages, long mode.
// Copies from ESI to EDI up to the end ECX, 32 bytes a turn; clears from EDI
// up to ECX. No stack yet: macros, not calls.
.macro COPY32
1:      movl    0(%esi), %eax
        movl    4(%esi), %ebx
        movl    8(%esi), %edx
        movl    12(%esi), %ebp
        movl    %eax, 0(%edi)
        movl    %ebx, 4(%edi)
        movl    %edx, 8(%edi)
        movl    %ebp, 12(%edi)
        movl    16(%esi), %eax
        movl    20(%esi), %ebx
        movl    24(%esi), %edx
        movl    28(%esi), %ebp
        movl    %eax, 16(%edi)
        movl    %ebx, 20(%edi)
        movl    %edx, 24(%edi)
        movl    %ebp, 28(%edi)
        addl    $32, %esi
        addl    $32, %edi
        cmpl    %ecx, %edi
        jb      1b
.endm
// The sum of the copy's code, constants and real-mode pieces, in EAX; the
// seed keeps zeroed memory from summing to 0. Four words a turn (each range
// a whole number of 16 bytes, harness.ld): every instruction counts at each
// wake under the emulator.
.macro SUM_RANGE start, end
        movl    $\start, %esi
1:      roll    $5, %eax
        xorl    (%esi), %eax
        roll    $5, %eax
        xorl    4(%esi), %eax
        roll    $5, %eax
        xorl    8(%esi), %eax
        roll    $5, %eax
        xorl    12(%esi), %eax
        addl    $16, %esi
        cmpl    $\end, %esi
        jb      1b
.endm
.macro IMAGE_SUM
        movl    $0x51484E52, %eax
        SUM_RANGE __image_start, __data_start
        SUM_RANGE __low_start, __low_end
.endm
// The time-stamp counter into the early mark cell of the phase (EAX, EDX).
.macro EARLY_MARK phase
        rdtsc
        movl    %eax, HARNESS_MARK_EARLY + 8 * \phase
        andl    $0xFFFFFF, %edx
        orl     $(\phase << 24), %edx
        movl    %edx, HARNESS_MARK_EARLY + 8 * \phase + 4
.endm
.macro CLEAR32
        xorl    %eax, %eax
1:      movl    %eax, 0(%edi)
        movl    %eax, 4(%edi)
        movl    %eax, 8(%edi)
        movl    %eax, 12(%edi)
        movl    %eax, 16(%edi)
        movl    %eax, 20(%edi)
        movl    %eax, 24(%edi)
        movl    %eax, 28(%edi)
        addl    $32, %edi
        cmpl    %ecx, %edi
        jb      1b
.endm

        .section .rom.start32, "ax"
        .code32
Start32:
        movl    $SEL_DATA, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        EARLY_MARK MARK_START32

        // Reads from the ROM are slow in the emulator (each one a trip
        // through its device model): a wake, whose boot before left its copy
        // in memory that no operating system is given, keeps that copy when
        // its sum is still the one that boot took, and copies .data alone.
        IMAGE_SUM
        cmpl    HARNESS_IMAGE_SUM, %eax
        jne     2f
        movl    $__data_load, %esi
        movl    $__data_start, %edi
        movl    $__image_copy_end, %ecx
        COPY32
        jmp     3f
2:      movl    $__image_load, %esi
        movl    $__image_start, %edi
        movl    $__image_copy_end, %ecx
        COPY32
        movl    $__low_load, %esi
        movl    $__low_start, %edi
        movl    $__low_end, %ecx
        COPY32
        IMAGE_SUM
        movl    %eax, HARNESS_IMAGE_SUM
3:      movl    $__bss_start, %edi
        movl    $__bss_end, %ecx
        CLEAR32
        EARLY_MARK MARK_COPIED

        movl    $HARNESS_PAGE_TABLES, %edi
        movl    $(6 * 4096 / 4), %ecx
        xorl    %eax, %eax
        rep stosl
        movl    $(HARNESS_PAGE_TABLES + 0x1003), HARNESS_PAGE_TABLES
        movl    $(HARNESS_PAGE_TABLES + 0x2003), HARNESS_PAGE_TABLES + 0x1000
        movl    $(HARNESS_PAGE_TABLES + 0x3003), HARNESS_PAGE_TABLES + 0x1008
        movl    $(HARNESS_PAGE_TABLES + 0x4003), HARNESS_PAGE_TABLES + 0x1010
        movl    $(HARNESS_PAGE_TABLES + 0x5003), HARNESS_PAGE_TABLES + 0x1018
        movl    $(HARNESS_PAGE_TABLES + 0x2000), %edi
        movl    $0x83, %eax                     // present, writable, 2 MiB page
1:      movl    %eax, (%edi)
        addl    $0x200000, %eax
        addl    $8, %edi
        cmpl    $(HARNESS_PAGE_TABLES + 0x6000), %edi
        jb      1b

        ENTER_LONG_MODE Start64


// The GDT: flat 32-bit code and data, 16-bit code and data for the way down
// to real mode, 64-bit code. Accessed bits preset: the table is in ROM.
        .section .rom.rodata, "a"
        .p2align 4
        .globl  Gdt
Gdt:
        .quad   0
        .quad   0
        .quad   0x00CF9B000000FFFF              // 0x10: 32-bit code
        .quad   0x00CF93000000FFFF              // 0x18: data
        .quad   0
        .quad   0x00009B000000FFFF              // 0x28: 16-bit code, 64 KiB
        .quad   0x000093000000FFFF              // 0x30: 16-bit data, 64 KiB
        .quad   0x00AF9B000000FFFF              // 0x38: 64-bit code
GdtEnd:
        .if GdtEnd - Gdt != HARNESS_GDT_SIZE
        .error "the GDT's size is not HARNESS_GDT_SIZE"
        .endif
        .p2align 4
GdtPointer64:
        .word   GdtEnd - Gdt - 1
        .quad   Gdt

// ---------------------------------------------------------------------------
// Long mode: the hand-off state a UEFI x64 module expects (SSE on, MXCSR
// 0x1F80, x87 control word 0x037F, direction flag clear, aligned stack).
        .section .text.start64, "ax"
        .code64
// The data segments keep the flat selector that the 32-bit start-up loaded.
Start64:
        EARLY_MARK MARK_LONG_MODE
        movq    $HARNESS_STACK_TOP, %rsp
        fninit
        ldmxcsr Mxcsr(%rip)
        cld
        xorl    %ebp, %ebp
        callq   HarnessMain
1:      cli
        hlt
        jmp     1b

        .section .rodata.mxcsr, "a"
        .p2align 2
        .globl  Mxcsr
Mxcsr:  .long   0x1F80

        .text
// void HarnessOutWord(UINT16 Port, UINT16 Value): a 16-bit OUT, which the
// processor layer of the modules has no use for.
        .globl  HarnessOutWord
HarnessOutWord:
        movl    %edi, %edx
        movl    %esi, %eax
        outw    %ax, %dx
        ret

// UINT64 HarnessReadFpuControl(void): the x87 control word (bits 47:32),
// MXCSR (bits 31:0), and RFLAGS.DF in bit 63.
        .globl  HarnessReadFpuControl
HarnessReadFpuControl:
        subq    $8, %rsp
        fnstcw  4(%rsp)
        stmxcsr (%rsp)
        movq    (%rsp), %rax
        shlq    $16, %rax                       // bits 63:48 are not the control word's
        shrq    $16, %rax
        pushfq
        popq    %rcx
        shrq    $10, %rcx                       // DF
        andq    $1, %rcx
        shlq    $63, %rcx
        orq     %rcx, %rax
        addq    $8, %rsp
        ret

// void HarnessInvalidOpcode(void): an exception on purpose, for the test of
// the exception report.
        .globl  HarnessInvalidOpcode
HarnessInvalidOpcode:
        ud2

// void HarnessMark(UINT32 Phase): the time-stamp counter, the phase in its
// top byte, into the next cell of the current row while the row has room.
        .globl  HarnessMark
HarnessMark:
        movq    HARNESS_MARK_NEXT, %rcx
        cmpq    HARNESS_MARK_END, %rcx
        jae     1f
        rdtsc
        shlq    $40, %rdx                       // bits 55:32, the top byte cleared
        shrq    $8, %rdx
        orq     %rdx, %rax
        shlq    $56, %rdi
        orq     %rdi, %rax
        movq    %rax, (%rcx)
        addq    $8, HARNESS_MARK_NEXT
1:      ret

        .globl  HarnessReadCr2
HarnessReadCr2:
        movq    %cr2, %rax
        ret

// Exception entries, 16 bytes apart: each pushes a zero where the processor
// pushes no error code, then its vector.
        .p2align 4
        .globl  ExceptionEntries
ExceptionEntries:
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .p2align 4
        .if (\n == 8) || (\n == 10) || (\n == 11) || (\n == 12) || (\n == 13) || (\n == 14) || (\n == 17) || (\n == 21) || (\n == 29) || (\n == 30)
        .else
        pushq   $0
        .endif
        pushq   $\n
        jmp     ExceptionCommon
        .endr

ExceptionCommon:
        movq    %rsp, %rdi                      // vector, error, RIP, CS, RFLAGS, RSP, SS
        andq    $-16, %rsp
        callq   HarnessException
1:      cli
        hlt
        jmp     1b

// The boot-script executor's entry (UEFI convention): hands the stand-in its
// two contexts and the stack pointer it was entered with.
        .globl  ExecutorEntry
ExecutorEntry:
        movq    %rsp, %r8
        jmp     ExecutorStandIn

// void HarnessReturnThrough(UINT64 Entry, UINT64 Context1, UINT64 Context2,
// UINT64 StackPointer): continues the resume as an executor does, at the
// return entry point on the return stack, in the UEFI convention.
        .globl  HarnessReturnThrough
HarnessReturnThrough:
        movq    %rcx, %rsp
        andq    $-16, %rsp
        subq    $32, %rsp
        movq    %rdi, %rax
        movq    %rsi, %rcx
        callq   *%rax
        callq   HarnessWakeReturned
1:      cli
        hlt
        jmp     1b

// VOID EFIAPI HarnessRealModeTransfer(UINT64 WakingVector, UINT64 Reserved):
// the executor's real-mode transfer routine. Leaves long mode and protected
// mode and enters the vector at segment vector >> 4, offset vector & 0xF.
        .globl  HarnessRealModeTransfer
HarnessRealModeTransfer:
        cli
        movl    %ecx, %esi
        movl    $MARK_REAL_MODE, %edi
        callq   HarnessMark
        movl    $GdtPointer64, %eax
        lgdt    (%rax)
        pushq   $SEL_CODE32
        movl    $LowRealEntry32, %eax
        pushq   %rax
        lretq

// void HarnessEnterLinux(UINT64 Entry, UINT64 ZeroPage): Linux's 64-bit
// boot protocol: a GDT whose 0x10 is flat 64-bit code and 0x18 flat data,
// those loaded, interrupts off, RSI at the zero page.
        .globl  HarnessEnterLinux
HarnessEnterLinux:
        cli
        lgdt    OsGdtPointer(%rip)
        movl    $0x18, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        pushq   $0x10
        leaq    1f(%rip), %rax
        pushq   %rax
        lretq
1:      xorl    %ebp, %ebp
        jmpq    *%rdi

        .section .rodata.os_gdt, "a"
        .p2align 4
OsGdt:
        .quad   0
        .quad   0
        .quad   0x00AF9B000000FFFF              // 0x10: 64-bit code
        .quad   0x00CF93000000FFFF              // 0x18: data
OsGdtEnd:
        .p2align 4
OsGdtPointer:
        .word   OsGdtEnd - OsGdt - 1
        .quad   OsGdt
        .text

// ---------------------------------------------------------------------------
// Below 64 KiB: the way down to real mode and the three waking vectors. Each
// vector writes the state it was entered in to the cycle record and puts the
// machine back to sleep; the next boot reports it.
        .section .low, "awx"

// The end of every waking vector: EFER and the mode into the record, the
// record marked, S3 requested at PM1 control, halt until the sleep begins.
// The same text assembles in 16-, 32- and 64-bit code.
.macro RECORD_AND_SLEEP mode
        movl    $EFER_MSR, %ecx
        rdmsr
        movl    %eax, HARNESS_RECORD + RECORD_EFER
        movl    %edx, HARNESS_RECORD + RECORD_EFER + 4
        movl    $\mode, HARNESS_RECORD + RECORD_WAKE_MODE
        movl    $PHASE_RECORDED, HARNESS_RECORD + RECORD_PHASE
        movzwl  HARNESS_RECORD + RECORD_PM_BASE, %edx
        addl    $PM1_CNT_OFFSET, %edx
        movw    $PM1_CNT_SLEEP_S3, %ax
        outw    %ax, %dx
1:      hlt
        jmp     1b
.endm

        .code32
LowRealEntry32:
        movl    %cr0, %eax
        andl    $~CR0_PG, %eax
        movl    %eax, %cr0
        movl    $EFER_MSR, %ecx
        rdmsr
        andl    $~EFER_LME, %eax
        wrmsr
        movl    %cr4, %eax
        andl    $~CR4_PAE, %eax
        movl    %eax, %cr4
        ljmp    $SEL_CODE16, $LowReal16

        .code16
LowReal16:
        movw    $SEL_DATA16, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    %ax, %fs
        movw    %ax, %gs
        movl    %cr0, %eax
        andl    $~CR0_PE, %eax
        movl    %eax, %cr0
        ljmp    $0, $LowRealMode
LowRealMode:
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    %ax, %fs
        movw    %ax, %gs
        movw    $HARNESS_LOW_BASE, %sp
        lidt    RealModeIdt
        movl    %esi, %eax
        shrl    $4, %eax
        pushw   %ax
        movw    %si, %ax
        andw    $0xF, %ax
        pushw   %ax
        lretw

        .p2align 3
// No real-mode interrupt table: an exception in 16-bit code shuts the
// processor down at once (a triple fault), which the emulator's log reports
// with the vector and the address, instead of running whatever lies at 0.
RealModeIdt:
        .word   0
        .long   0

// 16-bit waking vector: real mode, CS = its address >> 4, IP = its address &
// 0xF, which is not 0 here: a transfer that drops the low bits lands on the
// invalid opcodes in front of it, one that adds to them on the breakpoints
// behind its first jump (the jump's displacement, 0x0E, is a one-byte push
// that leads there too). Either shuts the processor down at once.
        .p2align 4
        .globl  LowWake16Guard
LowWake16Guard:
        ud2
        ud2
        ud2
        .globl  LowWake16
LowWake16:
        .byte   0xEB, LowWake16Body - LowWake16 - 2
        .fill   14, 1, 0xCC
LowWake16Body:
        movw    %sp, %dx
        pushfw
        popw    %di
        calll   1f
1:      popl    %esi
        subl    $(1b - LowWake16), %esi
        movw    %cs, %bx
        movw    %ss, %cx
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %bx, HARNESS_RECORD + RECORD_CS
        movw    %cx, HARNESS_RECORD + RECORD_SS
        movw    %dx, HARNESS_RECORD + RECORD_SP
        movw    %di, HARNESS_RECORD + RECORD_FLAGS
        movw    %si, HARNESS_RECORD + RECORD_IP
        movl    %cr0, %eax
        movl    %eax, HARNESS_RECORD + RECORD_CR0
        movl    %cr4, %eax
        movl    %eax, HARNESS_RECORD + RECORD_CR4
        RECORD_AND_SLEEP 16

// 32-bit waking vector: flat protected mode, paging off; the return address
// and two arguments on the stack.
        .p2align 4
        .code32
        .globl  LowWake32
LowWake32:
        movl    %esp, HARNESS_RECORD + RECORD_SP
        pushfl
        popl    HARNESS_RECORD + RECORD_FLAGS
        movl    (%esp), %eax
        movl    %eax, HARNESS_RECORD + RECORD_RETURN
        movl    4(%esp), %eax
        movl    %eax, HARNESS_RECORD + RECORD_ARG1
        movl    8(%esp), %eax
        movl    %eax, HARNESS_RECORD + RECORD_ARG2
        movw    %cs, %ax
        movw    %ax, HARNESS_RECORD + RECORD_CS
        movw    %ss, %ax
        movw    %ax, HARNESS_RECORD + RECORD_SS
        movl    %cr0, %eax
        movl    %eax, HARNESS_RECORD + RECORD_CR0
        movl    %cr4, %eax
        movl    %eax, HARNESS_RECORD + RECORD_CR4
        RECORD_AND_SLEEP 32

// A 32-bit waking vector that faults (the plan fault32; the plan fault16
// wakes at the guard in front of LowWake16). Like an operating system's wake
// code it first loads an empty IDT, so that the fault ends in a triple
// fault; the run must end with the fault named from the emulator's log.
        .p2align 4
        .globl  LowFault32
LowFault32:
        lidt    NoIdt
LowFault32Fault:
        ud2
        .p2align 3
NoIdt:
        .word   0
        .long   0

// 64-bit waking vector: long mode, its arguments in RCX and RDX.
        .p2align 4
        .code64
        .globl  LowWake64
LowWake64:
        movq    %rsp, HARNESS_RECORD + RECORD_SP
        pushfq
        popq    HARNESS_RECORD + RECORD_FLAGS
        movq    (%rsp), %rax
        movq    %rax, HARNESS_RECORD + RECORD_RETURN
        movq    %rcx, HARNESS_RECORD + RECORD_ARG1
        movq    %rdx, HARNESS_RECORD + RECORD_ARG2
        movw    %cs, %ax
        movw    %ax, HARNESS_RECORD + RECORD_CS
        movw    %ss, %ax
        movw    %ax, HARNESS_RECORD + RECORD_SS
        movq    %cr0, %rax
        movq    %rax, HARNESS_RECORD + RECORD_CR0
        movq    %cr4, %rax
        movq    %rax, HARNESS_RECORD + RECORD_CR4
        RECORD_AND_SLEEP 64
