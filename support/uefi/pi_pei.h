// The PEI interfaces of the Platform Initialization specification (PI 1.8):
// the PEI services table (volume 1, section 4.1), PPI and notify descriptors
// (volume 1, section 6), hand-off blocks (volume 3, chapter 5), boot modes
// (volume 1, section 4.3) and status codes (volume 3, chapter 6).
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/system_table.h"

// The notify entry point below takes a pointer to the services table before the table is defined.
// The other types here are used just through pointers and stay incomplete.
struct EFI_PEI_SERVICES;
struct EFI_PEI_CPU_IO_PPI;
struct EFI_PEI_PCI_CFG2_PPI;
struct EFI_FV_FILE_INFO;
struct EFI_FV_FILE_INFO2;
struct EFI_FV_INFO;

// This and the volume handle are both plain VOID pointers, so the compiler does not catch one
// passed in place of the other. Treat them as opaque.
typedef VOID *EFI_PEI_FILE_HANDLE;
typedef VOID *EFI_PEI_FV_HANDLE;
typedef UINT32 EFI_BOOT_MODE;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;

// Boot modes (volume 1, section 4.3).
#define BOOT_WITH_FULL_CONFIGURATION 0x00
// Boot modes are distinct values, not flags: 0x11 is S3 resume, not S2 resume combined with
// minimal configuration. Compare them with equality.
#define BOOT_WITH_MINIMAL_CONFIGURATION 0x01
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES 0x02
#define BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS 0x03
#define BOOT_WITH_DEFAULT_SETTINGS 0x04
#define BOOT_ON_S4_RESUME 0x05
#define BOOT_ON_S5_RESUME 0x06
#define BOOT_WITH_MFG_MODE_SETTINGS 0x07
#define BOOT_ON_S2_RESUME 0x10
// On this path the operating system's memory contents must survive, so code that runs in this mode
// may use only memory set aside for it.
#define BOOT_ON_S3_RESUME 0x11
#define BOOT_ON_FLASH_UPDATE 0x12
#define BOOT_IN_RECOVERY_MODE 0x20

// PPI descriptors (volume 1, section 6.2). Flags is a UINTN in the PI
// definition; a list ends with the descriptor that carries TERMINATE_LIST.
#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001
// Marks an entry as a PPI; the two notify bits mark it as a notification, which shares the same
// list format.
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040
// A mask for either kind of notification: 0x20 | 0x40 = 0x60.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060
// This bit is added to the last real descriptor, not to an empty one after it. A list's final PPI
// has Flags 0x10 | 0x80000000 = 0x80000010, and a walker must process that entry before it stops.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

// The PEI core records the address of an installed descriptor, so the descriptor, its GUID and its
// interface must outlive the installing function; a descriptor on the stack will not do.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  // Not const in this layout, so pointing it at one of the constexpr GUIDs takes a const_cast.
  EFI_GUID *Guid;
  VOID *Ppi;
};
// Three 8-byte members give the 24-byte step from one list entry to the next.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "EFI_PEI_PPI_DESCRIPTOR layout");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 8, "EFI_PEI_PPI_DESCRIPTOR layout");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 16, "EFI_PEI_PPI_DESCRIPTOR layout");

struct EFI_PEI_NOTIFY_DESCRIPTOR;
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(const EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24, "EFI_PEI_NOTIFY_DESCRIPTOR layout");
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 16, "EFI_PEI_NOTIFY_DESCRIPTOR layout");

// A PEI module's entry point (volume 1, section 6.1).
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);

// Status codes (volume 3, section 6.2): the type's low byte is its class, the
// severity sits in the top bits of an error code's type.
typedef UINT32 EFI_STATUS_CODE_TYPE;
// Has the same underlying type as EFI_STATUS_CODE_TYPE, so swapping the two arguments of
// ReportStatusCode compiles without complaint.
typedef UINT32 EFI_STATUS_CODE_VALUE;
// A major error has type 0x80000000 | 0x02 = 0x80000002; this mask gives 0x02, the error class,
// and the severity mask gives 0x80000000.
#define EFI_STATUS_CODE_TYPE_MASK 0x000000FF
#define EFI_STATUS_CODE_SEVERITY_MASK 0xFF000000
#define EFI_PROGRESS_CODE 0x00000001
#define EFI_ERROR_CODE 0x00000002
// The three classes are numbers, not bits: 3 contains the bits of both 1 and 2. Mask the type
// first, then compare for equality.
#define EFI_DEBUG_CODE 0x00000003
#define EFI_ERROR_MINOR 0x40000000
#define EFI_ERROR_MAJOR 0x80000000
// Severities overlap in their bits too: 0x90000000 also contains the major bit, so compare the
// whole masked field.
#define EFI_ERROR_UNRECOVERED 0x90000000
#define EFI_ERROR_UNCONTAINED 0xA0000000

