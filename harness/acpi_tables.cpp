// The ACPI tables of the emulator: its table-loader script (fw_cfg file
// etc/table-loader) names the files to place in memory, the pointers to patch
// between them and the checksums to fix. The emulator builds the tables from
// the live chipset when they are first read, so this runs after the PM block
// is decoded. A test may hand a script of its own in opt/quna/table-loader.
#include "harness/harness.h"

#define LOADER_COMMAND_SIZE 128
#define LOADER_NAME_SIZE 56
#define LOADER_MAX_COMMANDS 64
#define LOADER_MAX_FILES 8
#define LOADER_ALLOCATE 1
#define LOADER_ADD_POINTER 2
#define LOADER_ADD_CHECKSUM 3
#define LOADER_WRITE_POINTER 4

struct LoaderFile {
  CHAR8 Name[LOADER_NAME_SIZE + 1];
  UINT16 Selector;
  UINT64 Address;
  UINT32 Size;
};
static LoaderFile Files[LOADER_MAX_FILES];
static UINT32 FileCount;
static UINT64 NextFree;

static void CopyName(CHAR8 *Out, const UINT8 *Command, UINT32 Offset) {
  CopyBytes(Out, Command + Offset, LOADER_NAME_SIZE);
  Out[LOADER_NAME_SIZE] = 0;
}

static LoaderFile &Loaded(const UINT8 *Command, UINT32 Offset) {
  CHAR8 Name[LOADER_NAME_SIZE + 1];
  CopyName(Name, Command, Offset);
  for (UINT32 i = 0; i < FileCount; ++i)
    if (NarrowCompareBounded(Files[i].Name, Name, sizeof(Name)) == 0) return Files[i];
  Fail("acpi: table-loader names %a, which it did not allocate", Name);
}

// [Offset, Offset + Width) must lie in the file.
static void CheckWithin(const LoaderFile &f, UINT32 Offset, UINT32 Width, const CHAR8 *What) {
  if (Offset > f.Size || Width > f.Size - Offset)
    Fail("acpi: table-loader %a at 0x%x+%d is outside %a (%d bytes)", What, Offset, Width, f.Name, f.Size);
}

static BOOLEAN PointerWidth(UINT32 Width) { return Width == 1 || Width == 2 || Width == 4 || Width == 8; }

static void Allocate(const UINT8 *c) {
  if (FileCount == LOADER_MAX_FILES) Fail("acpi: table-loader allocates more than %d files", LOADER_MAX_FILES);
  LoaderFile &f = Files[FileCount];
  CopyName(f.Name, c, 4);
  f.Size = FwCfgFind(f.Name, &f.Selector);
  if (f.Size == 0) Fail("acpi: table-loader allocates %a, which fw_cfg does not have", f.Name);
  UINT32 Align = Get<UINT32>(reinterpret_cast<UINT64>(c) + 60);
  if (Align == 0 || (Align & (Align - 1)) != 0 || Align > 0x10000)
    Fail("acpi: table-loader alignment %d for %a", Align, f.Name);
  UINT64 Place = (NextFree + Align - 1) & ~static_cast<UINT64>(Align - 1);
  if (f.Size > HARNESS_ACPI_TABLES_END - Place)
    Fail("acpi: %a (%d bytes) does not fit the tables' region", f.Name, f.Size);
  f.Address = Place;
  NextFree = Place + f.Size;
  FwCfgRead(f.Selector, At(f.Address), f.Size);
  ++FileCount;
  Say("acpi: allocate file=%a address=0x%lx size=%d align=%d zone=%d", f.Name, f.Address, f.Size, Align, c[64]);
}

static void AddPointer(const UINT8 *c) {
  UINT64 Base = reinterpret_cast<UINT64>(c);
  LoaderFile &Dest = Loaded(c, 4);
  const LoaderFile &Source = Loaded(c, 60);
  UINT32 Offset = Get<UINT32>(Base + 116), Width = c[120];
  if (!PointerWidth(Width)) Fail("acpi: table-loader pointer of %d bytes", Width);
  CheckWithin(Dest, Offset, Width, "pointer");
  UINT64 Value = 0;
  CopyBytes(&Value, At(Dest.Address + Offset), Width);
  Value += Source.Address;
  CopyBytes(At(Dest.Address + Offset), &Value, Width);
}

