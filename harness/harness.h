// The boot harness: a ROM of our own that the machine emulator runs with
// -bios. It loads the PE32+ images of the PEI modules from the emulator's
// fw_cfg interface, runs them where they lie with a small PEI services table,
// and drives an S3 suspend and resume of the emulated machine. Each step is a
// line on the debug console; the test driver judges them.
#pragma once

#include "harness/layout.h"
#include "support/print/print.h"
#include "support/strings/strings.h"
#include "support/uefi/base.h"
#include "support/uefi/pi_pei.h"
#include "support/uefi/s3.h"
#include "support/uefi/s3_saved_state.h"

// ---------------------------------------------------------------------------
// Console and exit (console.cpp).

// Where the lines go, from the first of a boot on: the debug console, or
// the log in memory (layout.h) where the machine has no debug console; a
// cold boot starts the log afresh.
void ConsoleBegin(BOOLEAN Resumed);
void WriteLine(const CHAR8 *Text);
template <typename... Arguments>
void Say(const CHAR8 *Format, Arguments... Values) {
  CHAR8 Line[320];
  NarrowFormat(Line, sizeof(Line), Format, Values...);
  WriteLine(Line);
}
// A status as people read it: its name (EFI_UNSUPPORTED), or the number when
// it has none.
struct StatusText {
  CHAR8 Text[24];
  explicit StatusText(EFI_STATUS Status);
};
// A GUID as people read it: its name (support/uefi/guid_names.h), or the
// GUID itself when it has none. Shorter lines are a shorter wake.
struct GuidText {
  CHAR8 Text[40];
  explicit GuidText(const EFI_GUID &Guid);
};
// isa-debug-exit: the emulator exits with (code << 1) | 1.
#define EXIT_PASSED 0x10
#define EXIT_FAILED 0x11
[[noreturn]] void Exit(UINT8 Code);
// Exit ends the run with a verdict line: "verdict: passed" or "verdict: failed".
// Fail reports what went wrong and stops with the failure code.
template <typename... Arguments>
[[noreturn]] void Fail(const CHAR8 *Format, Arguments... Values) {
  CHAR8 Line[320];
  NarrowFormat(Line, sizeof(Line), Format, Values...);
  Say("fail: %a", Line);
  Exit(EXIT_FAILED);
}

// ---------------------------------------------------------------------------
// Machine access (machine.cpp): fw_cfg, PCI configuration space, CMOS, sleep.

// Finds the fw_cfg file Name; its size, or 0 when there is none.
UINT32 FwCfgFind(const CHAR8 *Name, UINT16 *Selector);
// Over the DMA interface where the emulator offers it.
void FwCfgRead(UINT16 Selector, VOID *Buffer, UINT32 Size);
BOOLEAN FwCfgHasDma(VOID);
// Writes Size bytes into the file at Offset (DMA only).
void FwCfgWriteDmaAt(UINT16 Selector, UINT32 Offset, const VOID *Buffer, UINT32 Size);
UINT32 FwCfgRead32(UINT16 Selector);
UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
UINT8 PciRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
void PciWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT8 Value);
// A register of Width 1, 2 or 4 bytes, accessed at its own width.
UINT32 PciRead(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Width);
void PciWrite(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Width, UINT32 Value);
UINT8 CmosRead(UINT8 Index);
void CmosWrite(UINT8 Index, UINT8 Value);
[[noreturn]] void Sleep(UINT16 PmBase);

// ---------------------------------------------------------------------------
// PE32+ images (loader.cpp).

struct LoadedImage {
  const CHAR8 *Name;
  UINT64 Base;
  UINT64 Size;
  UINT64 Entry;
};
// Reads the image from fw_cfg file opt/quna/<Name>.efi to Base, checks that
// its file is its own memory layout and applies its base relocations; keeps a
// copy of it so placed. On a Wake, the kept copy when its sums still hold.
LoadedImage LoadImage(const CHAR8 *Name, UINT64 Base, BOOLEAN Wake);
// Changes a header field kept for the first slot's image and a code byte of
// the second's kept copy: the next wake reads both again.
void DamageKeptImages(VOID);
// The loaded image that holds Address, or null.
const LoadedImage *ImageAt(UINT64 Address);
// The name of the image that holds Address, or "none".
const CHAR8 *ImageNameAt(UINT64 Address);

