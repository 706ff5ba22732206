// Local APIC access for the SMIs of the resume. The APIC may be in xAPIC mode
// (memory-mapped registers) or x2APIC mode (MSRs), and in a trust domain its
// MMIO and most MSR reads must be asked of the host.
#include "s3_wake/s3_wake.h"
#include "support/cpu/cpu.h"
#include "support/guest_io/guest_io.h"
#include "support/tdx/tdx.h"
#include "support/uefi/tdx.h"

#define MSR_IA32_APIC_BASE 0x1BU
#define MSR_X2APIC_ID 0x802U
#define MSR_X2APIC_ICR 0x830U
#define APIC_BASE_X2APIC_ENABLE (1ULL << 10)

#define XAPIC_ID 0x20U
#define XAPIC_ICR_LOW 0x300U
#define XAPIC_ICR_HIGH 0x310U
#define XAPIC_DELIVERY_PENDING 0x1000U

static BOOLEAN SharedBitKnown;
static UINT64 SharedBitMask;

BOOLEAN ApicBaseMsrUsable(VOID) {
  UINT32 Eax = 0;
  CpuidLeaf(1, &Eax, nullptr, nullptr, nullptr);
  UINT32 Family = (Eax >> 8) & 0xF;
  return Family != 4 && Family != 5;
}

UINT64 TdSharedBit(VOID) {
  if (SharedBitKnown) return SharedBitMask;
  TDX_VP_INFO Info;
  // A failed call, or a width of 0 that names no bit, is not kept: the next
  // use asks again.
  if (TdxVpInfo(&Info) != 0 || Info.GpaWidth == 0) return 0;
  SharedBitMask = TdxSharedBit(Info.GpaWidth);
  SharedBitKnown = TRUE;
  return SharedBitMask;
}

VOID TdSharedBitForget(VOID) {
  SharedBitKnown = FALSE;
  SharedBitMask = 0;
}

UINT32 GuestMmioRead32(UINT64 Address) {
  if (!InTrustDomain()) return CpuMmioRead32(Address);
  UINT64 Value = 0;
  if (TdVmCallMmioRead(Address | TdSharedBit(), 4, &Value) != 0) return CpuMmioRead32(Address);
  return static_cast<UINT32>(Value);
}

UINT32 GuestMmioWrite32(UINT64 Address, UINT32 Value) {
  if (!InTrustDomain()) {
    CpuMmioWrite32(Address, Value);
    return Value;
  }
  if (TdVmCallMmioWrite(Address | TdSharedBit(), 4, Value) != 0) CpuMmioWrite32(Address, Value);
  return Value;
}

// The x2APIC MSRs that a trust domain reads itself: 0x808 + k for each bit k
// of 0xFFFFFF0D.
static bool DirectlyReadable(UINT32 Index) {
  if (Index < 0x808 || Index > 0x827) return false;
  return ((0xFFFFFF0DU >> (Index - 0x808)) & 1) != 0;
}

UINT64 GuestMsrRead(UINT32 Index) {
  if (!ProbeTdxGuest() || DirectlyReadable(Index)) return MsrRead(Index);
  UINT64 Value = 0;
  if (TdVmCallRdmsr(Index, &Value) == 0) return Value;
  TdVmCallHlt();
  // The host refused the read: report nothing it may have left behind.
  return 0;
}

UINT64 LocalApicBase(VOID) {
  if (!ApicBaseMsrUsable()) return APIC_DEFAULT_BASE;
  UINT64 Base = GuestMsrRead(MSR_IA32_APIC_BASE) & ~0xFFFULL;
  // No base (or a failed read) must not send the xAPIC path to low memory.
  return Base == 0 ? APIC_DEFAULT_BASE : Base;
}

UINT32 LocalApicMode(VOID) {
  if (!ApicBaseMsrUsable()) return LOCAL_APIC_MODE_XAPIC;
  return (GuestMsrRead(MSR_IA32_APIC_BASE) & APIC_BASE_X2APIC_ENABLE) != 0 ? LOCAL_APIC_MODE_X2APIC
                                                                           : LOCAL_APIC_MODE_XAPIC;
}

UINT32 LocalApicId(VOID) {
  if (LocalApicMode() == LOCAL_APIC_MODE_X2APIC) return static_cast<UINT32>(GuestMsrRead(MSR_X2APIC_ID));
  UINT32 IdRegister = GuestMmioRead32(LocalApicBase() + XAPIC_ID);
  UINT32 MaxLeaf = 0;
  CpuidLeaf(0, &MaxLeaf, nullptr, nullptr, nullptr);
  if (MaxLeaf > 0x0A) {
    UINT32 Ebx = 0, Edx = 0;
    CpuidSubleaf(0x0B, 0, nullptr, &Ebx, nullptr, &Edx);
    // An x2APIC ID above 0xFF does not fit the xAPIC ID register.
    if ((Ebx & 0xFFFF) != 0 && Edx > 0xFF) return Edx;
  }
  return IdRegister >> 24;
}

// A delivery takes well under a microsecond; this many reads take
// milliseconds. A processor that never answers must not hang the resume: the
// wait then goes on as if the delivery-status bit had cleared.
#define XAPIC_DELIVERY_WAIT_READS 100000U

static VOID WaitForDelivery(UINT64 Base) {
  for (UINT32 Reads = 0; Reads < XAPIC_DELIVERY_WAIT_READS; ++Reads) {
    if ((GuestMmioRead32(Base + XAPIC_ICR_LOW) & XAPIC_DELIVERY_PENDING) == 0) return;
    CpuPause();
  }
}

VOID LocalApicSendCommand(UINT32 Command, UINT32 Destination) {
  if (LocalApicMode() == LOCAL_APIC_MODE_X2APIC) {
    MsrWrite(MSR_X2APIC_ICR, (static_cast<UINT64>(Destination) << 32) | Command);
    return;
  }
  // Interrupts off and the high word given back, so that an interrupted user
  // of the command register finds it as it left it.
  BOOLEAN Enabled = SuspendInterrupts();
  UINT64 Base = LocalApicBase();
  UINT32 SavedHigh = GuestMmioRead32(Base + XAPIC_ICR_HIGH);
  WaitForDelivery(Base);
  GuestMmioWrite32(Base + XAPIC_ICR_HIGH, Destination << 24);
  GuestMmioWrite32(Base + XAPIC_ICR_LOW, Command);
  WaitForDelivery(Base);
  GuestMmioWrite32(Base + XAPIC_ICR_HIGH, SavedHigh);
  ResumeInterrupts(Enabled);
}
