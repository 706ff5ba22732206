// The application processors: started with INIT-SIPI-SIPI into the harness's
// long mode, where each waits for work on a mailbox of its own, and parked
// again with INIT (the wait-for-SIPI state an operating system starts them
// from). The MP services PPI of the SMM path runs its procedure on them all.
#include "harness/harness.h"
#include "support/cpu/cpu.h"
#include "support/strings/strings.h"

#define APIC_BASE 0xFEE00000ULL
#define APIC_ID 0x20
#define APIC_ICR_LOW 0x300
#define APIC_ICR_HIGH 0x310
#define ICR_INIT 0x500U
#define ICR_STARTUP 0x600U
#define ICR_LEVEL_ASSERT 0x4000U
#define ICR_ALL_BUT_SELF 0xC0000U
#define FW_CFG_CPU_COUNT 0x05
#define PM_TIMER_OFFSET 8
#define PM_TIMER_HZ 3579545ULL

struct ApMailbox {
  volatile UINT32 ApicId;
  volatile UINT32 Ready;  // waiting for work
  MP_PROCEDURE volatile Job;
  VOID *volatile Argument;
};

extern "C" {
volatile UINT32 ApArrivals;  // counted by processors.S
extern const UINT8 ApStart16[];
}
static ApMailbox Mailboxes[HARNESS_MAX_CPUS - 1];
// Processor n (n >= 1) is the application processor of the nth lowest APIC ID.
static ApMailbox *ByNumber[HARNESS_MAX_CPUS];
static UINT32 Cpus = 1, BspApicId;
static UINT16 TimerPort;
static IA32_DESCRIPTOR BspIdtr;

static UINT32 ApicIdHere(VOID) { return CpuMmioRead32(APIC_BASE + APIC_ID) >> 24; }

// The 24-bit PM timer: the only clock every boot has once the PM block is on.
static UINT32 TimerNow(VOID) { return CpuIoRead32(TimerPort) & 0xFFFFFF; }

template <typename Condition>
static BOOLEAN WaitUntil(Condition Done, UINT32 Microseconds) {
  UINT64 Limit = Microseconds * PM_TIMER_HZ / 1000000, Elapsed = 0;
  UINT32 Last = TimerNow();
  while (!Done()) {
    UINT32 Now = TimerNow();
    Elapsed += (Now - Last) & 0xFFFFFF;
    Last = Now;
    if (Elapsed > Limit) return Done();
    CpuPause();
  }
  return TRUE;
}

static void Delay(UINT32 Microseconds) {
  WaitUntil([] { return FALSE; }, Microseconds);
}

// No wait on the delivery status: the harness awaits each command's effect
// where it matters (an application processor's mailbox, an SMI's count).
void SendIpi(UINT32 Command, UINT32 ApicId) {
  CpuMmioWrite32(APIC_BASE + APIC_ICR_HIGH, ApicId << 24);
  CpuMmioWrite32(APIC_BASE + APIC_ICR_LOW, Command);
}

extern "C" [[noreturn]] void ApMain(UINT32 Arrival) {
  ApMailbox &Me = Mailboxes[Arrival];
  CpuWriteIdtr(&BspIdtr);
  Me.ApicId = ApicIdHere();
  __atomic_store_n(&Me.Ready, 1, __ATOMIC_RELEASE);
  for (;;) {
    MP_PROCEDURE Job = __atomic_load_n(&Me.Job, __ATOMIC_ACQUIRE);
    if (Job == nullptr) {
      CpuPause();
      continue;
    }
    Job(Me.Argument);
    __atomic_store_n(&Me.Job, nullptr, __ATOMIC_RELEASE);
  }
}

