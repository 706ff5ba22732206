// The chipset's ACPI PM block, read back through PCI configuration space.
#include "harness/harness.h"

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
