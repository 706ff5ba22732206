// A minimal PEI services table: the six services the PEI modules use, over a
// PPI list, a HOB list and a bump pool of the harness's own. Every other
// member reports an unexpected call and stops.
#include "harness/harness.h"
#include "support/strings/strings.h"
#include "support/uefi/guid_names.h"
#include "support/uefi/s3.h"

// Modules reach the table through a pointer to its pointer, and calls on it end up in file-level
// statics shared by the services and the Services* helpers. ServicesInit must run first, since it
// resets those statics, fills the table and lays out an empty or one-entry HOB list. After that,
// installs append to the PPI array, CreateHob grows the HOB list in place, and pool requests move
// one pointer upward. The current caller name tags log lines and installed PPIs, so it has to be
// set before control passes to a module.
#define PEI_SERVICES_SIGNATURE 0x5652455320494550ULL  // "PEI SERV"
#define MAX_PPIS 32

struct InstalledPpi {
  // Points at the installer's own descriptor, not a copy, so that memory must stay valid as long
  // as lookups can reach it.
  EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  const CHAR8 *By;
};
static InstalledPpi Ppis[MAX_PPIS];
static UINTN PpiCount;
// Kept as a bare pointer and copied into each installed entry, so the string must outlive both.
static const CHAR8 *Caller = "harness";
static UINT64 PoolNext, PoolEnd;
static EFI_HOB_HANDOFF_INFO_TABLE *Phit;
static EFI_PEI_SERVICES Table;
static const EFI_PEI_SERVICES *TablePointer;

// The members after the header, in table order.
static const CHAR8 *const MemberNames[] = {"InstallPpi",
                                           "ReInstallPpi",
                                           "LocatePpi",
                                           "NotifyPpi",
                                           "GetBootMode",
                                           "SetBootMode",
                                           "GetHobList",
                                           "CreateHob",
                                           "FfsFindNextVolume",
                                           "FfsFindNextFile",
                                           "FfsFindSectionData",
                                           "InstallPeiMemory",
                                           "AllocatePages",
                                           "AllocatePool",
                                           "CopyMem",
                                           "SetMem",
                                           "ReportStatusCode",
                                           "ResetSystem",
                                           "CpuIo",
                                           "PciCfg",
                                           "FfsFindFileByName",
                                           "FfsGetFileInfo",
                                           "FfsGetVolumeInfo",
                                           "RegisterForShadow",
                                           "FindSectionData3",
                                           "FfsGetFileInfo2",
                                           "ResetSystem2",
                                           "FreePages"};
#define MEMBER_COUNT (sizeof(MemberNames) / sizeof(MemberNames[0]))
// Names are found by slot number, so a missing or extra one would shift the reports; 28 members of
// 8 bytes follow the header.
static_assert(sizeof(EFI_PEI_SERVICES) == sizeof(EFI_TABLE_HEADER) + MEMBER_COUNT * 8, "one name per member");
#define MEMBER_CPU_IO 18
#define MEMBER_PCI_CFG 19

template <UINTN N>
static EFI_STATUS EFIAPI Unexpected(VOID) {
  Fail("pei-services: unexpected call of %a by %a", MemberNames[N], Caller);
}
template <UINTN... N>
struct UnexpectedTable {
  static constexpr EFI_STATUS(EFIAPI *Entries[])(VOID) = {&Unexpected<N>...};
};
static constexpr auto &UnexpectedEntries = UnexpectedTable<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                           18, 19, 20, 21, 22, 23, 24, 25, 26, 27>::Entries;
static_assert(sizeof(UnexpectedEntries) / sizeof(UnexpectedEntries[0]) == MEMBER_COUNT, "one stub per member");
// The two PPI members point at tables whose every member is unexpected.
static UINT64 CpuIoPpi[16], PciCfgPpi[16];

static EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *List) {
  for (EFI_PEI_PPI_DESCRIPTOR *d = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(List);; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0)
      Fail("ppi: %a installs a descriptor without the PPI flag", Caller);
    if (PpiCount == MAX_PPIS) return EFI_OUT_OF_RESOURCES;
    Ppis[PpiCount++] = {d, Caller};
    Say("ppi: install name=%a by=%a flags=0x%lx interface=0x%lx", GuidText(*d->Guid).Text, Caller, d->Flags,
        reinterpret_cast<UINT64>(d->Ppi));
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) return EFI_SUCCESS;
  }
}

