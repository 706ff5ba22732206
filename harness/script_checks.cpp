// The boot script's recorder and interpreter on the emulated machine: every
// opcode at every width it takes, on registers that read back (a CMOS byte,
// PM1 enable, the PCI address port, the PIRQ routing registers, memory), then
// scripts that break one rule each. Each case reports its status, how many of
// its marker writes took effect and what the targets read back.
#include "harness/harness.h"
#include "support/cpu/cpu.h"

#define SCRATCH (HARNESS_S3_AREA + 0xF00)  // memory cells the cases write
#define MARKERS (HARNESS_S3_AREA + 0xF80)  // one byte per marker write
#define CMOS_SCRATCH 0x7F
#define PM1_ENABLE_OFFSET 2

static ScriptHeader *Header(VOID) { return reinterpret_cast<ScriptHeader *>(HARNESS_BOOT_SCRIPT); }
static ScriptEntry *Entries(VOID) {
  return reinterpret_cast<ScriptEntry *>(HARNESS_BOOT_SCRIPT + sizeof(ScriptHeader));
}

// Appends an entry as it stands, past the recorder's checks.
static void Plant(UINT8 Opcode, UINT32 Width, UINT64 Address, UINT64 Data = 0) {
  Entries()[Header()->Count++] = {Opcode, static_cast<UINT8>(Width), {}, Address, Data, 0};
}
static void PlantMarker(UINT32 n) { Plant(SCRIPT_MEM_WRITE, 1, MARKERS + n, 1); }
static UINT32 MarkersSet(VOID) {
  UINT32 Set = 0;
  for (UINT32 n = 0; n < 4; ++n) Set += Get<UINT8>(MARKERS + n);
  return Set;
}

// Every opcode at each width its space has. The PIRQ registers end at
// 0x0A0B0B0A, the cells at known values; the same script replayed on cleared
// targets must bring them back.
static void RecordEveryOpcode(const Chipset &c, UINT16 PmBase) {
  UINT64 Pirq = ScriptPciAddress(0, c.Device, 0, 0x60);
  struct {
    UINT8 Opcode;
    UINT32 Width;
    UINT64 Address, Data, Mask;
  } const Writes[] = {
      {SCRIPT_MEM_WRITE, 1, SCRATCH + 0, 0x11, 0},
      {SCRIPT_MEM_WRITE, 2, SCRATCH + 2, 0x2222, 0},
      {SCRIPT_MEM_WRITE, 4, SCRATCH + 4, 0x44444444, 0},
      {SCRIPT_MEM_WRITE, 8, SCRATCH + 8, 0x8888888888888888ULL, 0},
      {SCRIPT_MEM_READ_WRITE, 1, SCRATCH + 0, 0x0C, 0xF0},               // 0x1C
      {SCRIPT_MEM_READ_WRITE, 2, SCRATCH + 2, 0x0100, 0x00FF},           // 0x0122
      {SCRIPT_MEM_READ_WRITE, 4, SCRATCH + 4, 0x1, 0xFFFF0000},          // 0x44440001
      {SCRIPT_MEM_READ_WRITE, 8, SCRATCH + 8, 0x7, 0xFFFFFFFF00000000},  // 0x8888888800000007
      {SCRIPT_IO_WRITE, 1, 0x70, 0x80 | CMOS_SCRATCH, 0},
      {SCRIPT_IO_WRITE, 1, 0x71, 0x5A, 0},
      {SCRIPT_IO_READ_WRITE, 1, 0x71, 0xA0, 0x0F},  // 0xAA
      {SCRIPT_IO_WRITE, 2, static_cast<UINT64>(PmBase + PM1_ENABLE_OFFSET), 0x0100, 0},
      {SCRIPT_IO_READ_WRITE, 2, static_cast<UINT64>(PmBase + PM1_ENABLE_OFFSET), 0x0020, 0xFFFF},  // 0x0120
      {SCRIPT_IO_WRITE, 4, 0xCF8, 0x80000060, 0},
      {SCRIPT_IO_READ_WRITE, 4, 0xCF8, 0x4, 0xFFFFFF00},  // 0x80000064
      {SCRIPT_PCI_WRITE, 4, Pirq, 0x80808080, 0},
      {SCRIPT_PCI_WRITE, 1, Pirq, 0x0A, 0},
      {SCRIPT_PCI_WRITE, 2, Pirq + 2, 0x0B0B, 0},
      {SCRIPT_PCI_READ_WRITE, 1, Pirq + 1, 0x0B, 0x00},
      {SCRIPT_PCI_READ_WRITE, 2, Pirq + 2, 0x0A00, 0x00FF},  // 0x0A0B0B0A
      {SCRIPT_PCI_READ_WRITE, 4, Pirq, 0x0, 0xFFFFFFFF},     // unchanged
  };
  ScriptBegin(HARNESS_BOOT_SCRIPT);
  UINT32 Taken = 0;
  for (const auto &w : Writes) Taken += ScriptRecord(HARNESS_BOOT_SCRIPT, w.Opcode, w.Width, w.Address, w.Data, w.Mask);
  Say("script-check: case=recorded taken=%d of=%d", Taken, static_cast<UINT32>(sizeof(Writes) / sizeof(Writes[0])));
}

