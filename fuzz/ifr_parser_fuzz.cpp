// The browser's IFR parser over any forms package.
#include <stdint.h>

#include "host/browser/ifr_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<quna::FormSet> sets;
  std::string error;
  quna::ParseFormsPackage(Data, Size, &sets, &error);
  return 0;
}
