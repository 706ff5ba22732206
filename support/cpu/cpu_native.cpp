// The processor layer of the firmware images: each function is the one
// instruction it names. TDCALL and the transfers of control are in
// cpu_native.S, since they move whole register sets.
#include "support/cpu/cpu.h"

extern "C" {

// The "Nd" constraint lets a constant port from 0 to 255 be encoded in the instruction; any other
// port goes through DX. The volatile keeps a read whose result is unused, since reading a port can
// itself change the device.
UINT8 CpuIoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 CpuIoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 CpuIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID CpuIoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }

VOID CpuIoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

// Device registers: volatile, so that every access reaches the device once.
UINT32 CpuMmioRead32(UINT64 Address) { return *reinterpret_cast<volatile const UINT32 *>(Address); }

// Volatile orders this store only against other volatile accesses. The compiler may still move
// ordinary memory writes across it.
VOID CpuMmioWrite32(UINT64 Address, UINT32 Value) { *reinterpret_cast<volatile UINT32 *>(Address) = Value; }

UINT64 CpuReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // RDMSR splits the value over EDX:EAX. High is widened before the shift so its bits are not
  // lost: High = 1 and Low = 2 give 0x100000002.
  return (UINT64)High << 32 | Low;
}

VOID CpuWriteMsr(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)) : "memory");
}

VOID CpuCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]) {
  // CPUID overwrites all four registers, so each one is an output even when the caller wants a
  // single value.
  __asm__ __volatile__("cpuid" : "=a"(Regs[0]), "=b"(Regs[1]), "=c"(Regs[2]), "=d"(Regs[3]) : "a"(Leaf), "c"(SubLeaf));
}

UINT64 CpuReadFlags(VOID) {
  UINT64 Flags;
  // RFLAGS cannot be moved directly into a general register, so it is pushed and popped, leaving
  // RSP as it was.
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return Flags;
}

// The memory clobbers keep the compiler from moving memory accesses across
// the change of interrupt state.
VOID CpuDisableInterrupts(VOID) { __asm__ __volatile__("cli" : : : "memory"); }
VOID CpuEnableInterrupts(VOID) { __asm__ __volatile__("sti" : : : "memory"); }

VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr) { __asm__ __volatile__("sidt %0" : "=m"(*Idtr)); }
VOID CpuWriteIdtr(const IA32_DESCRIPTOR *Idtr) { __asm__ __volatile__("lidt %0" : : "m"(*Idtr) : "memory"); }
VOID CpuReadGdtr(IA32_DESCRIPTOR *Gdtr) { __asm__ __volatile__("sgdt %0" : "=m"(*Gdtr)); }
// LGDT changes only the table register. Segment registers keep their cached descriptors until
// reloaded: CpuLoadDataSegments does that for the data segments, while CS needs a far transfer.
VOID CpuWriteGdtr(const IA32_DESCRIPTOR *Gdtr) { __asm__ __volatile__("lgdt %0" : : "m"(*Gdtr) : "memory"); }

UINT16 CpuReadCs(VOID) {
  UINT16 Selector;
  __asm__ __volatile__("movw %%cs, %0" : "=r"(Selector));
  return Selector;
}

// In 64-bit mode, loading FS and GS also replaces their base addresses, so a base set earlier
// through an MSR is lost.
VOID CpuLoadDataSegments(UINT16 Selector) {
  __asm__ __volatile__(
      "movw %0, %%ds\n\t"
      "movw %0, %%es\n\t"
      "movw %0, %%fs\n\t"
      "movw %0, %%gs\n\t"
      "movw %0, %%ss"
      :
      : "r"(Selector)
      : "memory");
}

UINT64 CpuReadCr0(VOID) {
  UINT64 Value;
  __asm__ __volatile__("movq %%cr0, %0" : "=r"(Value));
  return Value;
}
VOID CpuWriteCr0(UINT64 Value) { __asm__ __volatile__("movq %0, %%cr0" : : "r"(Value) : "memory"); }

UINT64 CpuReadCr3(VOID) {
  UINT64 Value;
  __asm__ __volatile__("movq %%cr3, %0" : "=r"(Value));
  return Value;
}
// The next instruction is already fetched through the new page tables, so they must map the
// running code and its stack at their current addresses.
VOID CpuWriteCr3(UINT64 Value) { __asm__ __volatile__("movq %0, %%cr3" : : "r"(Value) : "memory"); }

UINT64 CpuReadCr4(VOID) {
  UINT64 Value;
  __asm__ __volatile__("movq %%cr4, %0" : "=r"(Value));
  return Value;
}
VOID CpuWriteCr4(UINT64 Value) { __asm__ __volatile__("movq %0, %%cr4" : : "r"(Value) : "memory"); }

// The memory clobber makes the compiler issue pending stores first, so that the write-back
// includes them.
VOID CpuWbinvd(VOID) { __asm__ __volatile__("wbinvd" : : : "memory"); }
VOID CpuPause(VOID) { __asm__ __volatile__("pause" : : : "memory"); }

}  // extern "C"