// ---------------------------------------------------------------------------
// The PEI services table (services.cpp).

struct PlatformHobs {
  BOOLEAN SmramHob;
  UINT64 SmmResumeRecord;
};
void ServicesInit(const PlatformHobs &Hobs);
const EFI_PEI_SERVICES **ServicesPointer(VOID);
// Installs a PPI of the platform's own, as another PEI module would.
void ServicesInstall(EFI_PEI_PPI_DESCRIPTOR *Descriptor);
VOID *ServicesLocate(const EFI_GUID &Guid);
// Leaves the pool exactly Bytes bytes (from the next 16-byte boundary).
void ServicesLimitPool(UINTN Bytes);
// The image whose code runs now, for the lines of the services.
void ServicesCaller(const CHAR8 *Name);
UINTN ServicesInstalledBy(const CHAR8 *Name);

// ---------------------------------------------------------------------------
// Memory at fixed addresses, read and written at any alignment.

template <typename T>
void Put(UINT64 Address, T Value) {
  CopyBytes(reinterpret_cast<VOID *>(Address), &Value, sizeof(Value));
}
template <typename T>
T Get(UINT64 Address) {
  T Value;
  CopyBytes(&Value, reinterpret_cast<const VOID *>(Address), sizeof(Value));
  return Value;
}
inline VOID *At(UINT64 Address) { return reinterpret_cast<VOID *>(Address); }

// ---------------------------------------------------------------------------
// The plans (plans.cpp): which resumes one run of the emulator goes through.

// Fault16 and Fault32: vectors that fault at their first instruction.
enum class WakeVector { Bits64, Bits32, Bits16, None, Fault16, Fault32 };
struct Step {
  const CHAR8 *Name;
  WakeVector Vector;
  BOOLEAN SmmPath;       // SMRAM HOB, MM access and MP services: the MTRRs are restored
  UINT64 ScriptStatus;   // what the executor stand-in reports
  BOOLEAN DamagedStore;  // the resume context's address item is cut short
  UINT32 PoolLeft;       // bytes left in the pool for the resume; 0: all of it
  BOOLEAN NoSignature;   // the store keeps its records but has lost its signature
  BOOLEAN DamagedCopy;   // a constant of the harness's copy in memory, the kept images and the SMM relocation
                         // handler are changed before the sleep
};
struct Plan {
  const CHAR8 *Name;
  const Step *Steps;
  UINT32 Count;
  BOOLEAN Faults;        // an invalid opcode after the cold boot's checks, to show the exception report
  BOOLEAN SupportCheck;  // the support library's image form on this processor (payload.cpp)
  BOOLEAN Os;            // boots the operating system the emulator hands over; each of its sleeps wakes it
  BOOLEAN ScriptChecks;  // the boot script's recorder and interpreter at the cold boot (script_checks.cpp)
};
// The plan named by the fw_cfg file opt/quna/plan.
const Plan &ReadPlan(VOID);
// The step the current wake runs (main.cpp); null at a cold boot.
extern const Step *CurrentStep;
extern const Plan *CurrentPlan;

// ---------------------------------------------------------------------------
// The chipset's ACPI PM block (chipset.cpp).

struct Chipset {
  const CHAR8 *Name;
  UINT16 DeviceId;
  UINT8 Device, Function, BaseRegister, EnableRegister, EnableBit;
  UINT32 BaseMask;
};
const Chipset &FindChipset(VOID);
void ReportPm(const Chipset &c, const CHAR8 *When);
// The PM base the modules programmed, or 0 when the block is not decoded.
UINT16 PmBase(const Chipset &c);
// What the platform programs for an operating system, through the boot script.
void ChipsetSetUp(const Chipset &c);
void ChipsetReport(const Chipset &c, const CHAR8 *When);

// ---------------------------------------------------------------------------
// What the boot saves for an S3 resume (s3_layout.cpp), and where.

