#include "support/guest_io/guest_io.h"

#include "support/cpu/cpu.h"
#include "support/tdx/tdx.h"
#include "support/uefi/tdx.h"

#define RFLAGS_IF (1ULL << 9)

BOOLEAN EFIAPI SuspendInterrupts(VOID) {
  // The flag has to be read before the disable; afterwards it would read as off whatever the
  // caller's state was.
  BOOLEAN Enabled = (CpuReadFlags() & RFLAGS_IF) != 0;
  CpuDisableInterrupts();
  return Enabled;
}

BOOLEAN EFIAPI ResumeInterrupts(BOOLEAN Enabled) {
  if (Enabled) {
    CpuEnableInterrupts();
  } else {
    // Disabling explicitly, rather than leaving the state as it is, makes the result depend on
    // Enabled alone, even if interrupts were turned on since the suspend.
    CpuDisableInterrupts();
  }
  return Enabled;
}

UINT64 EFIAPI MsrRead(UINT32 Index) { return CpuReadMsr(Index); }

UINT64 EFIAPI MsrWrite(UINT32 Index, UINT64 Value) {
  CpuWriteMsr(Index, Value);
  return Value;
}

UINT32 EFIAPI CpuidSubleaf(UINT32 Leaf, UINT32 Subleaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 Regs[4];
  CpuCpuid(Leaf, Subleaf, Regs);
  if (Eax) *Eax = Regs[0];
  if (Ebx) *Ebx = Regs[1];
  if (Ecx) *Ecx = Regs[2];
  if (Edx) *Edx = Regs[3];
  return Leaf;
}

UINT32 EFIAPI CpuidLeaf(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  return CpuidSubleaf(Leaf, 0, Eax, Ebx, Ecx, Edx);
}

// ---- Port I/O --------------------------------------------------------------

UINT8 EFIAPI WorkAreaGuestType(VOID) { return *reinterpret_cast<volatile const UINT8 *>(WORK_AREA_GUEST_TYPE_ADDRESS); }

BOOLEAN EFIAPI InTrustDomain(VOID) { return WorkAreaGuestType() == WORK_AREA_GUEST_TYPE_TDX; }

// A failed request is answered by halting once (the host may then deliver
// what stopped it); the caller carries on.
static VOID HaltOnceAfterFailure(VOID) { TdVmCallHlt(); }

// All ones when the host did not complete the read: the value of an
// unclaimed port, never whatever the result register held.
static UINT64 TdxPortIn(UINT16 Port, UINT64 Size) {
  UINT64 Value = 0;
  if (TdVmCallIoRead(Port, Size, &Value) != 0) {
    HaltOnceAfterFailure();
    return ~0ULL;
  }
  return Value;
}

static VOID TdxPortOut(UINT16 Port, UINT64 Size, UINT64 Value) {
  // The failure is not passed on: PortWrite8 and PortWrite32 return Value whether or not the host
  // took it.
  if (TdVmCallIoWrite(Port, Size, Value) != 0) HaltOnceAfterFailure();
}

// The cast cuts the 64-bit result to the access width, so the all ones of a failed read arrive as
// 0xFF here and as 0xFFFF in PortRead16.
UINT8 EFIAPI PortRead8(UINT16 Port) { return InTrustDomain() ? (UINT8)TdxPortIn(Port, 1) : CpuIoRead8(Port); }

UINT16 EFIAPI PortRead16(UINT16 Port) { return InTrustDomain() ? (UINT16)TdxPortIn(Port, 2) : CpuIoRead16(Port); }

UINT32 EFIAPI PortRead32(UINT16 Port) { return InTrustDomain() ? (UINT32)TdxPortIn(Port, 4) : CpuIoRead32(Port); }

UINT8 EFIAPI PortWrite8(UINT16 Port, UINT8 Value) {
  if (InTrustDomain()) {
    TdxPortOut(Port, 1, Value);
  } else {
    CpuIoWrite8(Port, Value);
  }
  return Value;
}

UINT32 EFIAPI PortWrite32(UINT16 Port, UINT32 Value) {
  if (InTrustDomain()) {
    TdxPortOut(Port, 4, Value);
  } else {
    CpuIoWrite32(Port, Value);
  }
  return Value;
}

// ---- PCI configuration ---------------------------------------------------------

#define PCI_CONFIG_ADDRESS_PORT 0xCF8
#define PCI_CONFIG_DATA_PORT 0xCFC

// The fields of the configuration address: each number is cut to its field.
#define PCI_CONFIG_ENABLE 0x80000000u
#define PCI_DEVICE_MASK 0x1Fu
#define PCI_FUNCTION_MASK 0x7u
#define PCI_REGISTER_DWORD_MASK 0xFCu
#define PCI_REGISTER_BYTE_MASK 0x3u

// What PciOpen saves and PciClose puts back. It lives on the stack of the accessing function, one
// per bracket.
struct PciBracket {
  BOOLEAN Interrupts;
  UINT32 SavedAddress;
};

// Opens a bracket and returns the data port of the register.
static UINT16 PciOpen(PciBracket *Bracket, UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  // Interrupts go off before 0xCF8 is read: a handler that used the port pair between the save and
  // the data access would redirect that access to its own register.
  Bracket->Interrupts = SuspendInterrupts();
  Bracket->SavedAddress = PortRead32(PCI_CONFIG_ADDRESS_PORT);
  // Device 1, function 3, register 0x40 gives 0x80000000 | 0x800 | 0x300 | 0x40 = 0x80000B40.
  UINT32 Address = PCI_CONFIG_ENABLE | (UINT32)Bus << 16 | (UINT32)(Device & PCI_DEVICE_MASK) << 11 |
                   (UINT32)(Function & PCI_FUNCTION_MASK) << 8 | (Register & PCI_REGISTER_DWORD_MASK);
  PortWrite32(PCI_CONFIG_ADDRESS_PORT, Address);
  // The address selects a whole dword, so the low register bits move the data port instead:
  // register 2 is read at 0xCFE.
  return (UINT16)(PCI_CONFIG_DATA_PORT + (Register & PCI_REGISTER_BYTE_MASK));
}

