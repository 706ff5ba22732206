// The stand-in protocols of the check application. Members that no driver
// of this system calls are left null: a call through one stops the run with
// the firmware's exception report, which is what such a call deserves.
#include "harness/uboot/stand_ins.h"

#include "support/dxe_services/dxe_services.h"
#include "support/hii_forms/hii_walk.h"
#include "support/strings/strings.h"
#include "support/uefi/driver_health.h"
#include "support/uefi/platform_config_db.h"

namespace {

// ---- The network controller ----

struct __attribute__((packed)) NetworkControllerPath {
  // The four nodes lie packed end to end because a device path is walked by adding each node's own
  // length to its address; a gap between two members would make the walk land in padding.
  // NetworkControllerInstall fills them in before the path goes on a handle.
  ACPI_HID_DEVICE_PATH Root;
  PCI_DEVICE_PATH Pci;
  MAC_ADDR_DEVICE_PATH Mac;
  EFI_DEVICE_PATH_PROTOCOL End;
};

// These objects are handed to the firmware by address, so they have static storage and must stay
// unchanged from NetworkControllerInstall until NetworkControllerRemove.
NetworkControllerPath ControllerPath;
EFI_SIMPLE_NETWORK_MODE NetworkMode;
EFI_SIMPLE_NETWORK_PROTOCOL SimpleNetwork;

EFI_STATUS EFIAPI VlanSet(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority) { return EFI_UNSUPPORTED; }

// No VLAN is configured: an empty list and no buffer.
EFI_STATUS EFIAPI VlanFind(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId, UINT16 *NumberOfVlan,
                           EFI_VLAN_FIND_DATA **Entries) {
  if (NumberOfVlan == nullptr || Entries == nullptr) return EFI_INVALID_PARAMETER;
  *NumberOfVlan = 0;
  *Entries = nullptr;
  // A null VlanId asks for every VLAN, and an empty list answers that with success. Asking for one
  // particular id fails, since no id is configured.
  return VlanId == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI VlanRemove(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId) { return EFI_NOT_FOUND; }

EFI_VLAN_CONFIG_PROTOCOL VlanConfig = {VlanSet, VlanFind, VlanRemove};

EFI_STATUS EFIAPI ManagedNetworkCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ManagedNetworkDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
  return EFI_UNSUPPORTED;
}
EFI_SERVICE_BINDING_PROTOCOL ManagedNetworkBinding = {ManagedNetworkCreateChild, ManagedNetworkDestroyChild};

// Fills the header that every device path node starts with. The length is a little-endian 16-bit
// value stored as two bytes; the high byte is set to 0, so this works only for nodes shorter than
// 256 bytes. A 12-byte ACPI node gets 12, 0.
template <typename Node>
void NodeHeader(Node &N, UINT8 Type, UINT8 SubType) {
  N.Header.Type = Type;
  N.Header.SubType = SubType;
  N.Header.Length[0] = sizeof(Node);
  N.Header.Length[1] = 0;
}

// ---- Graphics output ----

constexpr UINT32 GraphicsModes[][2] = {{640, 480}, {800, 600}, {1024, 768}, {800, 600}};
// Four rows give modes 0 to 3. Mode 3 repeats the 800 by 600 of mode 1, so a caller that collects
// resolutions meets a duplicate.
constexpr UINT32 GraphicsModeCount = sizeof(GraphicsModes) / sizeof(GraphicsModes[0]);
UINTN QueryModeCalls;
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION CurrentModeInfo;
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE GraphicsMode;

EFI_STATUS EFIAPI GraphicsQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  // Counted before the arguments are checked, so refused calls are part of GraphicsQueryModeCalls
  // too.
  ++QueryModeCalls;
  if (SizeOfInfo == nullptr || Info == nullptr || ModeNumber >= GraphicsModeCount) return EFI_INVALID_PARAMETER;
  // Each successful call allocates a new block from the pool, and it belongs to the caller, who
  // has to free it. The table itself is never handed out.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Mode =
      static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(PoolAllocZero(sizeof(*Mode)));
  if (Mode == nullptr) return EFI_OUT_OF_RESOURCES;
  Mode->HorizontalResolution = GraphicsModes[ModeNumber][0];
  Mode->VerticalResolution = GraphicsModes[ModeNumber][1];
  // PixelBltOnly says that there is no linear frame buffer, which agrees with the zero frame
  // buffer base and size that GraphicsOutputInstall puts into GraphicsMode.
  Mode->PixelFormat = PixelBltOnly;
  *SizeOfInfo = sizeof(*Mode);
  *Info = Mode;
  return EFI_SUCCESS;
}

