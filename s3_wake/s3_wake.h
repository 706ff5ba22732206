// S3Wake: brings the machine back from the ACPI S3 sleep state. The routines
// of the module, for its own files and its tests.
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/pi_pei.h"
#include "support/uefi/s3.h"

// ---------------------------------------------------------------------------
// Saved-state store: the fixed region that holds what the boot saved for the
// resume. Its layout is shared with the code that fills it.

#define SAVED_STATE_STORE_ADDRESS 0x806000ULL
#define SAVED_STATE_SIGNATURE 0x5347424CU  // "LBGS"
#define SAVED_STATE_RECORD_COUNT 92
#define SAVED_STATE_RESTORE_IN_PLACE 0x1ULL

struct __attribute__((packed)) SavedStateEntry {
  EFI_GUID Guid;
  UINT64 HomeAddress;
  UINT64 CopyAddress;
  UINT32 Length;  // 0 marks the first empty record
  UINT64 Attributes;
};
static_assert(sizeof(SavedStateEntry) == 44, "record layout");
static_assert(offsetof(SavedStateEntry, HomeAddress) == 16, "record layout");
static_assert(offsetof(SavedStateEntry, CopyAddress) == 24, "record layout");
static_assert(offsetof(SavedStateEntry, Length) == 32, "record layout");
static_assert(offsetof(SavedStateEntry, Attributes) == 36, "record layout");

struct __attribute__((packed)) SavedStateStore {
  UINT32 Signature;
  UINT8 NotUsed[8];
  SavedStateEntry Records[SAVED_STATE_RECORD_COUNT];
};
static_assert(offsetof(SavedStateStore, Records) == 12, "store layout");
static_assert(sizeof(SavedStateStore) == 0xFDC, "store layout");

// The table of records, from the first up to (not including) the end.
#define SAVED_STATE_FIRST_RECORD (SAVED_STATE_STORE_ADDRESS + offsetof(SavedStateStore, Records))
#define SAVED_STATE_END (SAVED_STATE_STORE_ADDRESS + sizeof(SavedStateStore))

VOID PrepareSavedStateStore(VOID);
EFI_STATUS FetchSavedItem(const EFI_GUID *Guid, VOID *Buffer, UINTN *Length);
VOID RestoreInPlaceItems(VOID);

// ---------------------------------------------------------------------------
// Local APIC access and SMI delivery, natively and in a trust domain.

#define APIC_DEFAULT_BASE 0xFEE00000ULL
#define LOCAL_APIC_MODE_XAPIC 1U
#define LOCAL_APIC_MODE_X2APIC 2U

BOOLEAN ApicBaseMsrUsable(VOID);
UINT64 TdSharedBit(VOID);
// Forgets the cached shared bit: a new boot of the module starts without one.
VOID TdSharedBitForget(VOID);
UINT32 GuestMmioRead32(UINT64 Address);
UINT32 GuestMmioWrite32(UINT64 Address, UINT32 Value);
UINT64 GuestMsrRead(UINT32 Index);
UINT64 LocalApicBase(VOID);
UINT32 LocalApicMode(VOID);
UINT32 LocalApicId(VOID);
VOID LocalApicSendCommand(UINT32 Command, UINT32 Destination);

// The interrupt commands of the resume: an SMI, level assert, to every other
// processor (the destination shorthand) or to the one named.
#define APIC_DELIVERY_MODE_SMI 0x200U
#define APIC_LEVEL_ASSERT 0x4000U
#define APIC_DESTINATION_ALL_EXCLUDING_SELF 0xC0000U
#define APIC_SMI_TO_OTHERS (APIC_DESTINATION_ALL_EXCLUDING_SELF | APIC_LEVEL_ASSERT | APIC_DELIVERY_MODE_SMI)
#define APIC_SMI_TO_ONE (APIC_LEVEL_ASSERT | APIC_DELIVERY_MODE_SMI)
static_assert(APIC_SMI_TO_OTHERS == 0xC4200 && APIC_SMI_TO_ONE == 0x4200, "interrupt command values");

// ---------------------------------------------------------------------------
// Processor state restore and the hand-offs.

struct SavedMtrrPair {
  UINT64 Base;
  UINT64 Mask;
};
// The fixed-range MTRRs, and the variable-range pairs the saved state has room for.
#define FIXED_MTRR_COUNT 11
#define SAVED_VARIABLE_MTRR_COUNT 32
struct SavedMtrrState {
  UINT64 Fixed[FIXED_MTRR_COUNT];
  SavedMtrrPair Variable[SAVED_VARIABLE_MTRR_COUNT];
  UINT64 DefType;
};
static_assert(sizeof(SavedMtrrState) == 608, "saved MTRR layout");
static_assert(offsetof(SavedMtrrState, Variable) == 88, "saved MTRR layout");
static_assert(offsetof(SavedMtrrState, DefType) == 600, "saved MTRR layout");

// The GDT of the resume; a table register limit of 0x47.
extern UINT64 ResumeGdt[9];
// 32-bit code copied below the stack top by CallFlat32NoPaging.
extern const UINT8 Flat32Piece[40];

VOID EFIAPI RestoreMtrrs(VOID *Settings);
VOID LoadResumeGdt(VOID);
VOID LoadDataSegments(UINT16 Selector);
[[noreturn]] VOID JumpOnNewStack(UINT64 Entry, UINT64 Context1, UINT64 Context2, UINT64 StackTop,
                                 VOID(EFIAPI *Returned)(VOID));
