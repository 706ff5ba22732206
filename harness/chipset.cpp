// The chipset's ACPI PM block, read back through PCI configuration space.
#include "harness/harness.h"
#include "support/cpu/cpu.h"

static const Chipset Chipsets[] = {
    {"i440fx", 0x1237, 1, 3, 0x40, 0x80, 0x01, 0xFFC0},
    {"q35", 0x29C0, 0x1F, 0, 0x40, 0x44, 0x80, 0xFF80},
};

const Chipset &FindChipset(VOID) {
  UINT16 Id = static_cast<UINT16>(PciRead32(0, 0, 0, 0) >> 16);
  for (const Chipset &c : Chipsets)
    if (c.DeviceId == Id) return c;
  Fail("chipset: host bridge 0x%04x is neither 440FX nor Q35", Id);
}

static UINT8 EnableRegister(const Chipset &c) {
  return static_cast<UINT8>(PciRead32(0, c.Device, c.Function, c.EnableRegister) >> ((c.EnableRegister & 3) * 8));
}

void ReportPm(const Chipset &c, const CHAR8 *When) {
  Say("pm: when=%a chipset=%a base-reg=0x%08x enable-reg=0x%02x", When, c.Name,
      PciRead32(0, c.Device, c.Function, c.BaseRegister), EnableRegister(c));
}

UINT16 PmBase(const Chipset &c) {
  if ((EnableRegister(c) & c.EnableBit) == 0) return 0;
  return static_cast<UINT16>(PciRead32(0, c.Device, c.Function, c.BaseRegister) & c.BaseMask);
}

// ---------------------------------------------------------------------------
// What the platform's boot programs for an operating system, each write made
// through the boot script so that a wake replays it: the PM block (as the
// modules set it), the PCI interrupt routing and the edge/level control of
// the interrupt controller, and on Q35 the PCI Express configuration window
// (MCH 0x60) and the root complex register block (LPC 0xF0), which the wake
// reset clears and the operating system does not restore.

#define Q35_PCIEXBAR 0x60
#define Q35_PCIEXBAR_VALUE 0xB0000001U  // 256 MiB at 0xB0000000, enabled
#define Q35_RCBA 0xF0
#define Q35_RCBA_VALUE 0xFED1C001U
#define ISA_BRIDGE_PIRQ_A_D 0x60
#define Q35_PIRQ_E_H 0x68
#define PIRQ_ROUTE 0x0B0B0A0AU  // PIRQ A, B to IRQ 10; C, D to IRQ 11
#define ELCR_PORT_HIGH 0x4D1
#define ELCR_LEVEL_9_10_11 0x0E

static BOOLEAN IsQ35(const Chipset &c) { return c.DeviceId == 0x29C0; }
// The ISA bridge (PIIX3 at 00:01.0 beside the PM function, or the LPC bridge).
static UINT8 IsaDevice(const Chipset &c) { return c.Device; }

static void Record(UINT8 Opcode, UINT32 Width, UINT64 Address, UINT64 Data, UINT64 Mask = 0) {
  if (!ScriptRecord(HARNESS_BOOT_SCRIPT, Opcode, Width, Address, Data, Mask))
    Fail("chipset: the boot script takes no write of op %d at 0x%lx", Opcode, Address);
}

void ChipsetSetUp(const Chipset &c) {
  UINT16 Base = PmBase(c);
  if (Base == 0) Fail("chipset: the PM block is not decoded");
  Record(SCRIPT_PCI_WRITE, 4, ScriptPciAddress(0, c.Device, c.Function, c.BaseRegister), Base | 1U);
  Record(SCRIPT_PCI_READ_WRITE, 1, ScriptPciAddress(0, c.Device, c.Function, c.EnableRegister), c.EnableBit, 0xFF);
  Record(SCRIPT_PCI_WRITE, 4, ScriptPciAddress(0, IsaDevice(c), 0, ISA_BRIDGE_PIRQ_A_D), PIRQ_ROUTE);
  if (IsQ35(c)) {
    Record(SCRIPT_PCI_WRITE, 4, ScriptPciAddress(0, IsaDevice(c), 0, Q35_PIRQ_E_H), PIRQ_ROUTE);
    Record(SCRIPT_PCI_WRITE, 4, ScriptPciAddress(0, 0, 0, Q35_PCIEXBAR + 4), 0);
    Record(SCRIPT_PCI_WRITE, 4, ScriptPciAddress(0, 0, 0, Q35_PCIEXBAR), Q35_PCIEXBAR_VALUE);
    Record(SCRIPT_PCI_WRITE, 4, ScriptPciAddress(0, IsaDevice(c), 0, Q35_RCBA), Q35_RCBA_VALUE);
  }
  Record(SCRIPT_IO_READ_WRITE, 1, ELCR_PORT_HIGH, ELCR_LEVEL_9_10_11, 0xFF);
}

void ChipsetReport(const Chipset &c, const CHAR8 *When) {
  UINT8 d = IsaDevice(c);
  Say("chipset: when=%a pm-base=0x%08x pm-enable=0x%02x pirq=0x%08x pirq-e-h=0x%08x pciexbar=0x%08x rcba=0x%08x "
      "elcr=0x%02x",
      When, PciRead32(0, c.Device, c.Function, c.BaseRegister), EnableRegister(c), PciRead32(0, d, 0, 0x60),
      IsQ35(c) ? PciRead32(0, d, 0, Q35_PIRQ_E_H) : 0, IsQ35(c) ? PciRead32(0, 0, 0, Q35_PCIEXBAR) : 0,
      IsQ35(c) ? PciRead32(0, d, 0, Q35_RCBA) : 0, CpuIoRead8(ELCR_PORT_HIGH));
}
