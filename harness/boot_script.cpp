// The boot script: each chipset write of the boot is made through it and
// recorded as it is made; on a wake the executor replays the record. One
// function performs an entry, at the boot and at the replay alike.
#include "harness/harness.h"
#include "support/cpu/cpu.h"

static_assert(sizeof(ScriptHeader) == 16 && sizeof(ScriptEntry) == 32, "the script's layout");

static const CHAR8 *OpcodeName(UINT8 Opcode) {
  switch (Opcode) {
    case SCRIPT_IO_WRITE: return "io-write";
    case SCRIPT_IO_READ_WRITE: return "io-read-write";
    case SCRIPT_MEM_WRITE: return "mem-write";
    case SCRIPT_MEM_READ_WRITE: return "mem-read-write";
    case SCRIPT_PCI_WRITE: return "pci-write";
    case SCRIPT_PCI_READ_WRITE: return "pci-read-write";
    default: return "unknown";
  }
}

static UINT64 WidthMask(UINT32 Width) { return Width == 8 ? ~0ULL : (1ULL << (Width * 8)) - 1; }

static UINT64 IoRead(UINT16 Port, UINT32 Width) {
  if (Width == 1) return CpuIoRead8(Port);
  if (Width == 2) return CpuIoRead16(Port);
  return CpuIoRead32(Port);
}
static void IoWrite(UINT16 Port, UINT32 Width, UINT64 Value) {
  if (Width == 1) CpuIoWrite8(Port, static_cast<UINT8>(Value));
  if (Width == 2) HarnessOutWord(Port, static_cast<UINT16>(Value));
  if (Width == 4) CpuIoWrite32(Port, static_cast<UINT32>(Value));
}

// Memory is accessed at its width in one instruction, as a device needs.
static UINT64 MemRead(UINT64 Address, UINT32 Width) {
  if (Width == 1) return *reinterpret_cast<volatile UINT8 *>(Address);
  if (Width == 2) return *reinterpret_cast<volatile UINT16 *>(Address);
  if (Width == 4) return *reinterpret_cast<volatile UINT32 *>(Address);
  return *reinterpret_cast<volatile UINT64 *>(Address);
}
static void MemWrite(UINT64 Address, UINT32 Width, UINT64 Value) {
  if (Width == 1) *reinterpret_cast<volatile UINT8 *>(Address) = static_cast<UINT8>(Value);
  if (Width == 2) *reinterpret_cast<volatile UINT16 *>(Address) = static_cast<UINT16>(Value);
  if (Width == 4) *reinterpret_cast<volatile UINT32 *>(Address) = static_cast<UINT32>(Value);
  if (Width == 8) *reinterpret_cast<volatile UINT64 *>(Address) = Value;
}

// A PCI address: bus in bits 23:16, device 15:11, function 10:8, register 7:0.
static UINT8 PciBus(UINT64 a) { return static_cast<UINT8>(a >> 16); }
static UINT8 PciDevice(UINT64 a) { return static_cast<UINT8>(a >> 11 & 0x1F); }
static UINT8 PciFunction(UINT64 a) { return static_cast<UINT8>(a >> 8 & 7); }

// Whether the entry can be performed: a known opcode, a width its space
// has, an address aligned to it (so that it ends within its space too) and
// within its space.
static BOOLEAN EntryValid(const ScriptEntry &e) {
  UINT32 w = e.Width;
  if (w != 1 && w != 2 && w != 4 && w != 8) return FALSE;
  if ((e.Address & (w - 1)) != 0) return FALSE;
  switch (e.Opcode) {
    case SCRIPT_IO_WRITE:
    case SCRIPT_IO_READ_WRITE: return w != 8 && e.Address <= 0xFFFF;
    case SCRIPT_MEM_WRITE:
    case SCRIPT_MEM_READ_WRITE: return TRUE;
    case SCRIPT_PCI_WRITE:
    case SCRIPT_PCI_READ_WRITE: return w != 8 && e.Address <= 0xFFFFFF;
    default: return FALSE;
  }
}