// Where the saved things live (HARNESS_S3_AREA); their layouts are the
// platform's (support/uefi/s3_saved_state.h).
#define S3_FACS (HARNESS_S3_AREA + 0x000)
#define S3_CONTEXT_HOME (HARNESS_S3_AREA + 0x100)
#define S3_CONTEXT_COPY (HARNESS_S3_AREA + 0x140)
#define S3_CONTEXT_ADDRESS_CELL (HARNESS_S3_AREA + 0x200)
#define S3_EXECUTOR_RECORD (HARNESS_S3_AREA + 0x300)
#define S3_EXECUTOR_ADDRESS_CELL (HARNESS_S3_AREA + 0x308)
#define S3_EXECUTOR_CONTEXT_HOME (HARNESS_S3_AREA + 0x400)
#define S3_EXECUTOR_CONTEXT_COPY (HARNESS_S3_AREA + 0x440)
#define S3_MTRRS (HARNESS_S3_AREA + 0x600)
// The executor's context names the boot script in its first 8 bytes.
#define EXECUTOR_CONTEXT_SCRIPT 0

// Lays out the store's items, the FACS and the records for step S.
void LayOut(const Step &S);
// The same for an operating system, whose FACS is at Facs.
void LayOutForOs(const Step &S, UINT64 Facs);
// The MTRRs that memory set-up programs for an operating system, saved.
void SaveMtrrsForOs(VOID);
// Programs the MTRRs as saved, as memory set-up does at every boot (MP_PROCEDURE).
VOID EFIAPI ProgramMtrrs(VOID *);
UINT32 StoreSignature(VOID);
// The store's hash, its signature's bytes left out.
UINT64 StoreHashWithoutSignature(VOID);
void ReportStore(const CHAR8 *When, UINT64 HashBefore);
// Reads the MTRRs back against the saved ones, line by line.
VOID EFIAPI CheckMtrrs(VOID *);
VOID EFIAPI ClearMtrrs(VOID *);

// ---------------------------------------------------------------------------
// The boot script (boot_script.cpp): recorded at the boot as each write is
// made, replayed by the executor on a wake.

#define BOOT_SCRIPT_SIGNATURE 0x43534251U  // "QBSC"
#define SCRIPT_IO_WRITE 1
#define SCRIPT_IO_READ_WRITE 2
#define SCRIPT_MEM_WRITE 3
#define SCRIPT_MEM_READ_WRITE 4
#define SCRIPT_PCI_WRITE 5
#define SCRIPT_PCI_READ_WRITE 6
struct ScriptHeader {
  UINT32 Signature, Count;
  UINT64 Reserved;
};
struct ScriptEntry {
  UINT8 Opcode, Width, Reserved[6];
  UINT64 Address;  // port, memory address, or PCI bus << 16 | device << 11 | function << 8 | register
  UINT64 Data;
  UINT64 Mask;  // read-modify-writes: the bits kept of the value read
};
#define SCRIPT_CAPACITY ((HARNESS_BOOT_SCRIPT_SIZE - sizeof(ScriptHeader)) / sizeof(ScriptEntry))
inline UINT64 ScriptPciAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  return static_cast<UINT64>(Bus) << 16 | static_cast<UINT64>(Device) << 11 | static_cast<UINT64>(Function) << 8 |
         Register;
}
// Starts an empty script of HARNESS_BOOT_SCRIPT_SIZE bytes at At.
void ScriptBegin(UINT64 At);
// Performs the write and appends it; FALSE, with nothing done, for an entry
// that cannot be performed or a full script.
BOOLEAN ScriptRecord(UINT64 At, UINT8 Opcode, UINT32 Width, UINT64 Address, UINT64 Data, UINT64 Mask = 0);
// Performs every entry in order (with a line each unless Quiet); stops at
// the first that cannot be performed. EFI_NOT_FOUND without a signature,
// EFI_VOLUME_CORRUPTED for a count past the capacity.
EFI_STATUS ScriptReplay(UINT64 At, BOOLEAN Quiet);
// A line per recorded entry.
void ScriptReport(UINT64 At);
// Every opcode and width recorded and replayed, and scripts that break a rule each.
void RunScriptChecks(const Chipset &c, UINT16 PmBase);

// ---------------------------------------------------------------------------
// The emulator's ACPI tables (acpi_tables.cpp) and Linux (linux.cpp).

// Runs the table-loader script; the address of the RSDP it placed.
UINT64 RunTableLoader(VOID);
struct AcpiFound {
  UINT64 Rsdp, Fadt, Facs;
  UINT32 Pm1aEvent;
};
AcpiFound FindFacs(UINT64 Rsdp);
// Boots the kernel that the emulator was given with -kernel, -initrd and -append.
[[noreturn]] void BootLinux(UINT64 Rsdp);