static void AddChecksum(const UINT8 *c) {
  UINT64 Base = reinterpret_cast<UINT64>(c);
  LoaderFile &f = Loaded(c, 4);
  UINT32 Result = Get<UINT32>(Base + 60), Start = Get<UINT32>(Base + 64), Length = Get<UINT32>(Base + 68);
  CheckWithin(f, Result, 1, "checksum");
  CheckWithin(f, Start, Length, "checksummed range");
  UINT8 *Bytes = static_cast<UINT8 *>(At(f.Address));
  Bytes[Result] = 0;
  UINT8 Sum = 0;
  for (UINT32 i = 0; i < Length; ++i) Sum = static_cast<UINT8>(Sum + Bytes[Start + i]);
  Bytes[Result] = static_cast<UINT8>(-Sum);
}

// Hands the emulator back where a file was placed, in a fw_cfg file of its own.
static void WritePointer(const UINT8 *c) {
  UINT64 Base = reinterpret_cast<UINT64>(c);
  CHAR8 Name[LOADER_NAME_SIZE + 1];
  CopyName(Name, c, 4);
  UINT16 Selector = 0;
  UINT32 Size = FwCfgFind(Name, &Selector);
  const LoaderFile &Source = Loaded(c, 60);
  UINT32 Offset = Get<UINT32>(Base + 116), SourceOffset = Get<UINT32>(Base + 120), Width = c[124];
  if (!PointerWidth(Width)) Fail("acpi: table-loader pointer of %d bytes", Width);
  if (Size == 0 || Offset > Size || Width > Size - Offset) Fail("acpi: table-loader writes outside %a", Name);
  CheckWithin(Source, SourceOffset, 0, "written pointer");
  UINT64 Value = Source.Address + SourceOffset;
  FwCfgWriteDmaAt(Selector, Offset, &Value, Width);
  // What the file holds now, read back (a writable file is at most a page).
  static UINT8 File[0x1000];
  UINT64 Back = 0;
  if (Size <= sizeof(File)) {
    FwCfgRead(Selector, File, Size);
    CopyBytes(&Back, File + Offset, Width);
  }
  Say("acpi: write-pointer file=%a offset=%d address=0x%lx read-back=0x%lx holds=%g", Name, Offset, Value, Back,
      static_cast<const EFI_GUID *>(At(Value)));
}

UINT64 RunTableLoader(VOID) {
  static UINT8 Script[LOADER_MAX_COMMANDS * LOADER_COMMAND_SIZE];
  UINT16 Selector = 0;
  const CHAR8 *Name = "opt/quna/table-loader";
  UINT32 Size = FwCfgFind(Name, &Selector);
  if (Size == 0) {
    Name = "etc/table-loader";
    Size = FwCfgFind(Name, &Selector);
  }
  if (Size == 0) Fail("acpi: no fw_cfg file etc/table-loader");
  if (Size % LOADER_COMMAND_SIZE != 0 || Size > sizeof(Script))
    Fail("acpi: %a holds %d bytes, not up to %d commands of %d", Name, Size, LOADER_MAX_COMMANDS, LOADER_COMMAND_SIZE);
  FwCfgRead(Selector, Script, Size);
  FileCount = 0;
  NextFree = HARNESS_ACPI_TABLES;
  UINT32 Commands = 0;
  for (UINT32 Offset = 0; Offset < Size; Offset += LOADER_COMMAND_SIZE) {
    const UINT8 *c = Script + Offset;
    UINT32 Command = Get<UINT32>(reinterpret_cast<UINT64>(c));
    if (Command == 0) continue;  // the unused rest of the file
    ++Commands;
    if (Command == LOADER_ALLOCATE) Allocate(c);
    else if (Command == LOADER_ADD_POINTER) AddPointer(c);
    else if (Command == LOADER_ADD_CHECKSUM) AddChecksum(c);
    else if (Command == LOADER_WRITE_POINTER) WritePointer(c);
    else Fail("acpi: table-loader command %d at byte %d is unknown", Command, Offset);
  }
  Say("acpi: loader=%a commands=%d files=%d end=0x%lx", Name, Commands, FileCount, NextFree);
  // A test's own tables carry their RSDP in opt/quna/rsdp.
  static const CHAR8 *const RsdpFiles[] = {"opt/quna/rsdp", "etc/acpi/rsdp"};
  for (const CHAR8 *Rsdp : RsdpFiles)
    for (UINT32 i = 0; i < FileCount; ++i)
      if (NarrowCompareBounded(Files[i].Name, Rsdp, LOADER_NAME_SIZE) == 0) return Files[i].Address;
  Fail("acpi: table-loader placed no etc/acpi/rsdp");
}