// SetMode and Blt are the two null members; only querying modes and reading the current one
// through GraphicsMode work.
EFI_GRAPHICS_OUTPUT_PROTOCOL GraphicsOutput = {GraphicsQueryMode, nullptr, nullptr, &GraphicsMode};

// ---- A driver that reports its health ----

constexpr EFI_GUID HealthDriverPathGuid = {
    0x6B0F4A52, 0x3C1D, 0x4E8A, {0x9F, 0x27, 0x51, 0xC4, 0x0D, 0x8E, 0x73, 0xB6}};
// With constinit the build fails if this path would need code to run at start-up, so it is
// complete before anything can install it.
constinit VENDOR_HARDWARE_PATH HealthDriverPath = VendorHardwarePath(HealthDriverPathGuid);
// The one controller this driver claims to manage, set by HealthDriverInstall. It is only compared
// with the handles that callers pass and never used to reach a protocol.
EFI_HANDLE HealthController;
UINTN HealthDriverCalls, HealthControllerCalls;

EFI_STATUS EFIAPI HealthGetStatus(EFI_DRIVER_HEALTH_PROTOCOL *, EFI_HANDLE Controller, EFI_HANDLE Child,
                                  EFI_DRIVER_HEALTH_STATUS *Status, EFI_DRIVER_HEALTH_HII_MESSAGE **Messages,
                                  EFI_HII_HANDLE *FormHiiHandle) {
  // A null Controller asks about the driver as a whole, any other about one controller. Both
  // counters move before the checks below, so a call that is then refused for a null Status still
  // counts. Queries about a child or a foreign controller leave the controller count alone.
  if (Controller == nullptr) ++HealthDriverCalls;
  if (Controller != nullptr && Controller == HealthController && Child == nullptr) ++HealthControllerCalls;
  if (Status == nullptr) return EFI_INVALID_PARAMETER;
  // Two questions get an answer: the driver itself (both handles null) and HealthController
  // without a child. Both are told that a repair is required; everything else is unsupported, as
  // for a controller the driver does not manage.
  if (Child != nullptr || (Controller != nullptr && Controller != HealthController)) return EFI_UNSUPPORTED;
  *Status = EfiDriverHealthStatusRepairRequired;
  // The message list and the form handle are optional outputs. They are set to null when asked
  // for, so the caller does not read a stale pointer as a message or a form.
  if (Messages != nullptr) *Messages = nullptr;
  if (FormHiiHandle != nullptr) *FormHiiHandle = nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HealthRepair(EFI_DRIVER_HEALTH_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, EFI_DRIVER_HEALTH_REPAIR_NOTIFY) {
  return EFI_UNSUPPORTED;
}
EFI_DRIVER_HEALTH_PROTOCOL HealthDriver = {HealthGetStatus, HealthRepair};

// Its name, in the one language it knows; it has no names for controllers.
EFI_STATUS EFIAPI HealthDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  // The bound of 6 takes in the terminating null after the five characters, so a longer tag that
  // merely starts with en-US is refused.
  if (NarrowCompareBounded(Language, "en-US", 6) != 0) return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16 *>(u"Stand-in Health Driver");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HealthControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, const CHAR8 *,
                                       CHAR16 **) {
  return EFI_UNSUPPORTED;
}
EFI_COMPONENT_NAME2_PROTOCOL HealthDriverNames = {HealthDriverName, HealthControllerName, "en-US"};

// ---- Platform configuration database ----

ConfigDbWrite DbWrites[CONFIG_DB_WRITES_MAX];
// Counts every write, including those beyond the array. ConfigDbWrites limits it to the entries
// that really exist.
UINTN DbWriteCount;

