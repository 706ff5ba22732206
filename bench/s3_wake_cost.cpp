// S3Wake's boot cost, counted by tools/count_instructions.sh under callgrind:
// s3_wake_cost entry runs the module's entry point on a normal boot of a Q35
// machine (the power-management block enabled, the saved-state region
// prepared, the resume service installed) with instrumentation on around
// that call only. One module per program.
#include <valgrind/callgrind.h>

#include <stdio.h>
#include <string.h>

#include "host/devices/chipset.h"
#include "host/pei/pei_core.h"
#include "s3_wake/s3_wake.h"

int main(int argc, char **argv) {
  if (argc != 3 || strcmp(argv[1], "--count") != 0 || strcmp(argv[2], "entry") != 0) {
    fprintf(stderr, "usage: %s --count entry\n", argv[0]);
    return 2;
  }
  quna::Machine Machine;
  quna::Chipset Chipset(Machine, quna::ChipsetKind::Q35);
  quna::PeiCore Core(Machine);
  CALLGRIND_START_INSTRUMENTATION;
  EFI_STATUS Status = S3WakeEntryPoint(nullptr, Core.services());
  CALLGRIND_STOP_INSTRUMENTATION;
  return Status == EFI_SUCCESS ? 0 : 1;
}