[[noreturn]] VOID CallFlat32NoPaging(UINT16 Selector, UINT32 Entry, UINT32 Context1, UINT32 Context2, UINT32 StackTop);
[[noreturn]] VOID HaltLoop(VOID);
// A stack [Base, Base + Size) from saved data gives a 16-byte aligned top;
// FALSE for an empty or wrapping stack.
BOOLEAN StackTopFromSaved(UINT64 Base, UINT64 Size, UINT64 *StackTop);

// ---------------------------------------------------------------------------
// The resume flow.

// Records shared with the code outside the module, packed as they were saved.
#define SMM_RESUME_SIGNATURE 0x34365F33534D4D53ULL  // "SMMS3_64"
struct __attribute__((packed)) SmmResumeRecord {
  UINT64 Signature;
  UINT64 ResumeEntryPoint;
  UINT64 StackBase;
  UINT64 StackSize;
  UINT8 NotInterpreted[24];
  UINT16 ReturnCs;
  UINT64 ReturnEntryPoint;
  UINT64 ReturnContext1;
  UINT64 ReturnContext2;
  UINT64 ReturnStackPointer;
};
static_assert(sizeof(SmmResumeRecord) == 90, "record layout");
static_assert(offsetof(SmmResumeRecord, ReturnCs) == 56, "record layout");
static_assert(offsetof(SmmResumeRecord, ReturnEntryPoint) == 58, "record layout");
static_assert(offsetof(SmmResumeRecord, ReturnStackPointer) == 82, "record layout");

struct __attribute__((packed)) ScriptReturnContext {
  UINT16 ReturnCs;
  UINT64 ScriptStatus;
  UINT64 ReturnEntryPoint;
  UINT64 ReturnStackPointer;
  UINT64 RealModeTransfer;
  UINT16 IdtLimit;
  UINT64 IdtBase;
};
static_assert(sizeof(ScriptReturnContext) == 44, "record layout");
static_assert(offsetof(ScriptReturnContext, ScriptStatus) == 2, "record layout");
static_assert(offsetof(ScriptReturnContext, ReturnEntryPoint) == 10, "record layout");
static_assert(offsetof(ScriptReturnContext, RealModeTransfer) == 26, "record layout");
static_assert(offsetof(ScriptReturnContext, IdtLimit) == 34, "record layout");

// The leading fields of the S3 resume context that the resume reads; the
// saved context may be longer, and its other bytes are not interpreted here.
struct __attribute__((packed)) S3ResumeContext {
  UINT64 Facs;  // address of the ACPI FACS
  UINT8 NotInterpreted[16];
  UINT64 BootScriptStackBase;
  UINT64 BootScriptStackSize;
};
static_assert(sizeof(S3ResumeContext) == 40, "record layout");
static_assert(offsetof(S3ResumeContext, BootScriptStackBase) == 24, "record layout");
static_assert(offsetof(S3ResumeContext, BootScriptStackSize) == 32, "record layout");

// The 16-bit wake goes through the executor's real-mode transfer routine.
typedef VOID(EFIAPI *REAL_MODE_TRANSFER)(UINT64 WakingVector, UINT64 Reserved);

// The status codes of the resume: a PEI module's software class, the
// subclass-specific operation in the low word.
#define S3_WAKE_STATUS_CLASS (EFI_SOFTWARE | 0x00030000U)
#define S3_WAKE_BOOT_SCRIPT (S3_WAKE_STATUS_CLASS | EFI_SW_PEI_PC_S3_BOOT_SCRIPT)
#define S3_WAKE_OS_WAKE (S3_WAKE_STATUS_CLASS | EFI_SW_PEI_PC_OS_WAKE)
#define S3_WAKE_BOOT_SCRIPT_ERROR (S3_WAKE_STATUS_CLASS | EFI_SW_PEI_EC_S3_BOOT_SCRIPT_ERROR)
#define S3_WAKE_OS_WAKE_ERROR (S3_WAKE_STATUS_CLASS | EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)
#define S3_WAKE_RESUME_FAILED (S3_WAKE_STATUS_CLASS | EFI_SW_PEI_EC_S3_RESUME_FAILED)
static_assert(S3_WAKE_BOOT_SCRIPT == 0x03031005 && S3_WAKE_OS_WAKE == 0x03031006 &&
                  S3_WAKE_BOOT_SCRIPT_ERROR == 0x03031003 && S3_WAKE_OS_WAKE_ERROR == 0x03031004 &&
                  S3_WAKE_RESUME_FAILED == 0x03031005,
              "status code values of the resume");

// How many SMRAM descriptors the access loops try at most.
#define MM_ACCESS_MAX_DESCRIPTORS 64

extern "C" EFI_STATUS EFIAPI S3WakeEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI S3RestoreConfig2(EFI_PEI_S3_RESUME2_PPI *This);
[[noreturn]] VOID EFIAPI RunBootScript(UINT64 ResumeContext, UINT64 ExecutorEntryAddress);
[[noreturn]] VOID EFIAPI WakeOperatingSystem(UINT64 ResumeContext, UINT64 ReturnContext);
VOID SendMmSignal(const EFI_GUID *Guid);
