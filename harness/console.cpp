// The harness's report: lines on the debug console (or in memory where the
// machine has none), the exit code through isa-debug-exit, and an IDT whose
// entries report any exception and stop.
#include "harness/harness.h"
#include "support/cpu/cpu.h"
#include "support/uefi/guid_names.h"
#include "support/uefi/status_names.h"

struct LogHeader {
  UINT32 Magic, Reserved;
  UINT64 Written;  // bytes since the cold boot; the ring holds the last HARNESS_LOG_SIZE
  UINT64 Data, Size;
};
static_assert(sizeof(LogHeader) <= HARNESS_LOG_DATA - HARNESS_LOG && (HARNESS_LOG_SIZE & (HARNESS_LOG_SIZE - 1)) == 0,
              "the log's header before its data, a ring of a power of two");
static LogHeader *Log(VOID) { return reinterpret_cast<LogHeader *>(HARNESS_LOG); }
static BOOLEAN ToMemory;

void ConsoleBegin(BOOLEAN Resumed) {
  // The debug console reads back its port's number; a port without a device
  // reads all ones.
  ToMemory = CpuIoRead8(DEBUG_CONSOLE_PORT) != DEBUG_CONSOLE_PORT;
  if (!ToMemory || (Resumed && Log()->Magic == HARNESS_LOG_MAGIC)) return;
  *Log() = {HARNESS_LOG_MAGIC, 0, 0, HARNESS_LOG_DATA, HARNESS_LOG_SIZE};
}

// The bytes first, then the count that makes them the driver's to read.
static void LogLine(const CHAR8 *Text) {
  UINT8 *Data = reinterpret_cast<UINT8 *>(HARNESS_LOG_DATA);
  UINT64 At = Log()->Written;
  for (const CHAR8 *p = Text; *p != 0; ++p) Data[At++ & (HARNESS_LOG_SIZE - 1)] = static_cast<UINT8>(*p);
  Data[At++ & (HARNESS_LOG_SIZE - 1)] = '\n';
  __atomic_store_n(&Log()->Written, At, __ATOMIC_RELEASE);
}

void WriteLine(const CHAR8 *Text) {
  if (ToMemory) {
    LogLine(Text);
    return;
  }
  for (const CHAR8 *p = Text; *p != 0; ++p) CpuIoWrite8(DEBUG_CONSOLE_PORT, static_cast<UINT8>(*p));
  CpuIoWrite8(DEBUG_CONSOLE_PORT, '\n');
}

StatusText::StatusText(EFI_STATUS Status) {
  const CHAR8 *Name = EfiStatusName(Status);
  if (Name != nullptr) {
    NarrowFormat(Text, sizeof(Text), "%a", Name);
  } else {
    NarrowFormat(Text, sizeof(Text), "0x%016lx", Status);
  }
}

GuidText::GuidText(const EFI_GUID &Guid) {
  const CHAR8 *Name = KnownGuidName(Guid);
  if (Name != nullptr) {
    NarrowFormat(Text, sizeof(Text), "%a", Name);
  } else {
    NarrowFormat(Text, sizeof(Text), "%g", &Guid);
  }
}

void Exit(UINT8 Code) {
  Say("verdict: %a", Code == EXIT_PASSED ? "passed" : "failed");
  CpuIoWrite8(DEBUG_EXIT_PORT, Code);
  // Without the exit device the machine just stops here.
  for (;;) {
    CpuDisableInterrupts();
    CpuPause();
  }
}

struct IdtGate {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Type;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IdtGate) == 16, "64-bit interrupt gate");

#define EXCEPTION_COUNT 32
#define EXCEPTION_ENTRY_SIZE 16

// The eight bytes right below the IDT hold the address of the PEI services
// table pointer: that is where a PEI module looks for it.
struct alignas(16) IdtWithServicesSlot {
  UINT64 Unused;
  UINT64 ServicesSlot;
  IdtGate Gates[EXCEPTION_COUNT];
};
static IdtWithServicesSlot Idt;

void IdtInit(UINT64 ServicesPointerSlotValue) {
  Idt.ServicesSlot = ServicesPointerSlotValue;
  for (UINT32 i = 0; i < EXCEPTION_COUNT; ++i) {
    UINT64 Entry = reinterpret_cast<UINT64>(ExceptionEntries) + i * EXCEPTION_ENTRY_SIZE;
    Idt.Gates[i] = {static_cast<UINT16>(Entry),       SEL_CODE64, 0, 0x8E, static_cast<UINT16>(Entry >> 16),
                    static_cast<UINT32>(Entry >> 32), 0};
  }
  IA32_DESCRIPTOR Idtr = {sizeof(Idt.Gates) - 1, reinterpret_cast<UINT64>(Idt.Gates)};
  CpuWriteIdtr(&Idtr);
}

// Frame: vector, error code, then what the processor pushed (RIP, CS, RFLAGS,
// RSP, SS).
extern "C" [[noreturn]] void HarnessException(const UINT64 *Frame) {
  UINT64 Rip = Frame[2];
  const LoadedImage *Image = ImageAt(Rip);
  UINT64 Cr2 = HarnessReadCr2();
  Say("exception: vector=%d error=0x%lx rip=0x%lx image=%a offset=0x%lx cs=0x%lx rflags=0x%lx rsp=0x%lx cr2=0x%lx",
      Frame[0], Frame[1], Rip, Image != nullptr ? Image->Name : "harness", Image != nullptr ? Rip - Image->Base : Rip,
      Frame[3], Frame[4], Frame[5], Cr2);
  Exit(EXIT_FAILED);
}
