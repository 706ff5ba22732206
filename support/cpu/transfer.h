// Transfers of control that leave the current stack or mode and never come
// back the ordinary way. The image build implements them in cpu_native.S; the
// host build in host/machine, where each one ends the scenario through the
// machine's single escape after recording how the target was entered.
#pragma once

#include "support/uefi/base.h"

// An entry point entered on a new stack, in the UEFI calling convention.
typedef VOID(EFIAPI *TRANSFER_ENTRY)(UINT64 Context1, UINT64 Context2);
// What runs, still on the new stack, if such an entry point returns: the
// caller's stack frames are gone, so it cannot return to them.
typedef VOID(EFIAPI *TRANSFER_RETURNED)(VOID);

extern "C" {

// Sets RSP to StackTop - 32 (StackTop 16-byte aligned; the 32 bytes are the
// callee's register spill area) and calls Entry(Context1, Context2). If Entry
// returns, calls Returned; if that returns too, halts for good.
[[noreturn]] VOID CpuSwitchStackAndCall(UINT64 Entry, UINT64 Context1, UINT64 Context2, UINT64 StackTop,
                                        TRANSFER_RETURNED Returned);

// Copies the 40-byte 32-bit Piece to the 40 bytes below StackTop and far-returns
// to Selector:copy (a 32-bit code segment), with EBX = Entry, ESI = Context1,
// EDI = Context2 and EBP = copy - 4, the stack pointer the piece loads.
// Interrupts must be off. Every address must lie below 4 GiB.
[[noreturn]] VOID CpuFarReturnToFlat32(UINT16 Selector, const UINT8 *Piece, UINT32 Entry, UINT32 Context1,
                                       UINT32 Context2, UINT32 StackTop);

// Spins with PAUSE for as long as *Word keeps the value it had at the first
// read; should it change, spins on the new value: it never returns.
[[noreturn]] VOID CpuHaltLoop(const volatile UINT64 *Word);
}
