// The application processors' way from the start-up IPI to the harness's long
// mode, and the SMI handlers that the harness copies to where processors
// enter SMM. C++ code here uses the System V convention; routines the PEI
// modules call use the UEFI one.
#include "harness/layout.h"
#include "harness/long_mode.inc"

// The SMBASE field of the save state, as an offset from SMBASE: the emulator
// writes the AMD64 layout (revision 0x00020064, SMBASE relocation supported).
#define SAVE_STATE_SMBASE 0xFF00

// ---------------------------------------------------------------------------
// The start-up page: a SIPI with vector HARNESS_AP_START >> 12 enters here in
// real mode, CS = 0x0800, IP = 0.
        .section .low, "awx"
        .code16
        .p2align 12
        .globl  ApStart16
ApStart16:
        cli
        cld
        xorw    %ax, %ax
        movw    %ax, %ds
        lgdtl   ApGdtPointer
        movl    %cr0, %eax
        orl     $CR0_PE, %eax
        movl    %eax, %cr0
        ljmpl   $SEL_CODE32, $ApStart32

        .p2align 3
ApGdtPointer:
        .word   HARNESS_GDT_SIZE - 1
        .long   Gdt

// The same way into long mode as the boot processor's, on its page tables.
        .code32
ApStart32:
        movl    $SEL_DATA, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        ENTER_LONG_MODE ApStart64
        .code64

// ---------------------------------------------------------------------------
// Long mode: each processor takes the next number of arrival and the stack
// that goes with it (MpStart starts no more than there are stacks).
        .text
ApStart64:
        movl    $1, %eax
        lock xaddl %eax, ApArrivals(%rip)
        movl    %eax, %edi
        incl    %eax
        imull   $HARNESS_AP_STACK_SIZE, %eax
        addl    $HARNESS_AP_STACKS, %eax
        movq    %rax, %rsp
        fninit
        ldmxcsr Mxcsr(%rip)
        xorl    %ebp, %ebp
        callq   ApMain

// The SMM resume code's entry (UEFI convention): hands the stand-in its two
// contexts and the stack pointer it was entered with.
        .globl  SmmResumeEntry
SmmResumeEntry:
        movq    %rsp, %r8
        jmp     SmmResumeStandIn

// ---------------------------------------------------------------------------
// SMI handlers, copied where a processor enters SMM (SMBASE + 0x8000). In SMM
// the processor runs 16-bit code with CS based at SMBASE and the data
// segments flat over 4 GiB; RSM restores every register.
        .section .rodata.smi, "a"
        .code16

// At the default entry: moves this processor's SMBASE to the value the
// harness left in HARNESS_SMI_NEW_SMBASE and marks that done; the next SMI
// enters at the new SMBASE.
        .globl  SmiRelocate, SmiRelocateEnd
SmiRelocate:
        movl    HARNESS_SMI_NEW_SMBASE, %eax
        movl    %eax, %cs:SAVE_STATE_SMBASE
        movl    $1, HARNESS_SMI_RELOCATED
        rsm
SmiRelocateEnd:

// At a processor's own entry: counts the SMI in the processor's cell, found
// from its SMBASE (CS holds SMBASE >> 4), so that every processor's copy is
// the same code.
        .globl  SmiCount, SmiCountEnd
SmiCount:
        movw    %cs, %bx
        movzwl  %bx, %ebx
        subl    $(HARNESS_SMBASE_FIRST >> 4), %ebx
        shrl    $6, %ebx                        // (SMBASE - the first) / HARNESS_SMBASE_STRIDE * 4
        lock incl HARNESS_SMI_COUNTS(%ebx)
        rsm
SmiCountEnd:
        .code64
