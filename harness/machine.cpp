// The emulated machine's devices as the harness uses them: the fw_cfg file
// directory, PCI configuration space (its own accesses, independent of the
// modules' layer), the CMOS and the ACPI sleep control.
#include "harness/harness.h"
#include "support/cpu/cpu.h"
#include "support/strings/strings.h"

#define FW_CFG_SIGNATURE 0x0000
#define FW_CFG_FILE_DIR 0x0019
#define FW_CFG_NAME_SIZE 56

static UINT32 BigEndian32(const UINT8 *p) { return (UINT32)p[0] << 24 | (UINT32)p[1] << 16 | (UINT32)p[2] << 8 | p[3]; }

void FwCfgRead(UINT16 Selector, VOID *Buffer, UINT32 Size) {
  HarnessOutWord(FW_CFG_SELECTOR_PORT, Selector);
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  for (UINT32 i = 0; i < Size; ++i) Out[i] = CpuIoRead8(FW_CFG_DATA_PORT);
}

UINT32 FwCfgFind(const CHAR8 *Name, UINT16 *Selector) {
  CHAR8 Signature[4];
  FwCfgRead(FW_CFG_SIGNATURE, Signature, sizeof(Signature));
  if (CompareBytes(Signature, "QEMU", 4) != 0) Fail("fw_cfg: no signature at selector 0");
  // The directory: a big-endian count, then entries of size (big-endian 32),
  // selector (big-endian 16), reserved 16, name (56 bytes, zero-padded).
  HarnessOutWord(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  UINT8 Count[4];
  for (UINT8 &b : Count) b = CpuIoRead8(FW_CFG_DATA_PORT);
  UINT32 Files = BigEndian32(Count);
  UINT32 Found = 0;
  for (UINT32 i = 0; i < Files; ++i) {
    UINT8 Entry[8 + FW_CFG_NAME_SIZE];
    for (UINT8 &b : Entry) b = CpuIoRead8(FW_CFG_DATA_PORT);
    const CHAR8 *EntryName = reinterpret_cast<const CHAR8 *>(Entry + 8);
    if (Found == 0 && NarrowCompareBounded(EntryName, Name, FW_CFG_NAME_SIZE) == 0) {
      Found = BigEndian32(Entry);
      *Selector = static_cast<UINT16>(Entry[4] << 8 | Entry[5]);
    }
  }
  return Found;
}

UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  CpuIoWrite32(0xCF8, 0x80000000U | (UINT32)Bus << 16 | (UINT32)Device << 11 | (UINT32)Function << 8 | (Register & 0xFC));
  return CpuIoRead32(0xCFC);
}

UINT8 PciRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  CpuIoWrite32(0xCF8, 0x80000000U | (UINT32)Bus << 16 | (UINT32)Device << 11 | (UINT32)Function << 8 | (Register & 0xFC));
  return CpuIoRead8(static_cast<UINT16>(0xCFC + (Register & 3)));
}

void PciWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT8 Value) {
  CpuIoWrite32(0xCF8, 0x80000000U | (UINT32)Bus << 16 | (UINT32)Device << 11 | (UINT32)Function << 8 | (Register & 0xFC));
  CpuIoWrite8(static_cast<UINT16>(0xCFC + (Register & 3)), Value);
}

// Bit 7 of the index port masks NMIs while the CMOS is addressed.
UINT8 CmosRead(UINT8 Index) {
  CpuIoWrite8(0x70, 0x80 | Index);
  return CpuIoRead8(0x71);
}

void CmosWrite(UINT8 Index, UINT8 Value) {
  CpuIoWrite8(0x70, 0x80 | Index);
  CpuIoWrite8(0x71, Value);
}

void Sleep(UINT16 PmBase) {
  Say("sleep: pm1-cnt=0x%x value=0x%x", PmBase + PM1_CNT_OFFSET, PM1_CNT_SLEEP_S3);
  HarnessOutWord(static_cast<UINT16>(PmBase + PM1_CNT_OFFSET), PM1_CNT_SLEEP_S3);
  // The emulator stops the processor once it has taken the request.
  for (;;) {
    CpuDisableInterrupts();
    CpuPause();
  }
}