static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **, const EFI_GUID *Guid, UINTN Instance,
                                   EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  for (UINTN i = 0; i < PpiCount; ++i) {
    if (!GuidEqual(*Ppis[i].Descriptor->Guid, *Guid)) continue;
    // Counts down over matches in install order: with two PPIs of one GUID, instance 0 gives the
    // first and instance 1 skips it and gives the second.
    if (Instance-- != 0) continue;
    if (Descriptor != nullptr) *Descriptor = Ppis[i].Descriptor;
    if (Ppi != nullptr) *Ppi = Ppis[i].Descriptor->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **, VOID **HobList) {
  *HobList = Phit;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  // Rounds up to 8 so the next header stays aligned, for example 26 becomes 32. A length above
  // 0xFFF8 wraps to 0 here and is turned down by the header-size test below.
  Length = static_cast<UINT16>((Length + 7) & ~7);
  UINT64 At = Phit->EfiEndOfHobList;
  // The extra header leaves room for the end marker that must follow the new HOB.
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || At + Length + sizeof(EFI_HOB_GENERIC_HEADER) > HARNESS_HOBS_END)
    return EFI_OUT_OF_RESOURCES;
  // The new HOB overwrites the old end marker, as EfiEndOfHobList holds the marker's own address.
  auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At);
  ClearBytes(Header, Length);
  *Header = {Type, Length, 0};
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At + Length);
  *End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  Phit->EfiEndOfHobList = At + Length;
  *Hob = Header;
  Say("hob: create type=%d length=%d by=%a", Type, Length, Caller);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  UINT64 At = (PoolNext + 15) & ~15ULL;
  // The first test keeps the subtraction from wrapping when alignment has carried the address past
  // the end. A refusal leaves PoolNext unchanged, so a smaller request can still succeed.
  if (At > PoolEnd || Size > PoolEnd - At) {
    Say("pool: size=%d refused by=%a", Size, Caller);
    return EFI_OUT_OF_RESOURCES;
  }
  PoolNext = At + Size;
  *Buffer = reinterpret_cast<VOID *>(At);
  Say("pool: size=%d at=0x%lx by=%a", Size, At, Caller);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ReportStatusCode(const EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type,
                                          EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                                          const EFI_STATUS_CODE_DATA *Data) {
  Say("status: type=0x%08x value=0x%08x instance=%d caller=%a data=0x%lx by=%a", Type, Value, Instance,
      CallerId != nullptr ? GuidText(*CallerId).Text : "none", reinterpret_cast<UINT64>(Data), Caller);
  return EFI_SUCCESS;
}

void ServicesInit(const PlatformHobs &Hobs) {
  PpiCount = 0;
  PoolNext = HARNESS_POOL;
  PoolEnd = HARNESS_POOL_END;
  Caller = "harness";

  UINT64 *Members = reinterpret_cast<UINT64 *>(reinterpret_cast<UINT8 *>(&Table) + sizeof(EFI_TABLE_HEADER));
  for (UINTN i = 0; i < MEMBER_COUNT; ++i) Members[i] = reinterpret_cast<UINT64>(UnexpectedEntries[i]);
  for (UINT64 &m : CpuIoPpi) m = reinterpret_cast<UINT64>(UnexpectedEntries[MEMBER_CPU_IO]);
  for (UINT64 &m : PciCfgPpi) m = reinterpret_cast<UINT64>(UnexpectedEntries[MEMBER_PCI_CFG]);
  Members[MEMBER_CPU_IO] = reinterpret_cast<UINT64>(CpuIoPpi);
  Members[MEMBER_PCI_CFG] = reinterpret_cast<UINT64>(PciCfgPpi);
  Table.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  Table.Hdr.HeaderSize = sizeof(Table);
  Table.InstallPpi = InstallPpi;
  Table.LocatePpi = LocatePpi;
  Table.GetHobList = GetHobList;
  Table.CreateHob = CreateHob;
  Table.AllocatePool = AllocatePool;
  Table.ReportStatusCode = ReportStatusCode;
  TablePointer = &Table;

  // The HOB list: the hand-off table, the SMRAM HOB when the platform has
  // SMM, the end.
  // Every HOB made later clears its own bytes (CreateHob): the first page
  // holds those made here.
  ClearBytes(reinterpret_cast<VOID *>(HARNESS_HOBS), 0x1000);
  Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(HARNESS_HOBS);
  Phit->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(*Phit), 0};
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit->EfiMemoryBottom = HARNESS_POOL;
  Phit->EfiMemoryTop = HARNESS_HOBS_END;
  UINT64 End = HARNESS_HOBS + sizeof(*Phit);
  if (Hobs.SmramHob) {
    auto *Guid = reinterpret_cast<EFI_HOB_GUID_TYPE *>(End);
    const UINT16 Length = sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_SMRAM_DESCRIPTOR);
    Guid->Header = {EFI_HOB_TYPE_GUID_EXTENSION, Length, 0};
    Guid->Name = S3SmramHobGuid;
    EFI_SMRAM_DESCRIPTOR Smram = {0xA0000, Hobs.SmmResumeRecord, 0x20000, 0};
    CopyBytes(reinterpret_cast<VOID *>(End + sizeof(EFI_HOB_GUID_TYPE)), &Smram, sizeof(Smram));
    End += Length;
  }
  *reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(End) = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  Phit->EfiEndOfHobList = End;
}

const EFI_PEI_SERVICES **ServicesPointer(VOID) { return &TablePointer; }

void ServicesInstall(EFI_PEI_PPI_DESCRIPTOR *Descriptor) {
  if (InstallPpi(ServicesPointer(), Descriptor) != EFI_SUCCESS) Fail("ppi: the list is full");
}

// Looks only at the first instance, and gives null when the GUID is not installed.
VOID *ServicesLocate(const EFI_GUID &Guid) {
  VOID *Ppi = nullptr;
  return LocatePpi(ServicesPointer(), &Guid, 0, nullptr, &Ppi) == EFI_SUCCESS ? Ppi : nullptr;
}

// Aligns as AllocatePool does, so exactly Bytes remain: with PoolNext at 0x1008 and 32 bytes, the
// end is 0x1030 and one 32-byte request at 0x1010 fits.
void ServicesLimitPool(UINTN Bytes) { PoolEnd = ((PoolNext + 15) & ~15ULL) + Bytes; }

void ServicesCaller(const CHAR8 *Name) { Caller = Name; }

UINTN ServicesInstalledBy(const CHAR8 *Name) {
  UINTN Count = 0;
  for (UINTN i = 0; i < PpiCount; ++i)
    if (Ppis[i].By == Name) ++Count;
  return Count;
}
