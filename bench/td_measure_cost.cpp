// TdMeasure's boot cost, counted by tools/count_instructions.sh under
// callgrind: td_measure_cost entry runs the module's entry point in a trust
// domain on a Q35 machine (the power-management block enabled, the trust
// domain probed, the measurement service installed) with instrumentation on
// around that call only. One module per program.
#include <valgrind/callgrind.h>

#include <stdio.h>
#include <string.h>

#include "host/devices/chipset.h"
#include "host/pei/pei_core.h"
#include "td_measure/td_measure.h"

int main(int argc, char **argv) {
  if (argc != 3 || strcmp(argv[1], "--count") != 0 || strcmp(argv[2], "entry") != 0) {
    fprintf(stderr, "usage: %s --count entry\n", argv[0]);
    return 2;
  }
  quna::Machine Machine({.tdx = true});
  quna::Chipset Chipset(Machine, quna::ChipsetKind::Q35);
  quna::PeiCore Core(Machine);
  CALLGRIND_START_INSTRUMENTATION;
  EFI_STATUS Status = TdMeasureEntry(nullptr, Core.services());
  CALLGRIND_STOP_INSTRUMENTATION;
  return Status == EFI_SUCCESS && Core.Ppis().size() == 1 ? 0 : 1;
}
