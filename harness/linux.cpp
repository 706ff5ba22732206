// Boots the Linux kernel that the emulator holds (-kernel, -initrd, -append)
// through the Linux/x86 64-bit boot protocol: the setup header copied into a
// zero page with the memory map, the RSDP, the command line and the initrd;
// the protected-mode kernel at the address it prefers; entry at its 64-bit
// start (load address + 0x200) in long mode, RSI at the zero page.
#include "harness/harness.h"
#include "support/uefi/tdx.h"

// fw_cfg's fixed selectors for the kernel the emulator was given.
#define FW_CFG_KERNEL_SIZE 0x08
#define FW_CFG_INITRD_SIZE 0x0B
#define FW_CFG_KERNEL_DATA 0x11
#define FW_CFG_INITRD_DATA 0x12
#define FW_CFG_CMDLINE_SIZE 0x14
#define FW_CFG_CMDLINE_DATA 0x15
#define FW_CFG_SETUP_SIZE 0x17
#define FW_CFG_SETUP_DATA 0x18

// The zero page (struct boot_params) and its setup header.
#define ZP_ACPI_RSDP 0x070
#define ZP_E820_ENTRIES 0x1E8
#define ZP_HEADER 0x1F1
#define ZP_HEADER_MAGIC 0x202  // "HdrS"
#define ZP_VERSION 0x206
#define ZP_TYPE_OF_LOADER 0x210
#define ZP_RAMDISK_IMAGE 0x218
#define ZP_RAMDISK_SIZE 0x21C
#define ZP_CMD_LINE_PTR 0x228
#define ZP_INITRD_ADDR_MAX 0x22C
#define ZP_KERNEL_ALIGNMENT 0x230
#define ZP_RELOCATABLE 0x234
#define ZP_XLOADFLAGS 0x236
#define ZP_CMDLINE_SIZE 0x238
#define ZP_PREF_ADDRESS 0x258
#define ZP_INIT_SIZE 0x260
#define ZP_E820_TABLE 0x2D0
#define E820_MAX_ENTRIES 128
#define HDRS_MAGIC 0x53726448U
#define XLF_KERNEL_64 0x1
#define LOADER_UNDEFINED 0xFF
#define ENTRY_64_OFFSET 0x200
// Enough of the setup data for the header: it ends before 0x300.
#define SETUP_HEADER_READ 0x300

#define E820_RAM 1
#define E820_RESERVED 2

struct __attribute__((packed)) E820Entry {
  UINT64 Address, Length;
  UINT32 Type;
};
static_assert(sizeof(E820Entry) == 20, "the e820 entry");

struct Region {
  const CHAR8 *Name;
  UINT64 Base, End;
  UINT32 Type;  // E820_RESERVED, or 0 for a hole in the map
};
// Everything the firmware owns across a sleep, which the OS must neither
// be given nor write: what the wake runs on and reads. The legacy video
// window (SMRAM behind it) is no memory at all.
static const Region FirmwareRegions[] = {
    {"low", 0x6000, 0xA000, E820_RESERVED},               // the real-mode stack, the waking vectors, the cycle record
    {"smm-relocation", 0x30000, 0x40000, E820_RESERVED},  // the reset SMBASE's entry and save state
    {"video", HARNESS_SMRAM, HARNESS_SMRAM + HARNESS_SMRAM_SIZE, 0},
    {"legacy-rom", 0xC0000, 0x100000, E820_RESERVED},
    {"page-tables", HARNESS_PAGE_TABLES, HARNESS_PAGE_TABLES + 0x6000, E820_RESERVED},
    {"harness", HARNESS_IMAGE, HARNESS_AP_STACKS + HARNESS_MAX_CPUS *HARNESS_AP_STACK_SIZE, E820_RESERVED},
    {"images", HARNESS_IMAGE_SLOTS, HARNESS_IMAGE_SLOTS + 2 * HARNESS_IMAGE_SLOT_SIZE, E820_RESERVED},
    {"pool", HARNESS_POOL, HARNESS_HOBS_END, E820_RESERVED},
    {"store", S3_STORE_ADDRESS, S3_STORE_ADDRESS + S3_STORE_SIZE, E820_RESERVED},
    {"guest-type", WORK_AREA_GUEST_TYPE_ADDRESS, WORK_AREA_GUEST_TYPE_ADDRESS + 0x1000, E820_RESERVED},
    {"s3", HARNESS_S3_AREA, HARNESS_SMM_STACK + HARNESS_SMM_STACK_SIZE, E820_RESERVED},
    {"boot", HARNESS_ZERO_PAGE, HARNESS_OS_AREA_END, E820_RESERVED},
    {"acpi", HARNESS_ACPI_TABLES, HARNESS_ACPI_TABLES_END, E820_RESERVED},
};
// The "s3" region also holds what a wake writes for the test driver: the
// boot script, the marks and the log.
static_assert(HARNESS_S3_AREA <= HARNESS_BOOT_SCRIPT && HARNESS_LOG_DATA + HARNESS_LOG_SIZE <= HARNESS_SCRIPT_STACK,
              "the harness's log lies in the reserved s3 region");

