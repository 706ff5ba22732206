// Processor state of the resume: the MTRRs of every processor, the resume
// GDT, and the transfers that leave for code that never returns here.
#include "s3_wake/s3_wake.h"
#include "support/cpu/cpu.h"
#include "support/guest_io/guest_io.h"
#include "support/cpu/transfer.h"

#define MSR_IA32_MTRRCAP 0xFEU
#define MSR_IA32_MTRR_PHYSBASE0 0x200U
#define MSR_IA32_MTRR_DEF_TYPE 0x2FFU
#define MTRRCAP_VARIABLE_COUNT 0xFFULL
#define MTRRCAP_FIXED (1ULL << 8)
#define MTRR_DEF_TYPE_ENABLE (1ULL << 11)
#define CPUID_EDX_MTRR (1U << 12)

#define CR0_NW (1ULL << 29)
#define CR0_CD (1ULL << 30)
#define CR4_PGE (1ULL << 7)

static const UINT32 FixedMtrrMsrs[FIXED_MTRR_COUNT] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                                       0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

// Base 0 and the largest limit in every present descriptor. Writable: the
// processor may set accessed bits in a loaded table.
UINT64 ResumeGdt[9] = {
    0,
    0,
    0x00CF9B000000FFFFULL,  // 0x10: 32-bit code
    0x00CF93000000FFFFULL,  // 0x18: data
    0,
    0x008F9B000000FFFFULL,  // 0x28: 16-bit code
    0x008F93000000FFFFULL,  // 0x30: 16-bit data
    0x00AF9B000000FFFFULL,  // 0x38: 64-bit code
    0,
};

// Entered at its first byte in 32-bit compatibility mode with EBX = entry,
// ESI = context 1, EDI = context 2 and EBP = its own address - 4. It turns
// paging and long mode off and calls the entry with both contexts on the stack.
const UINT8 Flat32Piece[40] = {
    0x89, 0xEC,                    // mov  esp, ebp
    0x0F, 0x20, 0xC0,              // mov  eax, cr0
    0x0F, 0xBA, 0xF0, 0x1F,        // btr  eax, 31        ; paging off,
    0x0F, 0x22, 0xC0,              // mov  cr0, eax       ; so long mode is inactive
    0xB9, 0x80, 0x00, 0x00, 0xC0,  // mov  ecx, 0xC0000080 ; IA32_EFER
    0x0F, 0x32,                    // rdmsr
    0x0F, 0xBA, 0xF0, 0x08,        // btr  eax, 8         ; long mode disabled
    0x0F, 0x30,                    // wrmsr
    0x0F, 0x20, 0xE0,              // mov  eax, cr4
    0x0F, 0xBA, 0xF0, 0x05,        // btr  eax, 5         ; PAE off
    0x0F, 0x22, 0xE0,              // mov  cr4, eax
    0x57,                          // push edi            ; context 2
    0x56,                          // push esi            ; context 1
    0xFF, 0xD3,                    // call ebx
    0xF4,                          // hlt                 ; should the entry return
};

// Never written: the halt loop waits on it for good.
static volatile UINT64 HaltLoopWord;

static VOID CacheOff(VOID) {
  CpuWriteCr0((CpuReadCr0() | CR0_CD) & ~CR0_NW);
  CpuWbinvd();
}

static VOID CacheOn(VOID) {
  CpuWbinvd();
  CpuWriteCr0(CpuReadCr0() & ~(CR0_CD | CR0_NW));
}

// Runs on every processor at once; touches only the registers of the
// processor it runs on and only reads the shared settings.
VOID EFIAPI RestoreMtrrs(VOID *Settings) {
  if (ProbeTdxGuest()) return;  // a trust domain's MTRRs are not ours to change
  UINT32 Edx = 0;
  CpuidLeaf(1, nullptr, nullptr, nullptr, &Edx);
  if ((Edx & CPUID_EDX_MTRR) == 0) return;
  UINT64 Cap = MsrRead(MSR_IA32_MTRRCAP);
  if ((Cap & MTRRCAP_VARIABLE_COUNT) == 0 && (Cap & MTRRCAP_FIXED) == 0) return;

  const SavedMtrrState *Saved = static_cast<const SavedMtrrState *>(Settings);
  // MTRR changes need interrupts off, caches disabled and flushed, and the
  // TLB flushed before and after.
  BOOLEAN Enabled = SuspendInterrupts();
  CacheOff();
  UINT64 Cr4 = CpuReadCr4();
  CpuWriteCr4(Cr4 & ~CR4_PGE);
  CpuWriteCr3(CpuReadCr3());
  MsrWrite(MSR_IA32_MTRR_DEF_TYPE, MsrRead(MSR_IA32_MTRR_DEF_TYPE) & ~MTRR_DEF_TYPE_ENABLE);

  if ((Cap & MTRRCAP_FIXED) != 0)
    for (UINT32 i = 0; i < FIXED_MTRR_COUNT; ++i) MsrWrite(FixedMtrrMsrs[i], Saved->Fixed[i]);

  // Only the saved pairs are restored; any further variable ranges stay as they are.
  UINT32 Count = static_cast<UINT32>(MsrRead(MSR_IA32_MTRRCAP) & MTRRCAP_VARIABLE_COUNT);
  if (Count > SAVED_VARIABLE_MTRR_COUNT) Count = SAVED_VARIABLE_MTRR_COUNT;
  for (UINT32 i = 0; i < Count; ++i) {
    MsrWrite(MSR_IA32_MTRR_PHYSBASE0 + 2 * i, Saved->Variable[i].Base);
    MsrWrite(MSR_IA32_MTRR_PHYSBASE0 + 2 * i + 1, Saved->Variable[i].Mask);
  }

  MsrWrite(MSR_IA32_MTRR_DEF_TYPE, Saved->DefType);
  CpuWriteCr3(CpuReadCr3());
  CacheOn();
  CpuWriteCr4(Cr4);
  ResumeInterrupts(Enabled);
}

VOID LoadResumeGdt(VOID) {
  IA32_DESCRIPTOR Gdtr = {sizeof(ResumeGdt) - 1, reinterpret_cast<UINT64>(ResumeGdt)};
  CpuWriteGdtr(&Gdtr);
}

VOID LoadDataSegments(UINT16 Selector) { CpuLoadDataSegments(Selector); }

BOOLEAN StackTopFromSaved(UINT64 Base, UINT64 Size, UINT64 *StackTop) {
  // A top below the base is a stack that wraps around the address space, or
  // one that rounding down took below its base; either way there is no room
  // for the callee's 32-byte spill area.
  UINT64 Top = (Base + Size) & ~0xFULL;
  if (Base == 0 || Top < Base || Top - Base < 32) return FALSE;
  *StackTop = Top;
  return TRUE;
}

VOID JumpOnNewStack(UINT64 Entry, UINT64 Context1, UINT64 Context2, UINT64 StackTop, VOID(EFIAPI *Returned)(VOID)) {
  CpuSwitchStackAndCall(Entry, Context1, Context2, StackTop & ~0xFULL, Returned);
}

VOID CallFlat32NoPaging(UINT16 Selector, UINT32 Entry, UINT32 Context1, UINT32 Context2, UINT32 StackTop) {
  CpuDisableInterrupts();
  CpuFarReturnToFlat32(Selector, Flat32Piece, Entry, Context1, Context2, StackTop);
}

VOID HaltLoop(VOID) { CpuHaltLoop(&HaltLoopWord); }