// A status-code value is class (bits 31:24), subclass (23:16), operation (15:0).
#define EFI_STATUS_CODE_CLASS_MASK 0xFF000000
#define EFI_STATUS_CODE_SUBCLASS_MASK 0x00FF0000
#define EFI_STATUS_CODE_OPERATION_MASK 0x0000FFFF
// Operation numbers from 0x1000 up belong to one subclass; lower ones are shared by the whole
// class. The same 0x1005 therefore means different things under different subclasses.
#define EFI_SUBCLASS_SPECIFIC 0x00001000
#define EFI_SOFTWARE 0x03000000
#define EFI_SOFTWARE_SEC (EFI_SOFTWARE | 0x00010000)
#define EFI_SOFTWARE_PEI_CORE (EFI_SOFTWARE | 0x00020000)
// OR an operation onto this to form a full value: with EFI_SW_PEI_PC_OS_WAKE it is 0x03030000 |
// 0x1006 = 0x03031006.
#define EFI_SOFTWARE_PEI_MODULE (EFI_SOFTWARE | 0x00030000)

// Software PEI module progress and error codes (volume 3, section 6.7.4).
#define EFI_SW_PEI_PC_S3_BOOT_SCRIPT (EFI_SUBCLASS_SPECIFIC | 0x00000005)
#define EFI_SW_PEI_PC_OS_WAKE (EFI_SUBCLASS_SPECIFIC | 0x00000006)
#define EFI_SW_PEI_PC_S3_STARTED (EFI_SUBCLASS_SPECIFIC | 0x00000007)
// Error operations reuse the numbers of the progress operations: EFI_SW_PEI_EC_S3_RESUME_FAILED
// and EFI_SW_PEI_PC_S3_BOOT_SCRIPT are both 0x1005. Only the status code type tells them apart, so
// a value must not be decoded without it.
#define EFI_SW_PEI_EC_S3_RESUME_PPI_NOT_FOUND (EFI_SUBCLASS_SPECIFIC | 0x00000002)
#define EFI_SW_PEI_EC_S3_BOOT_SCRIPT_ERROR (EFI_SUBCLASS_SPECIFIC | 0x00000003)
#define EFI_SW_PEI_EC_S3_OS_WAKE_ERROR (EFI_SUBCLASS_SPECIFIC | 0x00000004)
#define EFI_SW_PEI_EC_S3_RESUME_FAILED (EFI_SUBCLASS_SPECIFIC | 0x00000005)

// Extended data that may come with a status code (volume 3, section 6.3).
struct EFI_STATUS_CODE_DATA {
  // The size of this header, 20 here; the payload starts this many bytes from the start of the
  // structure.
  UINT16 HeaderSize;
  // Counts the payload alone, so the whole record takes HeaderSize + Size bytes.
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20, "EFI_STATUS_CODE_DATA layout");
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4, "EFI_STATUS_CODE_DATA layout");

// Hand-off blocks (volume 3, chapter 5). Every HOB length is a multiple of 8.
#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
// Takes a HOB out of use without moving its neighbours: its type is overwritten and its length
// kept, so that walkers can still step over it.
#define EFI_HOB_TYPE_UNUSED 0xFFFE
// The type that stops a walk. The list has no count, so a loop must test for this before it
// advances.
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

// Begins every HOB, which lets a reader skip types it does not know by adding HobLength to the
// current address.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  // Includes this header and any padding. A GUID HOB with 20 data bytes needs 24 + 20 = 44,
  // rounded up to 48. The largest multiple of 8 that fits in 16 bits is 65528.
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER layout");
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2, "EFI_HOB_GENERIC_HEADER layout");
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, Reserved) == 4, "EFI_HOB_GENERIC_HEADER layout");