// ---------------------------------------------------------------------------
// The processors (mp.cpp): the application processors run in the harness's
// long mode from MpStart to MpPark, each waiting for work. Processor 0 is the
// boot processor, the others are numbered by APIC ID.

// Starts every application processor the machine has (PmBase: the PM timer
// that bounds the waits).
void MpStart(UINT16 PmBase);
UINT32 MpCpuCount(VOID);
UINT32 MpApicId(UINT32 Cpu);
UINT32 MpCurrentCpu(VOID);
// Runs Procedure on one processor, or on all at once, and waits for it.
void MpRunOn(UINT32 Cpu, MP_PROCEDURE Procedure, VOID *Argument);
void MpRunOnAll(MP_PROCEDURE Procedure, VOID *Argument);
// Back to the wait-for-SIPI state (INIT), where an operating system expects them.
void MpPark(VOID);
// An interrupt command through the local APIC, waited for until delivered.
void SendIpi(UINT32 Command, UINT32 ApicId);
extern MP_SERVICES_PPI MpServicesPpi;

// ---------------------------------------------------------------------------
// SMM (smm.cpp): SMRAM in the A segment behind the host bridge's SMRAM
// register, each processor's own SMBASE and SMI counter.

// SMRAM set up and every processor's SMBASE moved into it (after MpStart);
// a Wake finds the handlers in SMRAM where its boot left them.
void SmmInit(BOOLEAN Wake);
// Changes the relocation handler at the default SMM entry, as an operating
// system could over a sleep: the wake must write it again.
void DamageRelocationHandler(VOID);
UINT8 SmramRead(VOID);
UINT32 SmiCountOf(UINT32 Cpu);
// The SMM resume record that leads the resume through the SMM stand-in.
void SmmLayOutRecord(VOID);
// Whether the lock holds: SMRAM cannot be opened again.
void SmmReportLock(VOID);
// The MM access and MP services PPIs of the SMM path.
void SmmInstallPpis(VOID);

// ---------------------------------------------------------------------------
// Processor routines of the harness (boot.S) and its IDT (console.cpp).

extern "C" {
void HarnessOutWord(UINT16 Port, UINT16 Value);
UINT64 HarnessReadCr2(void);
UINT64 HarnessReadFpuControl(void);
void HarnessInvalidOpcode(void);
[[noreturn]] void HarnessEnterLinux(UINT64 Entry, UINT64 ZeroPage);
void HarnessReturnThrough(UINT64 Entry, UINT64 Context1, UINT64 Context2, UINT64 StackPointer);
VOID EFIAPI HarnessRealModeTransfer(UINT64 WakingVector, UINT64 Reserved);
VOID EFIAPI ExecutorEntry(UINT64 Context1, UINT64 Context2);
extern const UINT8 ExceptionEntries[];
extern const UINT8 LowWake16[], LowWake32[], LowWake64[], LowWake16Guard[], LowFault32[];
}
void IdtInit(UINT64 ServicesPointerSlotValue);

// ---------------------------------------------------------------------------
// Time-stamp counter marks of the phases of a boot (marks.cpp), by number:
// the first four are taken by boot.S (layout.h).

enum Mark : UINT32 {
  MarkMain = MARK_REAL_MODE + 1,
  MarkPlan,
  MarkLoaded,
  MarkTdMeasure,
  MarkS3Wake,
  MarkMp,
  MarkSmbase,
  MarkMtrrs,
  MarkParked,
  MarkResume,
  MarkExecutor,
  MarkScript,
  MarkReturns,
  MarkCount
};
extern "C" void HarnessMark(UINT32 Phase);
// Boot 0 is the cold boot, n the nth wake of an operating system; the marks
// the start-up took go first in its row.
void MarksBegin(UINT32 Boot);
// Where the rows lie and the phases' names, for the benchmark.
void MarksReport(VOID);

// ---------------------------------------------------------------------------
// The support library's image form on the emulated processor (payload.cpp):
// TdMeasure's own SHA-384 as its entry point left it, then the SupportCheck
// image's checks.
void RunSupportCheck(const LoadedImage &TdMeasure);
