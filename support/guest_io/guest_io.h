// Guest-aware port I/O and the processor helpers that both PEI modules link.
// Every port access reads the guest-type byte of the work area anew: in a
// trust domain it becomes an Instruction.IO request to the host, otherwise
// the IN or OUT instruction.
#pragma once

#include "support/uefi/base.h"

// Interrupt state: Suspend returns whether interrupts were enabled (RFLAGS.IF)
// and disables them; Resume enables them when Enabled is true, disables them
// otherwise, and returns Enabled.
BOOLEAN EFIAPI SuspendInterrupts(VOID);
BOOLEAN EFIAPI ResumeInterrupts(BOOLEAN Enabled);

UINT64 EFIAPI MsrRead(UINT32 Index);
UINT64 EFIAPI MsrWrite(UINT32 Index, UINT64 Value);  // returns Value

// CPUID; each output may be null. Both return Leaf.
UINT32 EFIAPI CpuidLeaf(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
UINT32 EFIAPI CpuidSubleaf(UINT32 Leaf, UINT32 Subleaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// Port I/O. A failed host request in a trust domain is followed by one
// Instruction.HLT request; a read then gives all ones, as an unclaimed port.
UINT8 EFIAPI PortRead8(UINT16 Port);
UINT16 EFIAPI PortRead16(UINT16 Port);
UINT32 EFIAPI PortRead32(UINT16 Port);
UINT8 EFIAPI PortWrite8(UINT16 Port, UINT8 Value);
UINT32 EFIAPI PortWrite32(UINT16 Port, UINT32 Value);

// PCI configuration space through ports 0xCF8/0xCFC. Each call is one
// bracket: interrupts off, 0xCF8 saved, address, data, 0xCF8 restored,
// interrupts as before. The read-modify-writes return the value written.
UINT8 EFIAPI PciConfigRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
UINT16 EFIAPI PciConfigRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
UINT32 EFIAPI PciConfigRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
UINT32 EFIAPI PciConfigAndOr32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 AndMask, UINT32 OrMask);
UINT8 EFIAPI PciConfigOr8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT8 OrMask);

// True when CPUID shows an Intel processor under a hypervisor with the TDX
// signature in leaf 0x21.
BOOLEAN EFIAPI ProbeTdxGuest(VOID);

// The guest-type byte that an earlier boot phase leaves in the platform work
// area (WORK_AREA_GUEST_TYPE_TDX marks a trust domain), read anew on every
// call; InTrustDomain is whether it names a trust domain.
UINT8 EFIAPI WorkAreaGuestType(VOID);
BOOLEAN EFIAPI InTrustDomain(VOID);

// Makes sure the ACPI PM I/O block of a 440FX or Q35 chipset is decoded at
// the platform's base (0xB000 or 0x600); leaves any other chipset alone and
// changes nothing when the block is already enabled.
VOID EFIAPI EnableAcpiPmIo(VOID);