// The phase hand-off information table: always the first HOB (section 5.3).
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  // Free memory runs from EfiFreeMemoryBottom up to this address, inside the wider range of
  // EfiMemoryBottom to EfiMemoryTop. The space left is the difference between the two free bounds.
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  // Moves as HOBs are added, so read it afresh rather than keep a copy across a call that creates
  // one.
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
// The 8-byte header, two UINT32 fields and five 8-byte addresses: 8 + 8 + 40 = 56.
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "EFI_HOB_HANDOFF_INFO_TABLE layout");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8, "PHIT layout");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12, "PHIT layout");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16, "PHIT layout");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom) == 24, "PHIT layout");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 32, "PHIT layout");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 40, "PHIT layout");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, "PHIT layout");

// GUID extension (section 5.7): the data follows the name.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  // Identifies the format of the data. The data area is HobLength - 24 bytes, which may include up
  // to 7 bytes of padding, so the exact size has to come from the format itself.
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE layout");
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8, "EFI_HOB_GUID_TYPE layout");

// Memory pool (section 5.10): the pool bytes follow the header.
struct EFI_HOB_MEMORY_POOL {
  // The 16-bit length caps one pool block: 65528 less this 8-byte header leaves 65520 bytes.
  EFI_HOB_GENERIC_HEADER Header;
};
static_assert(sizeof(EFI_HOB_MEMORY_POOL) == 8, "EFI_HOB_MEMORY_POOL layout");

// The PEI services table (volume 1, section 4.1). Every service but the few
// noted takes the address of the pointer to this table first.
#define PEI_SERVICES_SIGNATURE 0x5652455320494550ULL  // "PEI SERV"
// The major version sits in the upper half and the minor, times ten, in the lower: 0x00010050 for
// 1.8.
#define PEI_SPECIFICATION_REVISION ((1U << 16) | 80U)

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                  const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES **PeiServices, VOID **HobList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length,
                                               VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(const EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(const EFI_PEI_SERVICES **PeiServices,
                                                        EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(const EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType, EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(const EFI_PEI_SERVICES **PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(const EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType,
                                                   UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(const EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                       const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(const EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO *VolumeInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(const EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                           EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                                           UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2 *FileInfo);
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                            VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS Memory,
                                               UINTN Pages);

// Modules call through fixed offsets, so the order of these members is part of the binary
// interface.
struct EFI_PEI_SERVICES {
  // Takes 24 bytes, which puts the first service at 0x18. The signature constant holds its first
  // letter in the lowest byte, so in memory it reads "PEI SERV".
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // This and PciCfg point to interface structures and are not functions themselves.
  EFI_PEI_CPU_IO_PPI *CpuIo;
  EFI_PEI_PCI_CFG2_PPI *PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  // The last entry; an older table may end before it. Check that Hdr.HeaderSize is at least 0xF8
  // before reading this pointer.
  EFI_PEI_FREE_PAGES FreePages;
};
// The 0x18-byte header plus 28 pointers: 24 + 28 * 8 = 248 = 0xF8.
static_assert(sizeof(EFI_PEI_SERVICES) == 0xF8, "EFI_PEI_SERVICES size");
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 0x20, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x28, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x30, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x38, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, SetBootMode) == 0x40, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 0x48, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x50, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 0x58, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextFile) == 0x60, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindSectionData) == 0x68, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, InstallPeiMemory) == 0x70, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 0x78, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x80, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, CopyMem) == 0x88, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, SetMem) == 0x90, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 0x98, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem) == 0xA0, "EFI_PEI_SERVICES layout");
// Eighteen services precede it: 0x18 + 18 * 8 = 0xA8.
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 0xA8, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, PciCfg) == 0xB0, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindFileByName) == 0xB8, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetFileInfo) == 0xC0, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetVolumeInfo) == 0xC8, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, RegisterForShadow) == 0xD0, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, FindSectionData3) == 0xD8, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetFileInfo2) == 0xE0, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem2) == 0xE8, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 0xF0, "EFI_PEI_SERVICES layout");