void DbRecord(UINTN Token, UINT32 Value, UINT8 Width) {
  // Once the array is full, later writes are counted but not stored: the first
  // CONFIG_DB_WRITES_MAX survive, in the order they were made.
  if (DbWriteCount < CONFIG_DB_WRITES_MAX) DbWrites[DbWriteCount] = {Token, Value, Width};
  ++DbWriteCount;
}
// The setters report success whatever the token or value, so a driver carries on and its writes
// can be read afterwards. The width in bits is recorded as well, because both setters widen the
// value to 32 bits and it could not be told from the value alone.
EFI_STATUS EFIAPI DbSet8(UINTN Token, UINT8 Value) {
  DbRecord(Token, Value, 8);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DbSet32(UINTN Token, UINT32 Value) {
  DbRecord(Token, Value, 32);
  return EFI_SUCCESS;
}
PLATFORM_CONFIG_DB_PROTOCOL ConfigDb;

// ---- HII config routing ----

EFI_STATUS EFIAPI RoutingExtract(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, EFI_STRING *Progress,
                                 EFI_STRING *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RoutingExport(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RoutingRoute(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, EFI_STRING *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RoutingBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, const UINT8 *, UINTN,
                                       EFI_STRING *, EFI_STRING *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RoutingConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, UINT8 *, UINTN *,
                                       EFI_STRING *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RoutingGetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, const EFI_GUID *,
                                      const CHAR16 *, const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *, EFI_STRING *) {
  return EFI_UNSUPPORTED;
}
EFI_HII_CONFIG_ROUTING_PROTOCOL ConfigRouting = {RoutingExtract,       RoutingExport,        RoutingRoute,
                                                 RoutingBlockToConfig, RoutingConfigToBlock, RoutingGetAltConfig};

// ---- HII: the firmware's database and strings, with forms kept aside ----

EFI_HII_DATABASE_PROTOCOL *FirmwareHii;
// The handle and the original instance are kept as a pair, because both are needed to put the
// firmware's protocol back. Replace sets them, and the filter functions depend on the instance for
// whatever they pass on.
EFI_HANDLE FirmwareHiiHandle;
EFI_HII_STRING_PROTOCOL *FirmwareStrings;
EFI_HANDLE FirmwareStringsHandle;
UINTN FormPackagesHeldBack;
EFI_STATUS LastRegistration;
// Belongs to the last registration that succeeded; a later failure changes LastRegistration but
// leaves this as it was.
EFI_HII_HANDLE LastHandle;
UINTN StringsMade;
CHAR16 StringsKept[HII_STRINGS_KEPT][HII_STRING_KEPT_SIZE];

// The whole package list of each registered handle, forms included: what
// ExportPackageLists answers and UpdatePackageList changes.
struct KeptList {
  // A null Handle marks a free slot. List is a pool block owned by the slot: FilterRemove frees
  // it, and FilterUpdate frees it when it puts a merged list in its place.
  EFI_HII_HANDLE Handle;
  UINT8 *List;
};
KeptList KeptLists[8];

UINT32 ListLength(const UINT8 *List) {
  UINT32 Length;
  CopyBytes(&Length, List + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), sizeof(Length));
  return Length;
}

// Visits every package of List up to its end package or its end, whichever
// comes first; false when the list is malformed.
template <typename Visit>
bool ForEachPackage(const UINT8 *List, Visit Each) {
  HiiWalk Walk = HiiPackageWalk(List, ListLength(List));
  const UINT8 *Package;
  UINTN Length;
  UINT8 Type;
  while (HiiNextPackage(&Walk, &Package, &Length, &Type) && Type != EFI_HII_PACKAGE_END) {
    EFI_HII_PACKAGE_HEADER Header;
    CopyBytes(&Header, Package, sizeof(Header));
    Each(Header, Package);
  }
  return !Walk.Malformed;
}

// A new list with the header of Base: the packages of Base whose type
// Replace (may be null) has none of, then those of Replace, then an end
// package. Null when a list is malformed or there is no memory.
UINT8 *MergedList(const UINT8 *Base, const UINT8 *Replace) {
  UINT32 Room = ListLength(Base) + (Replace != nullptr ? ListLength(Replace) : 0) + sizeof(EFI_HII_PACKAGE_HEADER);
  UINT8 *Out = static_cast<UINT8 *>(PoolAlloc(Room));
  if (Out == nullptr) return nullptr;
  CopyBytes(Out, Base, sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  UINT32 Used = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  bool Replaced[256] = {};
  bool Whole = Replace == nullptr || ForEachPackage(Replace, [&](const EFI_HII_PACKAGE_HEADER &H, const UINT8 *) {
                 Replaced[H.Type] = true;
               });
  auto Append = [&](const EFI_HII_PACKAGE_HEADER &H, const UINT8 *Package) {
    CopyBytes(Out + Used, Package, H.Length);
    Used += H.Length;
  };
  Whole = Whole && ForEachPackage(Base, [&](const EFI_HII_PACKAGE_HEADER &H, const UINT8 *Package) {
            if (!Replaced[H.Type]) Append(H, Package);
          });
  if (Replace != nullptr) Whole = Whole && ForEachPackage(Replace, Append);
  if (!Whole) {
    PoolFree(Out);
    return nullptr;
  }
  const EFI_HII_PACKAGE_HEADER End = {sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END};
  CopyBytes(Out + Used, &End, sizeof(End));
  Used += sizeof(End);
  CopyBytes(Out + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &Used, sizeof(Used));
  return Out;
}

// A string package with each skip block written out as empty strings, which
// keeps every string id: this firmware reads only UCS-2 string blocks and the
// end block. Writes to Out when it is not null; returns the new package's
// length, or 0 when the package holds a block of another kind or is
// malformed (it is then handed on as it is).
UINT32 SkipsWrittenOut(const UINT8 *Package, UINT32 Length, UINT8 *Out) {
  UINT32 Start;
  CopyBytes(&Start, Package + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), sizeof(Start));
  if (Length < sizeof(EFI_HII_STRING_PACKAGE_HDR) || Start < sizeof(EFI_HII_STRING_PACKAGE_HDR) || Start > Length)
    return 0;
  if (Out != nullptr) CopyBytes(Out, Package, Start);
  // In walks the original blocks and Used the written ones. They drift apart at each skip block,
  // and Used advances in the same way with or without Out, so a first call with null gives the
  // size the second call fills.
  UINT32 In = Start, Used = Start;
  while (In < Length) {
    UINT8 Block = Package[In];
    UINT32 Skipped = 0, Size = 0;
    if (Block == EFI_HII_SIBT_END) {
      Size = 1;
    } else if (Block == EFI_HII_SIBT_STRING_UCS2) {
      // One byte for the block type, then UCS-2 characters up to and including a null one. For
      // "Hi" Size grows from 1 to 5 over the two characters, and the terminator makes it 7.
      Size = 1;
      while (In + Size + 1 < Length && (Package[In + Size] != 0 || Package[In + Size + 1] != 0)) Size += 2;
      // The terminator would lie beyond the package, so the string is cut off and the package
      // counts as malformed.
      if (In + Size + 1 >= Length) return 0;
      Size += 2;
    } else if (Block == EFI_HII_SIBT_SKIP1 && Length - In >= 2) {
      Skipped = Package[In + 1];
    } else if (Block == EFI_HII_SIBT_SKIP2 && Length - In >= 3) {
      // The count is a little-endian 16-bit value: the bytes 0x2C, 0x01 mean 300 skipped ids,
      // which become 300 empty strings of 3 bytes, 900 bytes in all.
      Skipped = Package[In + 1] | (Package[In + 2] << 8);
    } else {
      return 0;
    }
    if (Size != 0) {
      if (Out != nullptr) CopyBytes(Out + Used, Package + In, Size);
      Used += Size;
      In += Size;
      if (Block == EFI_HII_SIBT_END) break;
      continue;
    }
    // An empty string block is the type byte and a null character of two bytes. A skip of 2 thus
    // turns 2 bytes into 6, and the string after it keeps its id because ids are given by counting
    // blocks.
    for (UINT32 i = 0; i < Skipped; ++i, Used += 3)
      if (Out != nullptr) Out[Used] = EFI_HII_SIBT_STRING_UCS2, Out[Used + 1] = 0, Out[Used + 2] = 0;
    In += Block == EFI_HII_SIBT_SKIP1 ? 2 : 3;
  }
  if (Out != nullptr) {
    // The package header copied at the start holds the old length, so it is written again with the
    // expanded one.
    const EFI_HII_PACKAGE_HEADER Header = {Used, EFI_HII_PACKAGE_STRINGS};
    CopyBytes(Out, &Header, sizeof(Header));
  }
  return Used;
}

// What this firmware is given of a package list: no form packages, and
// string packages with their skips written out. Null when the list is
// malformed or there is no memory.
UINT8 *ForFirmware(const UINT8 *List) {
  UINT32 Room = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  // The bytes one package takes in the output: none for forms, the expanded size for a string
  // package that can be rewritten, the original size otherwise. Reserving the room and advancing
  // Used both go through it, so the two passes agree.
  auto Size = [](const EFI_HII_PACKAGE_HEADER &H, const UINT8 *Package) -> UINT32 {
    if (H.Type == EFI_HII_PACKAGE_FORMS) return 0;
    UINT32 Expanded = H.Type == EFI_HII_PACKAGE_STRINGS ? SkipsWrittenOut(Package, H.Length, nullptr) : 0;
    return Expanded != 0 ? Expanded : H.Length;
  };
  if (!ForEachPackage(List, [&](const EFI_HII_PACKAGE_HEADER &H, const UINT8 *Package) { Room += Size(H, Package); }))
    return nullptr;
  UINT8 *Out = static_cast<UINT8 *>(PoolAlloc(Room));
  if (Out == nullptr) return nullptr;
  CopyBytes(Out, List, sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  UINT32 Used = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  ForEachPackage(List, [&](const EFI_HII_PACKAGE_HEADER &H, const UINT8 *Package) {
    if (H.Type == EFI_HII_PACKAGE_FORMS) {
      // Counted in the copying pass only, so a package counts once per registration, even if the
      // firmware then refuses the rest of the list.
      ++FormPackagesHeldBack;
      return;
    }
    // A result of 0 means that the string package cannot be rewritten; it is then copied
    // unchanged, just like the packages of other types.
    if (H.Type != EFI_HII_PACKAGE_STRINGS || SkipsWrittenOut(Package, H.Length, Out + Used) == 0)
      CopyBytes(Out + Used, Package, H.Length);
    Used += Size(H, Package);
  });
  const EFI_HII_PACKAGE_HEADER End = {sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END};
  CopyBytes(Out + Used, &End, sizeof(End));
  Used += sizeof(End);
  CopyBytes(Out + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &Used, sizeof(Used));
  return Out;
}

KeptList *Kept(EFI_HII_HANDLE Handle) {
  for (KeptList &K : KeptLists)
    if (Handle != nullptr && K.Handle == Handle) return &K;
  return nullptr;
}

EFI_STATUS EFIAPI FilterNew(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *List,
                            EFI_HANDLE Driver, EFI_HII_HANDLE *Handle) {
  if (List == nullptr || Handle == nullptr) return FirmwareHii->NewPackageList(FirmwareHii, List, Driver, Handle);
  KeptList *Slot = nullptr;
  for (KeptList &K : KeptLists)
    if (Slot == nullptr && K.Handle == nullptr) Slot = &K;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(List);
  UINT8 *Whole = MergedList(Bytes, nullptr);
  UINT8 *WithoutForms = ForFirmware(Bytes);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Slot != nullptr && Whole != nullptr && WithoutForms != nullptr)
    Status = FirmwareHii->NewPackageList(FirmwareHii, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(WithoutForms),
                                         Driver, Handle);
  if (WithoutForms != nullptr) PoolFree(WithoutForms);
  LastRegistration = Status;
  if (EFI_ERROR(Status)) {
    if (Whole != nullptr) PoolFree(Whole);
    return Status;
  }
  *Slot = {*Handle, Whole};
  LastHandle = *Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FilterRemove(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  EFI_STATUS Status = FirmwareHii->RemovePackageList(FirmwareHii, Handle);
  KeptList *K = Kept(Handle);
  // The kept copy goes only after the firmware has dropped its list. If the firmware refuses, the
  // handle remains valid and exports still have to work.
  if (!EFI_ERROR(Status) && K != nullptr) {
    PoolFree(K->List);
    *K = {nullptr, nullptr};
  }
  return Status;
}

// Only the kept copy changes: the firmware's own update would have to take
// the strings made while the form was open, which it never got.
EFI_STATUS EFIAPI FilterUpdate(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle,
                               const EFI_HII_PACKAGE_LIST_HEADER *List) {
  KeptList *K = Kept(Handle);
  if (K == nullptr) return FirmwareHii->UpdatePackageList(FirmwareHii, Handle, List);
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  // Packages of a type present in List replace all the kept ones of that type and the others stay,
  // so an update that carries only forms leaves the strings alone. The old list is freed after the
  // merge because the merge reads from it; on failure it stays in place.
  UINT8 *Merged = MergedList(K->List, reinterpret_cast<const UINT8 *>(List));
  if (Merged == nullptr) return EFI_INVALID_PARAMETER;
  PoolFree(K->List);
  K->List = Merged;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FilterList(const EFI_HII_DATABASE_PROTOCOL *, UINT8 Type, const EFI_GUID *Guid, UINTN *Length,
                             EFI_HII_HANDLE *Handles) {
  return FirmwareHii->ListPackageLists(FirmwareHii, Type, Guid, Length, Handles);
}

EFI_STATUS EFIAPI FilterExport(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle, UINTN *Size,
                               EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  KeptList *K = Kept(Handle);
  if (K == nullptr) return FirmwareHii->ExportPackageLists(FirmwareHii, Handle, Size, Buffer);
  if (Size == nullptr || (*Size != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  UINT32 Length = ListLength(K->List);
  // The usual two-call pattern: a first call with size 0 and no buffer learns the length here, and
  // a second one with enough room gets the copy. A kept list has at least its header and an end
  // package, so size 0 always ends up here.
  if (*Size < Length) {
    *Size = Length;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyBytes(Buffer, K->List, Length);
  *Size = Length;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FilterGetHandle(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE List, EFI_HANDLE *Driver) {
  return FirmwareHii->GetPackageListHandle(FirmwareHii, List, Driver);
}

EFI_HII_DATABASE_PROTOCOL HiiFilter = {FilterNew, FilterRemove, FilterUpdate, FilterList, FilterExport,   nullptr,
                                       nullptr,   nullptr,      nullptr,      nullptr,    FilterGetHandle};

// New strings get an id and are not handed on (the first few are kept for
// the report): this firmware's NewString corrupts its memory pool after a
// few calls on one package list. No step here reads a made string back.
EFI_STATUS EFIAPI StringsNew(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, EFI_STRING_ID *Id,
                             const CHAR8 *Language, const CHAR16 *, const CHAR16 *String, const EFI_FONT_INFO *) {
  if (Id == nullptr || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  if (Kept(PackageList) == nullptr) return EFI_NOT_FOUND;
  if (StringsMade < HII_STRINGS_KEPT) {
    CHAR16 *Copy = StringsKept[StringsMade];
    UINTN Length = 0;
    while (Length + 1 < HII_STRING_KEPT_SIZE && String[Length] != 0) Copy[Length] = String[Length], ++Length;
    Copy[Length] = 0;
  }
  *Id = static_cast<EFI_STRING_ID>(0x1000 + StringsMade++);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI StringsGet(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                             EFI_STRING_ID Id, EFI_STRING String, UINTN *Size, EFI_FONT_INFO **Font) {
  return FirmwareStrings->GetString(FirmwareStrings, Language, PackageList, Id, String, Size, Font);
}
EFI_STATUS EFIAPI StringsSet(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, EFI_STRING_ID Id,
                             const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *Font) {
  return FirmwareStrings->SetString(FirmwareStrings, PackageList, Id, Language, String, Font);
}
EFI_STATUS EFIAPI StringsLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                   UINTN *Size) {
  return FirmwareStrings->GetLanguages(FirmwareStrings, PackageList, Languages, Size);
}
EFI_STATUS EFIAPI StringsSecondary(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, const CHAR8 *Primary,
                                   CHAR8 *Secondary, UINTN *Size) {
  return FirmwareStrings->GetSecondaryLanguages(FirmwareStrings, PackageList, Primary, Secondary, Size);
}
EFI_HII_STRING_PROTOCOL HiiStrings = {StringsNew, StringsGet, StringsSet, StringsLanguages, StringsSecondary};

// A new handle with Interface under Guid, or null when the firmware refuses it.
EFI_HANDLE InstallOnNewHandle(EFI_BOOT_SERVICES *Bs, const EFI_GUID &Guid, VOID *Interface) {
  // A null handle on entry makes the firmware create a new one and return it here.
  EFI_HANDLE Handle = nullptr;
  return EFI_ERROR(Bs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface)) ? nullptr : Handle;
}

// Puts Replacement in place of the firmware's instance of Guid, on the
// firmware's own handle, so that LocateProtocol finds it.
template <typename Protocol>
EFI_STATUS Replace(EFI_BOOT_SERVICES *Bs, const EFI_GUID &Guid, Protocol *Replacement, Protocol **Original,
                   EFI_HANDLE *Handle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  *Handle = Handles[0];
  // LocateHandleBuffer allocates the array and leaves it to the caller to free. Success means at
  // least one handle, so reading the first is valid; only that one gets the replacement.
  PoolFree(Handles);
  // Original is filled in before the replacement goes live, because reinstalling can make the
  // firmware reconnect drivers, and those may call the new instance at once.
  Status = Bs->HandleProtocol(*Handle, &Guid, reinterpret_cast<VOID **>(Original));
  if (EFI_ERROR(Status)) return Status;
  return Bs->ReinstallProtocolInterface(*Handle, &Guid, *Original, Replacement);
}

}  // namespace

// The finished path reads PciRoot(0x0)/Pci(0x3,0x0)/MAC. Path and mode are both filled in before
// the install call, since from then on other code can find and read them.
EFI_HANDLE NetworkControllerInstall(EFI_BOOT_SERVICES *Bs) {
  NodeHeader(ControllerPath.Root, ACPI_DEVICE_PATH, ACPI_DP);
  ControllerPath.Root.HID = EISA_PNP_ID(0x0A03);
  ControllerPath.Root.UID = 0;
  NodeHeader(ControllerPath.Pci, HARDWARE_DEVICE_PATH, HW_PCI_DP);
  ControllerPath.Pci.Function = 0;
  ControllerPath.Pci.Device = 3;
  NodeHeader(ControllerPath.Mac, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  // The address field is longer than an Ethernet address, so it is cleared first and the bytes
  // after the address are zero.
  ClearBytes(&ControllerPath.Mac.MacAddress, sizeof(ControllerPath.Mac.MacAddress));
  CopyBytes(ControllerPath.Mac.MacAddress.Addr, StandInMac, sizeof(StandInMac));
  ControllerPath.Mac.IfType = 1;  // Ethernet
  ControllerPath.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};

  ClearBytes(&NetworkMode, sizeof(NetworkMode));
  NetworkMode.State = EfiSimpleNetworkStopped;
  NetworkMode.HwAddressSize = sizeof(StandInMac);
  NetworkMode.MediaHeaderSize = 14;
  NetworkMode.MaxPacketSize = 1500;
  // Interface type and address repeat those of the MAC node in the path, so the two descriptions
  // of the controller agree.
  NetworkMode.IfType = 1;
  CopyBytes(NetworkMode.CurrentAddress.Addr, StandInMac, sizeof(StandInMac));
  CopyBytes(NetworkMode.PermanentAddress.Addr, StandInMac, sizeof(StandInMac));
  FillBytes(NetworkMode.BroadcastAddress.Addr, 6, 0xFF);
  // Clearing leaves every function of the simple network protocol null; a driver can read the mode
  // data but not run the interface.
  ClearBytes(&SimpleNetwork, sizeof(SimpleNetwork));
  SimpleNetwork.Revision = 0x00010000;
  SimpleNetwork.Mode = &NetworkMode;

  EFI_HANDLE Controller = nullptr;
  // The pairs of GUID and interface end with a null. The firmware installs all of them or none, so
  // a failure leaves no half-equipped handle to undo.
  EFI_STATUS Status = Bs->InstallMultipleProtocolInterfaces(
      &Controller, &EfiDevicePathProtocolGuid, &ControllerPath, &EfiVlanConfigProtocolGuid, &VlanConfig,
      &EfiSimpleNetworkProtocolGuid, &SimpleNetwork, &EfiManagedNetworkServiceBindingProtocolGuid,
      &ManagedNetworkBinding, nullptr);
  return EFI_ERROR(Status) ? nullptr : Controller;
}

// Names the same pairs with the same addresses as the install call: the firmware matches both and
// takes off nothing if one of them is not on the handle.
VOID NetworkControllerRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller) {
  Bs->UninstallMultipleProtocolInterfaces(Controller, &EfiDevicePathProtocolGuid, &ControllerPath,
                                          &EfiVlanConfigProtocolGuid, &VlanConfig, &EfiSimpleNetworkProtocolGuid,
                                          &SimpleNetwork, &EfiManagedNetworkServiceBindingProtocolGuid,
                                          &ManagedNetworkBinding, nullptr);
}

EFI_HANDLE GraphicsOutputInstall(EFI_BOOT_SERVICES *Bs) {
  QueryModeCalls = 0;
  ClearBytes(&CurrentModeInfo, sizeof(CurrentModeInfo));
  CurrentModeInfo.HorizontalResolution = GraphicsModes[0][0];
  CurrentModeInfo.VerticalResolution = GraphicsModes[0][1];
  CurrentModeInfo.PixelFormat = PixelBltOnly;
  // Mode 0 is current and matches the 640 by 480 set above. The zeros at the end say that there is
  // no frame buffer.
  GraphicsMode = {GraphicsModeCount, 0, &CurrentModeInfo, sizeof(CurrentModeInfo), 0, 0};
  return InstallOnNewHandle(Bs, EfiGraphicsOutputProtocolGuid, &GraphicsOutput);
}

VOID GraphicsOutputRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  Bs->UninstallProtocolInterface(Handle, &EfiGraphicsOutputProtocolGuid, &GraphicsOutput);
}

UINTN GraphicsQueryModeCalls() { return QueryModeCalls; }

EFI_HANDLE ConfigDbInstall(EFI_BOOT_SERVICES *Bs) {
  // Setting the count to 0 is enough to forget an earlier run; old entries stay in the array but
  // are no longer reported.
  DbWriteCount = 0;
  ClearBytes(&ConfigDb, sizeof(ConfigDb));
  ConfigDb.Set8 = DbSet8;
  ConfigDb.Set32 = DbSet32;
  return InstallOnNewHandle(Bs, PlatformConfigDbProtocolGuid, &ConfigDb);
}

VOID ConfigDbRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  Bs->UninstallProtocolInterface(Handle, &PlatformConfigDbProtocolGuid, &ConfigDb);
}

// The caller gets a pointer to the live array, not a copy, so later writes and a new
// ConfigDbInstall show through it.
UINTN ConfigDbWrites(const ConfigDbWrite **Writes) {
  *Writes = DbWrites;
  return DbWriteCount < CONFIG_DB_WRITES_MAX ? DbWriteCount : CONFIG_DB_WRITES_MAX;
}

EFI_HANDLE ConfigRoutingInstall(EFI_BOOT_SERVICES *Bs) {
  return InstallOnNewHandle(Bs, EfiHiiConfigRoutingProtocolGuid, &ConfigRouting);
}

VOID ConfigRoutingRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  Bs->UninstallProtocolInterface(Handle, &EfiHiiConfigRoutingProtocolGuid, &ConfigRouting);
}

EFI_STATUS HiiStandInInstall(EFI_BOOT_SERVICES *Bs) {
  FormPackagesHeldBack = 0;
  // Until a driver registers a list, HiiLastRegistration answers EFI_NOT_STARTED, which tells
  // "never tried" from success and from a refusal.
  LastRegistration = EFI_NOT_STARTED;
  StringsMade = 0;
  EFI_STATUS Status = Replace(Bs, EfiHiiDatabaseProtocolGuid, &HiiFilter, &FirmwareHii, &FirmwareHiiHandle);
  if (EFI_ERROR(Status)) return Status;
  Status = Replace(Bs, EfiHiiStringProtocolGuid, &HiiStrings, &FirmwareStrings, &FirmwareStringsHandle);
  if (EFI_ERROR(Status))
    Bs->ReinstallProtocolInterface(FirmwareHiiHandle, &EfiHiiDatabaseProtocolGuid, &HiiFilter, FirmwareHii);
  return Status;
}

// Undoes the two replacements in reverse order. It relies on what HiiStandInInstall stored, so it
// may run only after that succeeded.
VOID HiiStandInRemove(EFI_BOOT_SERVICES *Bs) {
  Bs->ReinstallProtocolInterface(FirmwareStringsHandle, &EfiHiiStringProtocolGuid, &HiiStrings, FirmwareStrings);
  Bs->ReinstallProtocolInterface(FirmwareHiiHandle, &EfiHiiDatabaseProtocolGuid, &HiiFilter, FirmwareHii);
}

UINTN HiiFormPackagesHeldBack() { return FormPackagesHeldBack; }
EFI_STATUS HiiLastRegistration() { return LastRegistration; }
EFI_HII_HANDLE HiiLastHandle() { return LastHandle; }

UINTN HiiKeptOpcodes(UINT8 Opcode) {
  UINTN Count = 0;
  for (const KeptList &K : KeptLists) {
    if (K.List == nullptr) continue;
    ForEachPackage(K.List, [&](const EFI_HII_PACKAGE_HEADER &H, const UINT8 *Package) {
      if (H.Type != EFI_HII_PACKAGE_FORMS) return;
      HiiWalk Opcodes = HiiOpcodeWalk(Package, H.Length);
      const UINT8 *Code;
      UINTN Length;
      while (HiiNextOpcode(&Opcodes, &Code, &Length))
        if (Code[0] == Opcode) ++Count;
    });
  }
  return Count;
}
UINTN HiiKeptPackagesPastTheEnd() {
  UINTN Count = 0;
  for (const KeptList &K : KeptLists) {
    if (K.List == nullptr) continue;
    HiiWalk Walk = HiiPackageWalk(K.List, ListLength(K.List));
    const UINT8 *Package;
    UINTN Length;
    UINT8 Type;
    BOOLEAN Ended = FALSE;
    while (HiiNextPackage(&Walk, &Package, &Length, &Type)) {
      Count += Ended;
      Ended = Ended || Type == EFI_HII_PACKAGE_END;
    }
  }
  return Count;
}
UINTN HiiStringsMade() { return StringsMade; }

const CHAR16 *HiiStringMade(UINTN Index) {
  // Both bounds are needed: more strings can be made than are kept, and slots not yet used hold
  // nothing from this run.
  return Index < StringsMade && Index < HII_STRINGS_KEPT ? StringsKept[Index] : nullptr;
}

EFI_HANDLE HealthDriverInstall(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller) {
  // Set before the protocols are installed, so that the first status query already recognises the
  // controller.
  HealthController = Controller;
  HealthDriverCalls = HealthControllerCalls = 0;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Bs->InstallMultipleProtocolInterfaces(
      &Handle, &EfiDevicePathProtocolGuid, &HealthDriverPath, &EfiDriverHealthProtocolGuid, &HealthDriver,
      &EfiComponentName2ProtocolGuid, &HealthDriverNames, nullptr);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

VOID HealthDriverRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  Bs->UninstallMultipleProtocolInterfaces(Handle, &EfiDevicePathProtocolGuid, &HealthDriverPath,
                                          &EfiDriverHealthProtocolGuid, &HealthDriver, &EfiComponentName2ProtocolGuid,
                                          &HealthDriverNames, nullptr);
}

UINTN HealthStatusCalls(bool ForController) { return ForController ? HealthControllerCalls : HealthDriverCalls; }