static E820Entry Map[E820_MAX_ENTRIES];
static UINT32 MapCount;

static void MapAdd(UINT64 Base, UINT64 End, UINT32 Type) {
  if (Base >= End) return;
  if (MapCount == E820_MAX_ENTRIES) Fail("e820: more than %d entries", E820_MAX_ENTRIES);
  Map[MapCount++] = {Base, End - Base, Type};
}

// Takes [Base, End) out of every entry and adds it with Type (none for 0).
static void MapReserve(UINT64 Base, UINT64 End, UINT32 Type) {
  UINT32 Count = MapCount;
  for (UINT32 i = 0; i < Count; ++i) {
    E820Entry &e = Map[i];
    UINT64 EntryEnd = e.Address + e.Length;
    if (e.Length == 0 || End <= e.Address || Base >= EntryEnd) continue;
    UINT32 EntryType = e.Type;
    UINT64 EntryBase = e.Address;
    e.Length = 0;  // replaced by the pieces outside [Base, End)
    MapAdd(EntryBase, Base < EntryBase ? EntryBase : Base, EntryType);
    MapAdd(End > EntryEnd ? EntryEnd : End, EntryEnd, EntryType);
  }
  if (Type != 0) MapAdd(Base, End, Type);
}

// The emulator's map (etc/e820), the firmware's regions reserved in it,
// sorted by address and without the emptied entries.
// A test may hand a map of its own in opt/quna/e820.
static void BuildMap(UINT64 *RamTopBelow4G) {
  UINT16 Selector = 0;
  const CHAR8 *Name = "opt/quna/e820";
  UINT32 Size = FwCfgFind(Name, &Selector);
  if (Size == 0) {
    Name = "etc/e820";
    Size = FwCfgFind(Name, &Selector);
  }
  // Half the zero page's table, so that the reserved regions have room.
  if (Size == 0 || Size % sizeof(E820Entry) != 0 || Size / sizeof(E820Entry) > E820_MAX_ENTRIES / 2)
    Fail("e820: fw_cfg %a holds %d bytes", Name, Size);
  MapCount = Size / sizeof(E820Entry);
  FwCfgRead(Selector, Map, Size);
  for (const Region &r : FirmwareRegions) MapReserve(r.Base, r.End, r.Type);
  Say("e820: from=%a entries=%d built=%d", Name, Size / static_cast<UINT32>(sizeof(E820Entry)), MapCount);
  UINT32 Kept = 0;
  for (UINT32 i = 0; i < MapCount; ++i)
    if (Map[i].Length != 0) Map[Kept++] = Map[i];
  MapCount = Kept;
  for (UINT32 i = 1; i < MapCount; ++i)
    for (UINT32 j = i; j > 0 && Map[j - 1].Address > Map[j].Address; --j) {
      E820Entry t = Map[j];
      Map[j] = Map[j - 1];
      Map[j - 1] = t;
    }
  *RamTopBelow4G = 0;
  for (UINT32 i = 0; i < MapCount; ++i) {
    const E820Entry &e = Map[i];
    Say("e820: base=0x%lx end=0x%lx type=%d", e.Address, e.Address + e.Length, e.Type);
    if (e.Type == E820_RAM && e.Address + e.Length <= 0x100000000ULL && e.Address + e.Length > *RamTopBelow4G)
      *RamTopBelow4G = e.Address + e.Length;
  }
  for (const Region &r : FirmwareRegions)
    Say("reserve: name=%a base=0x%lx end=0x%lx type=%d", r.Name, r.Base, r.End, r.Type);
}

static UINT8 *ZeroPage(VOID) { return static_cast<UINT8 *>(At(HARNESS_ZERO_PAGE)); }
template <typename T>
static T Field(UINT32 Offset) {
  return Get<T>(HARNESS_ZERO_PAGE + Offset);
}
template <typename T>
static void SetField(UINT32 Offset, T Value) {
  Put<T>(HARNESS_ZERO_PAGE + Offset, Value);
}