void MpStart(UINT16 PmBase) {
  TimerPort = static_cast<UINT16>(PmBase + PM_TIMER_OFFSET);
  UINT16 Count = 0;
  FwCfgRead(FW_CFG_CPU_COUNT, &Count, sizeof(Count));
  if (Count > HARNESS_MAX_CPUS)
    Fail("ap: the machine has %d processors; the harness runs 1 to %d", Count, HARNESS_MAX_CPUS);
  Cpus = Count;
  BspApicId = ApicIdHere();
  if (Cpus == 1) {
    Say("ap: started=0 bsp-apic-id=%d", BspApicId);
    return;
  }
  UINT64 Start = reinterpret_cast<UINT64>(ApStart16);  // a page below 1 MiB (harness.ld)
  ClearBytes(Mailboxes, sizeof(Mailboxes));
  __atomic_store_n(&ApArrivals, 0, __ATOMIC_RELEASE);
  CpuReadIdtr(&BspIdtr);
  SendIpi(ICR_ALL_BUT_SELF | ICR_LEVEL_ASSERT | ICR_INIT, 0);
  Delay(10000);
  for (int i = 0; i < 2; ++i) {
    SendIpi(ICR_ALL_BUT_SELF | ICR_STARTUP | static_cast<UINT32>(Start >> 12), 0);
    Delay(200);
  }
  UINT32 Aps = Cpus - 1;
  auto AllReady = [Aps] {
    for (UINT32 i = 0; i < Aps; ++i)
      if (__atomic_load_n(&Mailboxes[i].Ready, __ATOMIC_ACQUIRE) == 0) return FALSE;
    return TRUE;
  };
  if (!WaitUntil(AllReady, 1000000)) Fail("ap: %d of %d application processors started", ApArrivals, Aps);
  // Numbered by APIC ID, so that a processor keeps its number across boots.
  for (UINT32 i = 0; i < Aps; ++i) {
    UINT32 n = i + 1;
    while (n > 1 && ByNumber[n - 1]->ApicId > Mailboxes[i].ApicId) {
      ByNumber[n] = ByNumber[n - 1];
      --n;
    }
    ByNumber[n] = &Mailboxes[i];
  }
  CHAR8 Ids[8 * HARNESS_MAX_CPUS] = {};
  UINTN Used = 0;
  for (UINT32 n = 1; n < Cpus; ++n)
    Used += NarrowFormat(Ids + Used, sizeof(Ids) - Used, n == 1 ? "%d" : ",%d", ByNumber[n]->ApicId);
  Say("ap: started=%d bsp-apic-id=%d apic-ids=%a", Aps, BspApicId, Ids);
}

UINT32 MpCpuCount(VOID) { return Cpus; }

UINT32 MpApicId(UINT32 Cpu) { return Cpu == 0 ? BspApicId : ByNumber[Cpu]->ApicId; }

UINT32 MpCurrentCpu(VOID) {
  UINT32 Id = ApicIdHere();
  for (UINT32 n = 1; n < Cpus; ++n)
    if (ByNumber[n]->ApicId == Id) return n;
  return 0;
}

static void Post(UINT32 Cpu, MP_PROCEDURE Procedure, VOID *Argument) {
  ByNumber[Cpu]->Argument = Argument;
  __atomic_store_n(&ByNumber[Cpu]->Job, Procedure, __ATOMIC_RELEASE);
}

static void AwaitAll(VOID) {
  for (UINT32 n = 1; n < Cpus; ++n)
    if (!WaitUntil([n] { return __atomic_load_n(&ByNumber[n]->Job, __ATOMIC_ACQUIRE) == nullptr; }, 2000000))
      Fail("ap: processor %d (APIC ID %d) did not finish its work", n, ByNumber[n]->ApicId);
}

void MpRunOn(UINT32 Cpu, MP_PROCEDURE Procedure, VOID *Argument) {
  if (Cpu == 0) {
    Procedure(Argument);
    return;
  }
  Post(Cpu, Procedure, Argument);
  AwaitAll();
}

void MpRunOnAll(MP_PROCEDURE Procedure, VOID *Argument) {
  for (UINT32 n = 1; n < Cpus; ++n) Post(n, Procedure, Argument);
  Procedure(Argument);
  AwaitAll();
}

void MpPark(VOID) {
  if (Cpus > 1) {  // a machine of one processor has none to park, nor to wait for
    SendIpi(ICR_ALL_BUT_SELF | ICR_LEVEL_ASSERT | ICR_INIT, 0);
    Delay(1000);
  }
  Say("ap: parked=%d", Cpus - 1);
}

// ---------------------------------------------------------------------------
// The MP services PPI: the eighth member alone.

static EFI_STATUS EFIAPI MpUnused(MP_SERVICES_PPI *) { Fail("mp: unexpected call of a member other than the eighth"); }

static EFI_STATUS EFIAPI MpRunOnAllCpus(MP_SERVICES_PPI *, MP_PROCEDURE Procedure, UINTN Timeout, VOID *Argument) {
  Say("mp: run-on-all-cpus procedure-image=%a timeout=%d argument=0x%lx cpus=%d",
      ImageNameAt(reinterpret_cast<UINT64>(Procedure)), Timeout, reinterpret_cast<UINT64>(Argument), Cpus);
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  MpRunOnAll(Procedure, Argument);
  return EFI_SUCCESS;
}

MP_SERVICES_PPI MpServicesPpi = {MpUnused, MpUnused, MpUnused, MpUnused, MpUnused, MpUnused, MpUnused, MpRunOnAllCpus};
