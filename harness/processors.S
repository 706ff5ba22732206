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

// At the default entry: moves this processor's SMBASE to the value in the
// slot below and marks that done; the next SMI enters at the new SMBASE.
        .globl  SmiRelocate, SmiRelocateBase, SmiRelocateDone, SmiRelocateEnd
SmiRelocate:
        movl    %cs:(SmiRelocateBase - SmiRelocate + HARNESS_SMM_ENTRY_OFFSET), %eax
        movl    %eax, %cs:SAVE_STATE_SMBASE
        movl    $1, %cs:(SmiRelocateDone - SmiRelocate + HARNESS_SMM_ENTRY_OFFSET)
        rsm
        .p2align 2
SmiRelocateBase:
        .long   0
SmiRelocateDone:
        .long   0
SmiRelocateEnd:

// At a processor's own entry: counts the SMI in the cell the slot names.
        .globl  SmiCount, SmiCountCell, SmiCountEnd
SmiCount:
        movl    %cs:(SmiCountCell - SmiCount + HARNESS_SMM_ENTRY_OFFSET), %ebx
        lock incl (%ebx)
        rsm
        .p2align 2
SmiCountCell:
        .long   0
SmiCountEnd:
        .code64