static void ReportTargets(const Chipset &c, UINT16 PmBase, const CHAR8 *Case, EFI_STATUS Status) {
  CpuIoWrite8(0x70, 0x80 | CMOS_SCRATCH);
  UINT8 Cmos = CpuIoRead8(0x71);
  UINT16 Pm1Enable = CpuIoRead16(static_cast<UINT16>(PmBase + PM1_ENABLE_OFFSET));
  UINT32 AddressPort = CpuIoRead32(0xCF8);
  Say("script-check: case=%a status=0x%lx mem8=0x%x mem16=0x%x mem32=0x%x mem64=0x%lx cmos=0x%x pm1-enable=0x%x "
      "cf8=0x%x pirq=0x%08x",
      Case, Status, Get<UINT8>(SCRATCH), Get<UINT16>(SCRATCH + 2), Get<UINT32>(SCRATCH + 4), Get<UINT64>(SCRATCH + 8),
      Cmos, Pm1Enable, AddressPort, PciRead32(0, c.Device, 0, 0x60));
}

static void ClearTargets(const Chipset &c, UINT16 PmBase) {
  ClearBytes(At(SCRATCH), 16);
  CpuIoWrite8(0x70, 0x80 | CMOS_SCRATCH);
  CpuIoWrite8(0x71, 0);
  HarnessOutWord(static_cast<UINT16>(PmBase + PM1_ENABLE_OFFSET), 0);
  PciWrite(0, c.Device, 0, 0x60, 4, 0x80808080);
  CpuIoWrite32(0xCF8, 0);
}

// A marker write, the entry under test, another marker write.
struct RuleCase {
  const CHAR8 *Name;
  UINT8 Opcode;
  UINT32 Width;
  UINT64 Address;
};

void RunScriptChecks(const Chipset &c, UINT16 PmBase) {
  RecordEveryOpcode(c, PmBase);
  ReportTargets(c, PmBase, "after-recording", EFI_SUCCESS);
  ClearTargets(c, PmBase);
  ReportTargets(c, PmBase, "cleared", EFI_SUCCESS);
  ReportTargets(c, PmBase, "replayed", ScriptReplay(HARNESS_BOOT_SCRIPT, TRUE));
  PciWrite(0, c.Device, 0, 0x60, 4, 0x80808080);
  HarnessOutWord(static_cast<UINT16>(PmBase + PM1_ENABLE_OFFSET), 0);

  // One rule broken each, and the edge of each rule kept.
  const UINT64 Cell = SCRATCH + 0x20;
  const UINT64 Pirq = ScriptPciAddress(0, c.Device, 0, 0x60);
  static const RuleCase Rules[] = {
      {"opcode-0", 0, 1, Cell},
      {"opcode-7", 7, 1, Cell},
      {"width-0", SCRIPT_MEM_WRITE, 0, Cell},
      {"width-3", SCRIPT_MEM_WRITE, 3, Cell},
      {"width-16", SCRIPT_MEM_WRITE, 16, Cell},
      {"io-width-8", SCRIPT_IO_WRITE, 8, 0x80},
      {"pci-width-8", SCRIPT_PCI_WRITE, 8, Pirq},
      {"mem-misaligned", SCRIPT_MEM_WRITE, 4, Cell + 2},
      {"pci-misaligned", SCRIPT_PCI_WRITE, 2, Pirq + 1},
      {"io-last-port", SCRIPT_IO_WRITE, 1, 0xFFFF},
      {"io-past-ports", SCRIPT_IO_WRITE, 1, 0x10000},
      {"pci-last-register", SCRIPT_PCI_WRITE, 1, 0xFFFFFF},
      {"pci-past-registers", SCRIPT_PCI_WRITE, 1, 0x1000000},
  };
  for (const RuleCase &r : Rules) {
    ScriptBegin(HARNESS_BOOT_SCRIPT);
    ClearBytes(At(MARKERS), 4);
    PlantMarker(0);
    Plant(r.Opcode, r.Width, r.Address);
    PlantMarker(1);
    EFI_STATUS Status = ScriptReplay(HARNESS_BOOT_SCRIPT, TRUE);
    // The recorder holds to the same rules: it takes only what the replay would.
    ScriptBegin(HARNESS_BOOT_SCRIPT);
    BOOLEAN Recorded = ScriptRecord(HARNESS_BOOT_SCRIPT, r.Opcode, r.Width, r.Address, 0);
    Say("script-check: case=%a status=0x%lx markers=%d recorded=%d", r.Name, Status, MarkersSet(), Recorded);
  }

  // The script's own frame: its signature, and a count up to its capacity.
  ScriptBegin(HARNESS_BOOT_SCRIPT);
  Header()->Signature = 0;
  Say("script-check: case=no-signature status=0x%lx", ScriptReplay(HARNESS_BOOT_SCRIPT, TRUE));
  ScriptBegin(HARNESS_BOOT_SCRIPT);
  UINT32 Taken = 0;
  for (UINT32 i = 0; i <= SCRIPT_CAPACITY; ++i)
    Taken += ScriptRecord(HARNESS_BOOT_SCRIPT, SCRIPT_MEM_WRITE, 1, MARKERS + (i & 3), 1);
  Say("script-check: case=full capacity=%d taken=%d status=0x%lx", static_cast<UINT32>(SCRIPT_CAPACITY), Taken,
      ScriptReplay(HARNESS_BOOT_SCRIPT, TRUE));
  Header()->Count = SCRIPT_CAPACITY + 1;
  Say("script-check: case=past-capacity status=0x%lx", ScriptReplay(HARNESS_BOOT_SCRIPT, TRUE));
}
