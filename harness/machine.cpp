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

// The DMA interface (ID bit 1): a descriptor of control, length and address,
// all big-endian, whose address is written to the DMA port, high half first;
// the emulator runs the transfer when the low half arrives.
#define FW_CFG_ID 0x0001
#define FW_CFG_ID_DMA 0x2
#define FW_CFG_DMA_ERROR 0x01
#define FW_CFG_DMA_READ 0x02
#define FW_CFG_DMA_SKIP 0x04
#define FW_CFG_DMA_SELECT 0x08
#define FW_CFG_DMA_WRITE 0x10

static UINT32 Swap32(UINT32 v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }

// Asked once a boot (selecting the ID ends a read in progress): 0 not yet
// asked, 1 without DMA, 2 with.
static UINT8 DmaKnown;
BOOLEAN FwCfgHasDma(VOID) {
  if (DmaKnown == 0) {
    HarnessOutWord(FW_CFG_SELECTOR_PORT, FW_CFG_ID);
    DmaKnown = (CpuIoRead8(FW_CFG_DATA_PORT) & FW_CFG_ID_DMA) != 0 ? 2 : 1;
  }
  return DmaKnown == 2;
}

static void FwCfgDma(UINT32 Control, VOID *Buffer, UINT32 Size) {
  struct __attribute__((packed, aligned(8))) {
    UINT32 Control, Length;
    UINT64 Address;
  } volatile Access;
  UINT64 Address = reinterpret_cast<UINT64>(Buffer);
  Access.Control = Swap32(Control);
  Access.Length = Swap32(Size);
  Access.Address =
      static_cast<UINT64>(Swap32(static_cast<UINT32>(Address))) << 32 | Swap32(static_cast<UINT32>(Address >> 32));
  UINT64 Descriptor = reinterpret_cast<UINT64>(&Access);
  __asm__ volatile("" ::: "memory");
  CpuIoWrite32(FW_CFG_DMA_PORT, Swap32(static_cast<UINT32>(Descriptor >> 32)));
  CpuIoWrite32(FW_CFG_DMA_PORT + 4, Swap32(static_cast<UINT32>(Descriptor)));
  __asm__ volatile("" ::: "memory");
  UINT32 Left;
  while (((Left = Swap32(Access.Control)) & ~FW_CFG_DMA_ERROR) != 0) CpuPause();
  if ((Left & FW_CFG_DMA_ERROR) != 0) Fail("fw_cfg: DMA transfer 0x%x of %d bytes failed", Control, Size);
}

static UINT32 Select(UINT16 Selector) { return static_cast<UINT32>(Selector) << 16 | FW_CFG_DMA_SELECT; }

void FwCfgWriteDmaAt(UINT16 Selector, UINT32 Offset, const VOID *Buffer, UINT32 Size) {
  if (!FwCfgHasDma()) Fail("fw_cfg: a write back needs the DMA interface");
  FwCfgDma(Select(Selector) | FW_CFG_DMA_SKIP, nullptr, Offset);
  FwCfgDma(FW_CFG_DMA_WRITE, const_cast<VOID *>(Buffer), Size);
}

// Reads on from where the last read of the selected item stopped: over DMA
// where the emulator has it (a byte a trap through the data port costs the
// wake's time many times over), else byte by byte.
static void FwCfgReadOn(VOID *Buffer, UINT32 Size) {
  if (Size > 16 && FwCfgHasDma()) {
    FwCfgDma(FW_CFG_DMA_READ, Buffer, Size);
    return;
  }
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  for (UINT32 i = 0; i < Size; ++i) Out[i] = CpuIoRead8(FW_CFG_DATA_PORT);
}

void FwCfgRead(UINT16 Selector, VOID *Buffer, UINT32 Size) {
  FwCfgHasDma();
  HarnessOutWord(FW_CFG_SELECTOR_PORT, Selector);
  FwCfgReadOn(Buffer, Size);
}

UINT32 FwCfgFind(const CHAR8 *Name, UINT16 *Selector) {
  CHAR8 Signature[4];
  FwCfgRead(FW_CFG_SIGNATURE, Signature, sizeof(Signature));
  if (CompareBytes(Signature, "QEMU", 4) != 0) Fail("fw_cfg: no signature at selector 0");
  // The directory: a big-endian count, then entries of size (big-endian 32),
  // selector (big-endian 16), reserved 16, name (56 bytes, zero-padded).
  UINT8 Count[4];
  FwCfgRead(FW_CFG_FILE_DIR, Count, sizeof(Count));
  UINT32 Files = BigEndian32(Count);
  UINT32 Found = 0;
  static UINT8 Entries[32][8 + FW_CFG_NAME_SIZE];
  for (UINT32 First = 0; First < Files; First += 32) {
    UINT32 Chunk = Files - First < 32 ? Files - First : 32;
    FwCfgReadOn(Entries, Chunk * sizeof(Entries[0]));
    for (UINT32 i = 0; i < Chunk; ++i) {
      const CHAR8 *EntryName = reinterpret_cast<const CHAR8 *>(Entries[i] + 8);
      if (Found == 0 && NarrowCompareBounded(EntryName, Name, FW_CFG_NAME_SIZE) == 0) {
        Found = BigEndian32(Entries[i]);
        *Selector = static_cast<UINT16>(Entries[i][4] << 8 | Entries[i][5]);
      }
    }
  }
  return Found;
}

UINT32 FwCfgRead32(UINT16 Selector) {
  UINT32 Value = 0;
  FwCfgRead(Selector, &Value, sizeof(Value));
  return Value;
}

static UINT32 PciAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  return 0x80000000U | (UINT32)Bus << 16 | (UINT32)Device << 11 | (UINT32)Function << 8 | (Register & 0xFC);
}

UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  CpuIoWrite32(0xCF8, PciAddress(Bus, Device, Function, Register));
  return CpuIoRead32(0xCFC);
}

// Narrower accesses go to the data port's byte or word that the register
// falls in, so that the neighbours stay untouched.
void PciWrite(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Width, UINT32 Value) {
  CpuIoWrite32(0xCF8, PciAddress(Bus, Device, Function, Register));
  UINT16 Port = static_cast<UINT16>(0xCFC + (Register & (4 - Width)));
  if (Width == 1) CpuIoWrite8(Port, static_cast<UINT8>(Value));
  if (Width == 2) HarnessOutWord(Port, static_cast<UINT16>(Value));
  if (Width == 4) CpuIoWrite32(Port, Value);
}

UINT32 PciRead(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Width) {
  UINT32 Dword = PciRead32(Bus, Device, Function, Register);
  if (Width == 4) return Dword;
  return (Dword >> ((Register & 3) * 8)) & ((1U << (Width * 8)) - 1);
}

UINT8 PciRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  return static_cast<UINT8>(PciRead(Bus, Device, Function, Register, 1));
}

void PciWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT8 Value) {
  PciWrite(Bus, Device, Function, Register, 1, Value);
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