void BootLinux(UINT64 Rsdp) {
  UINT32 SetupSize = FwCfgRead32(FW_CFG_SETUP_SIZE), KernelSize = FwCfgRead32(FW_CFG_KERNEL_SIZE);
  UINT32 InitrdSize = FwCfgRead32(FW_CFG_INITRD_SIZE), CmdlineSize = FwCfgRead32(FW_CFG_CMDLINE_SIZE);
  Say("linux: setup-size=%d kernel-size=%d initrd-size=%d cmdline-size=%d dma=%d", SetupSize, KernelSize, InitrdSize,
      CmdlineSize, FwCfgHasDma());
  if (SetupSize < SETUP_HEADER_READ) Fail("linux: the emulator holds no kernel (-kernel)");

  // The header as the kernel's file has it, in an empty zero page.
  static UINT8 Setup[SETUP_HEADER_READ];
  FwCfgRead(FW_CFG_SETUP_DATA, Setup, sizeof(Setup));
  ClearBytes(ZeroPage(), 0x1000);
  UINT32 HeaderEnd = 0x202 + Setup[0x201];
  if (Get<UINT32>(reinterpret_cast<UINT64>(Setup) + ZP_HEADER_MAGIC) != HDRS_MAGIC || HeaderEnd > sizeof(Setup))
    Fail("linux: the kernel has no setup header");
  CopyBytes(ZeroPage() + ZP_HEADER, Setup + ZP_HEADER, HeaderEnd - ZP_HEADER);
  UINT16 Version = Field<UINT16>(ZP_VERSION);
  UINT64 Load = Field<UINT64>(ZP_PREF_ADDRESS);
  UINT32 InitSize = Field<UINT32>(ZP_INIT_SIZE), Alignment = Field<UINT32>(ZP_KERNEL_ALIGNMENT);
  Say("linux: protocol=%d.%d xloadflags=0x%x relocatable=%d pref-address=0x%lx init-size=0x%x alignment=0x%x",
      Version >> 8, Version & 0xFF, Field<UINT16>(ZP_XLOADFLAGS), ZeroPage()[ZP_RELOCATABLE], Load, InitSize,
      Alignment);
  // 2.12 brought the 64-bit entry's flag.
  if (Version < 0x20C || (Field<UINT16>(ZP_XLOADFLAGS) & XLF_KERNEL_64) == 0)
    Fail("linux: the kernel has no 64-bit entry (protocol 0x%x)", Version);

  UINT64 RamTop = 0;
  BuildMap(&RamTop);
  SetField<UINT8>(ZP_E820_ENTRIES, static_cast<UINT8>(MapCount));
  CopyBytes(ZeroPage() + ZP_E820_TABLE, Map, MapCount * sizeof(E820Entry));

  UINT32 CmdlineMax = Field<UINT32>(ZP_CMDLINE_SIZE) + 1;
  if (CmdlineMax > HARNESS_COMMAND_LINE_SIZE) CmdlineMax = HARNESS_COMMAND_LINE_SIZE;
  if (CmdlineSize > CmdlineMax) Fail("linux: a command line of %d bytes, the kernel takes %d", CmdlineSize, CmdlineMax);
  ClearBytes(At(HARNESS_COMMAND_LINE), HARNESS_COMMAND_LINE_SIZE);
  FwCfgRead(FW_CFG_CMDLINE_DATA, At(HARNESS_COMMAND_LINE), CmdlineSize);

  // The kernel where it prefers, above every region of the firmware's; the
  // initrd at the top of the low RAM, below the kernel's limit for it.
  UINT64 KernelEnd = Load + (InitSize > KernelSize ? InitSize : KernelSize);
  UINT64 InitrdTop = RamTop;
  if (InitrdTop > static_cast<UINT64>(Field<UINT32>(ZP_INITRD_ADDR_MAX)) + 1)
    InitrdTop = static_cast<UINT64>(Field<UINT32>(ZP_INITRD_ADDR_MAX)) + 1;
  UINT64 Initrd = InitrdSize > InitrdTop ? 0 : (InitrdTop - InitrdSize) & ~0xFFFULL;
  if (Load < HARNESS_ACPI_TABLES_END)
    Fail("linux: the kernel asks for 0x%lx, below the end of the firmware's regions 0x%x", Load,
         HARNESS_ACPI_TABLES_END);
  if (KernelEnd > Initrd)
    Fail("linux: kernel 0x%lx-0x%lx and initrd 0x%lx (%d bytes) do not fit below 0x%lx", Load, KernelEnd, Initrd,
         InitrdSize, InitrdTop);
  FwCfgRead(FW_CFG_KERNEL_DATA, At(Load), KernelSize);
  if (InitrdSize != 0) FwCfgRead(FW_CFG_INITRD_DATA, At(Initrd), InitrdSize);

  SetField<UINT8>(ZP_TYPE_OF_LOADER, LOADER_UNDEFINED);
  SetField<UINT32>(ZP_CMD_LINE_PTR, HARNESS_COMMAND_LINE);
  SetField<UINT32>(ZP_RAMDISK_IMAGE, static_cast<UINT32>(InitrdSize != 0 ? Initrd : 0));
  SetField<UINT32>(ZP_RAMDISK_SIZE, InitrdSize);
  SetField<UINT64>(ZP_ACPI_RSDP, Rsdp);
  Say("linux: enter=0x%lx zero-page=0x%lx kernel=0x%lx-0x%lx initrd=0x%lx+0x%x cmdline=%a e820-entries=%d",
      Load + ENTRY_64_OFFSET, HARNESS_ZERO_PAGE, Load, KernelEnd, Initrd, InitrdSize,
      static_cast<const CHAR8 *>(At(HARNESS_COMMAND_LINE)), MapCount);
  HarnessEnterLinux(Load + ENTRY_64_OFFSET, HARNESS_ZERO_PAGE);
}
