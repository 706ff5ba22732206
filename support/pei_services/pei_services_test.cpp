#include "support/pei_services/pei_services.h"

#include <gtest/gtest.h>

#include "host/machine/machine.h"

namespace quna {
namespace {

TEST(PeiServicesTable, FoundInTheEightBytesBelowTheIdt) {
  Machine m;
  const EFI_PEI_SERVICES *table = reinterpret_cast<const EFI_PEI_SERVICES *>(0x1234);
  m.WriteGuest64(0x700000 - 8, reinterpret_cast<uint64_t>(&table));
  m.Cpu(0).idtr = {0xFFF, 0x700000};
  EXPECT_EQ(&table, PeiServicesTablePointer());
}

}  // namespace
}  // namespace quna
