// The plans: which resumes one run of the emulator goes through. The test
// driver names the plan in the fw_cfg file opt/quna/plan.
#include "harness/harness.h"
#include "support/strings/strings.h"

static const Step CycleSteps[] = {
    {"wake64", WakeVector::Bits64, TRUE, 0, FALSE, 0, FALSE},
    {"wake32", WakeVector::Bits32, FALSE, 1, FALSE, 0, FALSE},
    // The return context (44 bytes) fits the pool exactly.
    {"wake16", WakeVector::Bits16, FALSE, 0, FALSE, 44, FALSE},
};
static const Step NoVectorSteps[] = {{"no-vector", WakeVector::None, FALSE, 0, FALSE, 0, FALSE}};
static const Step DamagedSteps[] = {{"damaged", WakeVector::Bits64, FALSE, 0, TRUE, 0, FALSE}};
// One byte short of the return context.
static const Step NoPoolSteps[] = {{"no-pool", WakeVector::Bits64, FALSE, 0, FALSE, 43, FALSE}};
// Records without the store's signature were not preserved: nothing to resume.
static const Step NoSignatureSteps[] = {{"no-signature", WakeVector::Bits64, FALSE, 0, FALSE, 0, TRUE}};
// Linux's own sleeps: without the SMRAM HOB, and with it (MM access, MP
// services and the SMM resume record).
static const Step LinuxSteps[] = {{"linux", WakeVector::None, FALSE, 0, FALSE, 0, FALSE}};
static const Step LinuxSmmSteps[] = {{"linux-smm", WakeVector::None, TRUE, 0, FALSE, 0, FALSE}};
// Waking vectors that fault: the run ends in a triple fault.
static const Step Fault16Steps[] = {{"fault16", WakeVector::Fault16, FALSE, 0, FALSE, 0, FALSE}};
// The wake finds the harness's copy in memory changed: it must copy itself again.
static const Step DamagedCopySteps[] = {{"damaged-copy", WakeVector::Bits16, FALSE, 0, FALSE, 0, FALSE, TRUE}};
static const Step Fault32Steps[] = {{"fault32", WakeVector::Fault32, FALSE, 0, FALSE, 0, FALSE}};
static const Plan Plans[] = {
    {"cycle", CycleSteps, 3, FALSE},
    {"no-vector", NoVectorSteps, 1, FALSE},
    {"damaged", DamagedSteps, 1, FALSE},
    {"damaged-copy", DamagedCopySteps, 1, FALSE},
    {"no-pool", NoPoolSteps, 1, FALSE},
    {"no-signature", NoSignatureSteps, 1, FALSE},
    {"checks", nullptr, 0, FALSE},
    {"exception", nullptr, 0, TRUE},
    {"support", nullptr, 0, FALSE, TRUE},
    {"linux", LinuxSteps, 1, FALSE, FALSE, TRUE},
    {"linux-smm", LinuxSmmSteps, 1, FALSE, FALSE, TRUE},
    {"script", nullptr, 0, FALSE, FALSE, FALSE, TRUE},
    {"fault16", Fault16Steps, 1, FALSE},
    {"fault32", Fault32Steps, 1, FALSE},
};

const Plan &ReadPlan(VOID) {
  CHAR8 Name[32] = {};
  UINT16 Selector = 0;
  UINT32 Size = FwCfgFind("opt/quna/plan", &Selector);
  if (Size == 0 || Size >= sizeof(Name)) Fail("plan: no fw_cfg file opt/quna/plan");
  FwCfgRead(Selector, Name, Size);
  for (const Plan &p : Plans)
    if (NarrowCompareBounded(p.Name, Name, sizeof(Name)) == 0) return p;
  Fail("plan: unknown plan %a", Name);
}