// ---------------------------------------------------------------------------
// From the RSDP to the FADT and its FACS.

// The end of the FADT's last field read whatever its revision.
#define FADT_PM1A_EVT_BLK_END 60

#define SIGNATURE(a, b, c, d) ((UINT32)(a) | (UINT32)(b) << 8 | (UINT32)(c) << 16 | (UINT32)(d) << 24)

static BOOLEAN InTables(UINT64 Address, UINT64 Size) {
  return Address >= HARNESS_ACPI_TABLES && Address <= NextFree && Size <= NextFree - Address;
}

static UINT64 FindTable(UINT64 Rsdp, UINT32 Signature) {
  BOOLEAN Extended = reinterpret_cast<const UINT8 *>(Rsdp)[15] >= 2;
  UINT64 Root = Extended ? Get<UINT64>(Rsdp + 24) : Get<UINT32>(Rsdp + 16);
  UINT32 EntrySize = Extended ? 8 : 4;
  if (!InTables(Root, 36) || !InTables(Root, Get<UINT32>(Root + 4))) Fail("acpi: root table 0x%lx", Root);
  UINT32 Length = Get<UINT32>(Root + 4);
  for (UINT32 Offset = 36; Offset + EntrySize <= Length; Offset += EntrySize) {
    UINT64 Table = EntrySize == 8 ? Get<UINT64>(Root + Offset) : Get<UINT32>(Root + Offset);
    if (InTables(Table, 8) && Get<UINT32>(Table) == Signature && InTables(Table, Get<UINT32>(Table + 4))) return Table;
  }
  return 0;
}

AcpiFound FindFacs(UINT64 Rsdp) {
  AcpiFound Found = {Rsdp, 0, 0, 0};
  Found.Fadt = FindTable(Rsdp, SIGNATURE('F', 'A', 'C', 'P'));
  if (Found.Fadt == 0) Fail("acpi: no FADT");
  UINT32 Length = Get<UINT32>(Found.Fadt + 4);
  // Every FADT holds FIRMWARE_CTRL (at 36) and PM1a_EVT_BLK (at 56); only
  // those of ACPI 2.0 on hold X_FIRMWARE_CTRL.
  if (Length < FADT_PM1A_EVT_BLK_END) Fail("acpi: the FADT of %d bytes ends before its PM1a_EVT_BLK", Length);
  // X_FIRMWARE_CTRL (64-bit, at 132) wins over FIRMWARE_CTRL (at 36) when set.
  UINT64 XFacs = Length >= 140 ? Get<UINT64>(Found.Fadt + 132) : 0;
  Found.Facs = XFacs != 0 ? XFacs : Get<UINT32>(Found.Fadt + 36);
  Found.Pm1aEvent = Get<UINT32>(Found.Fadt + 56);
  if (!InTables(Found.Facs, 64) || Get<UINT32>(Found.Facs) != SIGNATURE('F', 'A', 'C', 'S'))
    Fail("acpi: the FADT's FACS 0x%lx is no FACS", Found.Facs);
  Say("acpi: rsdp=0x%lx fadt=0x%lx facs=0x%lx x-firmware-ctrl=0x%lx pm1a-event=0x%x", Rsdp, Found.Fadt, Found.Facs,
      XFacs, Found.Pm1aEvent);
  return Found;
}
