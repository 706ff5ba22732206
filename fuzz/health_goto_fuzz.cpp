// The health manager's goto-target walk over another driver's package list,
// handed over as its exact bytes: nothing past them may be read.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "health_manager/health_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> List(Data, Data + Size);
  EFI_GUID FormSet;
  if (!FindDriverHealthFormSet(List.empty() ? nullptr : List.data(), List.size(), &FormSet)) {
    const EFI_GUID Zero = {};
    if (memcmp(&FormSet, &Zero, sizeof(Zero)) != 0) __builtin_trap();  // no form set gives the zero GUID
  }
  return 0;
}