static VOID PciClose(const PciBracket *Bracket) {
  // The address goes back while interrupts are still off; in the other order a handler could run
  // with this bracket's address in the port.
  PortWrite32(PCI_CONFIG_ADDRESS_PORT, Bracket->SavedAddress);
  ResumeInterrupts(Bracket->Interrupts);
}

UINT8 EFIAPI PciConfigRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  PciBracket Bracket;
  UINT8 Value = PortRead8(PciOpen(&Bracket, Bus, Device, Function, Register));
  PciClose(&Bracket);
  return Value;
}

UINT16 EFIAPI PciConfigRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  PciBracket Bracket;
  UINT16 Value = PortRead16(PciOpen(&Bracket, Bus, Device, Function, Register));
  PciClose(&Bracket);
  return Value;
}

UINT32 EFIAPI PciConfigRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  PciBracket Bracket;
  UINT32 Value = PortRead32(PciOpen(&Bracket, Bus, Device, Function, Register));
  PciClose(&Bracket);
  return Value;
}

UINT32 EFIAPI PciConfigAndOr32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 AndMask, UINT32 OrMask) {
  PciBracket Bracket;
  UINT16 Data = PciOpen(&Bracket, Bus, Device, Function, Register);
  UINT32 Value = (PortRead32(Data) & AndMask) | OrMask;
  PortWrite32(Data, Value);
  PciClose(&Bracket);
  return Value;
}

UINT8 EFIAPI PciConfigOr8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT8 OrMask) {
  PciBracket Bracket;
  UINT16 Data = PciOpen(&Bracket, Bus, Device, Function, Register);
  UINT8 Value = PortRead8(Data) | OrMask;
  PortWrite8(Data, Value);
  PciClose(&Bracket);
  return Value;
}

// ---- Trust-domain probe ----------------------------------------------------------

// CPUID leaf 0's vendor and leaf 0x21's signature, as the little-endian
// words of their text in the registers that hold them.
#define CPUID_VENDOR_EBX 0x756E6547u     // "Genu"
#define CPUID_VENDOR_EDX 0x49656E69u     // "ineI"
#define CPUID_VENDOR_ECX 0x6C65746Eu     // "ntel"
#define CPUID_HYPERVISOR_BIT (1u << 31)  // leaf 1, ECX
#define CPUID_TDX_LEAF 0x21u
#define CPUID_TDX_EBX 0x65746E49u  // "Inte"
#define CPUID_TDX_EDX 0x5844546Cu  // "lTDX"
#define CPUID_TDX_ECX 0x20202020u  // "    "

BOOLEAN EFIAPI ProbeTdxGuest(VOID) {
  UINT32 Highest, Ebx, Ecx, Edx;
  CpuidLeaf(0, &Highest, &Ebx, &Ecx, &Edx);
  if (Ebx != CPUID_VENDOR_EBX || Edx != CPUID_VENDOR_EDX || Ecx != CPUID_VENDOR_ECX) return FALSE;
  CpuidLeaf(1, nullptr, nullptr, &Ecx, nullptr);
  if ((Ecx & CPUID_HYPERVISOR_BIT) == 0) return FALSE;
  // Highest still holds leaf 0's EAX. Intel processors answer a leaf above it with data of another
  // leaf, so the signature leaf is asked for only after this check.
  if (Highest < CPUID_TDX_LEAF) return FALSE;
  CpuidSubleaf(CPUID_TDX_LEAF, 0, nullptr, &Ebx, &Ecx, &Edx);
  return Ebx == CPUID_TDX_EBX && Edx == CPUID_TDX_EDX && Ecx == CPUID_TDX_ECX;
}

// ---- ACPI PM I/O --------------------------------------------------------------------

struct ChipsetProfile {
  UINT16 HostBridgeId;
  UINT8 Device, Function;
  UINT8 BaseRegister;
  // The base register's bits that survive: 0xFFFF003F clears bits 15:6 and 0xFFFF007F clears bits
  // 15:7, making room for PmBase.
  UINT32 KeepMask;
  UINT32 PmBase;
  UINT8 EnableRegister, EnableBit;
};

static const ChipsetProfile ChipsetProfiles[] = {
    {0x1237, 1, 3, 0x40, 0xFFFF003F, 0xB000, 0x80, 0x01},    // Intel 440FX, PIIX4 PM
    {0x29C0, 0x1F, 0, 0x40, 0xFFFF007F, 0x600, 0x44, 0x80},  // Intel Q35, ICH9 LPC
};

#define PCI_DEVICE_ID_REGISTER 2

VOID EFIAPI EnableAcpiPmIo(VOID) {
  UINT16 HostBridgeId = PciConfigRead16(0, 0, 0, PCI_DEVICE_ID_REGISTER);
  for (const ChipsetProfile &P : ChipsetProfiles) {
    // A host bridge id that matches no row runs the loop to its end, with nothing written.
    if (P.HostBridgeId != HostBridgeId) continue;
    if (PciConfigRead8(0, P.Device, P.Function, P.EnableRegister) & P.EnableBit) return;
    // The base is set before the enable bit, so the block does not start decoding at whatever
    // address was left in the register.
    PciConfigAndOr32(0, P.Device, P.Function, P.BaseRegister, P.KeepMask, P.PmBase);
    PciConfigOr8(0, P.Device, P.Function, P.EnableRegister, P.EnableBit);
    return;
  }
}
