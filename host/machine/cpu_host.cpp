// The processor layer of the host build: every instruction of
// support/cpu/cpu.h goes to the current machine and processor.
#include "host/machine/machine.h"

using quna::Machine;

namespace {
Machine &M() { return Machine::Current(); }
// Looked up anew on each call, so that register state follows whichever processor is current at
// that moment.
quna::Processor &Cpu() { return Machine::Current().CurrentProcessor(); }

// IN and OUT inside a trust domain raise #VE; firmware must ask the host.
void CheckNativeIo(uint16_t port) {
  // The violation is noted, not enforced: the callers go on to the port access afterwards.
  if (M().Config().tdx) M().NoteViolation("native port I/O inside a trust domain, port " + std::to_string(port));
}
}  // namespace

extern "C" {

UINT8 CpuIoRead8(UINT16 Port) {
  CheckNativeIo(Port);
  return (UINT8)M().PortRead(Port, 1);
}
UINT16 CpuIoRead16(UINT16 Port) {
  CheckNativeIo(Port);
  return (UINT16)M().PortRead(Port, 2);
}
UINT32 CpuIoRead32(UINT16 Port) {
  CheckNativeIo(Port);
  return M().PortRead(Port, 4);
}
VOID CpuIoWrite8(UINT16 Port, UINT8 Value) {
  CheckNativeIo(Port);
  M().PortWrite(Port, 1, Value);
}
VOID CpuIoWrite32(UINT16 Port, UINT32 Value) {
  CheckNativeIo(Port);
  M().PortWrite(Port, 4, Value);
}

UINT32 CpuMmioRead32(UINT64 Address) { return M().MmioRead32(Address); }
VOID CpuMmioWrite32(UINT64 Address, UINT32 Value) { M().MmioWrite32(Address, Value); }

UINT64 CpuReadMsr(UINT32 Index) { return M().ReadMsr(Index); }
VOID CpuWriteMsr(UINT32 Index, UINT64 Value) { M().WriteMsr(Index, Value); }

VOID CpuCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]) {
  quna::CpuidValue v = M().Cpuid(Leaf, SubLeaf);
  Regs[0] = v.eax;
  Regs[1] = v.ebx;
  Regs[2] = v.ecx;
  Regs[3] = v.edx;
}

// Bit 1 of RFLAGS is always set and bit 9 is the interrupt flag, so this returns 0x202 with
// interrupts enabled and 0x2 without. No other flag is modelled.
UINT64 CpuReadFlags(VOID) { return 0x2 | (Cpu().interrupts_enabled ? 1ULL << 9 : 0); }
VOID CpuDisableInterrupts(VOID) { Cpu().interrupts_enabled = false; }
VOID CpuEnableInterrupts(VOID) { Cpu().interrupts_enabled = true; }

VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr) { *Idtr = Cpu().idtr; }
// Stores the descriptor by value, so the caller's copy may go away; the host's own IDTR is not
// loaded.
VOID CpuWriteIdtr(const IA32_DESCRIPTOR *Idtr) { Cpu().idtr = *Idtr; }
VOID CpuReadGdtr(IA32_DESCRIPTOR *Gdtr) { *Gdtr = Cpu().gdtr; }
VOID CpuWriteGdtr(const IA32_DESCRIPTOR *Gdtr) { Cpu().gdtr = *Gdtr; }
UINT16 CpuReadCs(VOID) { return Cpu().cs; }
VOID CpuLoadDataSegments(UINT16 Selector) { Cpu().data_selector = Selector; }

UINT64 CpuReadCr0(VOID) { return Cpu().cr0; }
// The control registers are fields of the simulated processor. A write is kept for later reads and
// does not itself change the host's paging or protection.
VOID CpuWriteCr0(UINT64 Value) { Cpu().cr0 = Value; }
UINT64 CpuReadCr3(VOID) { return Cpu().cr3; }
VOID CpuWriteCr3(UINT64 Value) { Cpu().cr3 = Value; }
UINT64 CpuReadCr4(VOID) { return Cpu().cr4; }
VOID CpuWriteCr4(UINT64 Value) { Cpu().cr4 = Value; }
// No cache is flushed; the count is the only trace of the call.
VOID CpuWbinvd(VOID) { ++Cpu().wbinvd_count; }
VOID CpuPause(VOID) { M().Pause(); }

// Regs is dereferenced unchecked and must not be null.
VOID CpuTdcall(TdxRegisters *Regs) { M().Tdcall(*Regs); }

}  // extern "C"