// A read-modify-write keeps the bits of Mask and sets those of Data.
static void Perform(const ScriptEntry &e) {
  UINT64 Data = e.Data & WidthMask(e.Width);
  UINT64 a = e.Address;
  UINT8 Reg = static_cast<UINT8>(a);
  switch (e.Opcode) {
    case SCRIPT_IO_READ_WRITE: Data |= IoRead(static_cast<UINT16>(a), e.Width) & e.Mask; [[fallthrough]];
    case SCRIPT_IO_WRITE: IoWrite(static_cast<UINT16>(a), e.Width, Data); break;
    case SCRIPT_MEM_READ_WRITE: Data |= MemRead(a, e.Width) & e.Mask; [[fallthrough]];
    case SCRIPT_MEM_WRITE: MemWrite(a, e.Width, Data); break;
    case SCRIPT_PCI_READ_WRITE:
      Data |= PciRead(PciBus(a), PciDevice(a), PciFunction(a), Reg, e.Width) & e.Mask;
      [[fallthrough]];
    case SCRIPT_PCI_WRITE:
      PciWrite(PciBus(a), PciDevice(a), PciFunction(a), Reg, e.Width, static_cast<UINT32>(Data));
      break;
  }
}

static ScriptHeader *Script(UINT64 At) { return reinterpret_cast<ScriptHeader *>(At); }
static ScriptEntry *Entries(UINT64 At) { return reinterpret_cast<ScriptEntry *>(At + sizeof(ScriptHeader)); }

void ScriptBegin(UINT64 At) {
  ClearBytes(Script(At), HARNESS_BOOT_SCRIPT_SIZE);
  Script(At)->Signature = BOOT_SCRIPT_SIGNATURE;
}

BOOLEAN ScriptRecord(UINT64 At, UINT8 Opcode, UINT32 Width, UINT64 Address, UINT64 Data, UINT64 Mask) {
  ScriptHeader *h = Script(At);
  ScriptEntry e = {Opcode, static_cast<UINT8>(Width), {}, Address, Data, Mask};
  if (h->Count >= SCRIPT_CAPACITY || !EntryValid(e)) return FALSE;
  Perform(e);
  Entries(At)[h->Count++] = e;
  return TRUE;
}

EFI_STATUS ScriptReplay(UINT64 At, BOOLEAN Quiet) {
  const ScriptHeader *h = Script(At);
  if (h->Signature != BOOT_SCRIPT_SIGNATURE) return EFI_NOT_FOUND;
  if (h->Count > SCRIPT_CAPACITY) return EFI_VOLUME_CORRUPTED;
  for (UINT32 i = 0; i < h->Count; ++i) {
    const ScriptEntry &e = Entries(At)[i];
    if (!EntryValid(e)) {
      Say("script: entry=%d op=%a opcode=%d width=%d address=0x%lx refused", i, OpcodeName(e.Opcode), e.Opcode, e.Width,
          e.Address);
      return EFI_UNSUPPORTED;
    }
    if (!Quiet)
      Say("script: entry=%d op=%a width=%d address=0x%lx data=0x%lx mask=0x%lx", i, OpcodeName(e.Opcode), e.Width,
          e.Address, e.Data, e.Mask);
    Perform(e);
  }
  return EFI_SUCCESS;
}

void ScriptReport(UINT64 At) {
  const ScriptHeader *h = Script(At);
  for (UINT32 i = 0; i < h->Count && i < SCRIPT_CAPACITY; ++i) {
    const ScriptEntry &e = Entries(At)[i];
    Say("script-record: entry=%d op=%a width=%d address=0x%lx data=0x%lx mask=0x%lx", i, OpcodeName(e.Opcode), e.Width,
        e.Address, e.Data, e.Mask);
  }
}
