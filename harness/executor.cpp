// The boot-script executor stand-in and what it checks of the resume so far.
#include "harness/harness.h"
#include "support/cpu/cpu.h"
#include "support/strings/strings.h"
#include "support/uefi/acpi.h"

// Runs on a wake with the return context at Context2, reports the state the resume has left and
// hands a script status back through that context. Entry and Stack are read from it first and used
// only at the end, for the jump back. CurrentStep and CurrentPlan must be set, as both are
// dereferenced unchecked. Mismatches and a failed replay are reported, but do not keep the
// function from returning.
extern "C" VOID EFIAPI ExecutorStandIn(UINT64 Context1, UINT64 Context2, UINT64 EntryRsp) {
  HarnessMark(MarkExecutor);
  Say("executor: context1=0x%lx context2=0x%lx rsp=0x%lx stack-top=0x%lx", Context1, Context2, EntryRsp,
      (HARNESS_SCRIPT_STACK + HARNESS_SCRIPT_STACK_SIZE) & ~0xFULL);
  UINT64 Entry = Get<UINT64>(Context2 + S3_RETURN_CONTEXT_ENTRY),
         Stack = Get<UINT64>(Context2 + S3_RETURN_CONTEXT_STACK);
  Say("return-context: cs=0x%x entry-image=%a stack=0x%lx idt-limit=0x%x idt-base=0x%lx",
      Get<UINT16>(Context2 + S3_RETURN_CONTEXT_CS), ImageNameAt(Entry), Stack,
      Get<UINT16>(Context2 + S3_RETURN_CONTEXT_IDT_LIMIT), Get<UINT64>(Context2 + S3_RETURN_CONTEXT_IDT_BASE));
  IA32_DESCRIPTOR Gdtr, Idtr;
  CpuReadGdtr(&Gdtr);
  CpuReadIdtr(&Idtr);
  Say("executor: gdt-limit=0x%x gdt-image=%a idt-base=0x%lx cs=0x%x", Gdtr.Limit, ImageNameAt(Gdtr.Base), Idtr.Base,
      CpuReadCs());
  // Each home area is compared with its copy over the whole context size, so one differing byte
  // gives "not-restored".
  Say("restore: resume-context=%a executor-context=%a",
      CompareBytes(At(S3_CONTEXT_HOME), At(S3_CONTEXT_COPY), S3_RESUME_CONTEXT_SIZE) == 0 ? "restored" : "not-restored",
      CompareBytes(At(S3_EXECUTOR_CONTEXT_HOME), At(S3_EXECUTOR_CONTEXT_COPY), S3_EXECUTOR_CONTEXT_SIZE) == 0
          ? "restored"
          : "not-restored");
  if (CurrentStep->SmmPath) {
    // What the resume left on every processor, then the processors parked
    // for the operating system.
    for (UINT32 Cpu = 0; Cpu < MpCpuCount(); ++Cpu) {
      // MpRunOn waits for the procedure, so the lines of one processor end before the next begins.
      // MpPark has to follow the loop: a parked processor takes no more work.
      MpRunOn(Cpu, CheckMtrrs, nullptr);
      Say("smi: cpu=%d count=%d", Cpu, SmiCountOf(Cpu));
    }
    SmmReportLock();
    MpPark();
  }
  // The harness's own wakes report what their step plants; an operating
  // system's wake replays the boot script that its context names.
  EFI_STATUS Status = CurrentStep->ScriptStatus;
  if (CurrentPlan->Os) {
    const Chipset &C = FindChipset();
    ChipsetReport(C, "before-script");
    // The script's address comes from the home area compared above, not from the copy.
    UINT64 Script = Get<UINT64>(S3_EXECUTOR_CONTEXT_HOME + EXECUTOR_CONTEXT_SCRIPT);
    Status = ScriptReplay(Script, FALSE);
    HarnessMark(MarkScript);
    Say("script-run: script=0x%lx status=%r", Script, Status);
    ChipsetReport(C, "after-script");
    if (!CurrentStep->SmmPath) CheckMtrrs(nullptr);  // the others are parked
    UINT64 Facs = Get<UINT64>(S3_CONTEXT_HOME + S3_RESUME_CONTEXT_FACS);
    Say("facs: address=0x%lx waking-vector=0x%x x-waking-vector=0x%lx", Facs,
        Get<UINT32>(Facs + ACPI_FACS_WAKING_VECTOR_OFFSET), Get<UINT64>(Facs + ACPI_FACS_X_WAKING_VECTOR_OFFSET));
  }
  // For an operating system this is the replay's result, such as EFI_NOT_FOUND without a
  // signature; otherwise the step's planned status.
  Put<UINT64>(Context2 + S3_RETURN_CONTEXT_STATUS, Status);
  Put<UINT64>(Context2 + S3_RETURN_CONTEXT_REAL_MODE_TRANSFER, reinterpret_cast<UINT64>(HarnessRealModeTransfer));
  Say("executor: script-status=%d returns", Status);
  HarnessMark(MarkReturns);
  HarnessReturnThrough(Entry, Context1, Context2, Stack);
}

extern "C" [[noreturn]] void HarnessWakeReturned(VOID) { Fail("wake: the resume came back to the executor"); }
