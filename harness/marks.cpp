// Time-stamp counter marks of each boot's phases, kept in memory rather than
// printed: a line on the console costs the emulator far more than the phase
// it would time. The benchmark reads the rows after the run
// (bench/linux_resume.py --phases); the cold boot names the phases.
#include "harness/harness.h"

static const CHAR8 *const MarkNames[] = {"start32", "copied",     "long-mode", "real-mode", "main",   "plan",
                                         "loaded",  "td-measure", "s3-wake",   "mp",        "smbase", "mtrrs",
                                         "parked",  "resume",     "executor",  "script",    "returns"};
static_assert(sizeof(MarkNames) / sizeof(MarkNames[0]) == MarkCount, "a name for every mark");
static_assert(HARNESS_MARK_ROWS + HARNESS_MARK_ROW_COUNT * HARNESS_MARK_ROW_SIZE <= HARNESS_SCRIPT_STACK,
              "the marks below the boot-script stack");

void MarksBegin(UINT32 Boot) {
  if (Boot >= HARNESS_MARK_ROW_COUNT) Boot = HARNESS_MARK_ROW_COUNT - 1;
  UINT64 Row = HARNESS_MARK_ROWS + Boot * HARNESS_MARK_ROW_SIZE;
  ClearBytes(At(Row), HARNESS_MARK_ROW_SIZE);
  CopyBytes(At(Row), At(HARNESS_MARK_EARLY), 8 * MARK_EARLY_COUNT);
  Put<UINT64>(HARNESS_MARK_NEXT, Row + 8 * MARK_EARLY_COUNT);
  Put<UINT64>(HARNESS_MARK_END, Row + HARNESS_MARK_ROW_SIZE);
}

void MarksReport(VOID) {
  CHAR8 Names[256];
  UINTN Used = 0;
  for (UINT32 i = 0; i < MarkCount; ++i)
    Used += NarrowFormat(Names + Used, sizeof(Names) - Used, i == 0 ? "%a" : ",%a", MarkNames[i]);
  Say("marks: rows=0x%lx row-size=0x%x row-count=%d phases=%a", HARNESS_MARK_ROWS, HARNESS_MARK_ROW_SIZE,
      HARNESS_MARK_ROW_COUNT, Names);
}
