#include "host/pei/mm_ppis.h"

#include <gtest/gtest.h>

#include <vector>

namespace quna {
namespace {

constexpr uint64_t kBase = 0x230000, kSize = 0x2000;

struct Smram {
  Machine machine;
  PeiCore core{machine};
  MmAccess access{core, 2};
  EFI_PEI_MM_ACCESS_PPI *ppi = nullptr;
  Smram() {
    VOID *found = nullptr;
    core.LocatePpi(&EfiPeiMmAccessPpiGuid, 0, nullptr, &found);
    ppi = static_cast<EFI_PEI_MM_ACCESS_PPI *>(found);
  }
  uint8_t Outside(uint64_t address) {  // as code outside SMM reads it
    uint8_t byte = 0;
    machine.ReadGuest(address, &byte, 1);
    return byte;
  }
  uint8_t InSmm(uint64_t address) {
    uint8_t byte = 0;
    access.SmmRead(address, &byte, 1);
    return byte;
  }
};

// The bytes at both ends of the range and those just outside it.
const uint64_t kEdges[] = {kBase - 1, kBase, kBase + kSize - 1, kBase + kSize};

TEST(MmAccess, SmramIsSeenOutsideSmmOnlyWhileOpen) {
  Smram s;
  for (uint64_t a : kEdges) s.machine.WriteGuest8(a, 0x5A);
  s.access.HideWhileClosed(kBase, kSize);
  auto seen = [&](uint8_t (Smram::*read)(uint64_t)) {
    std::vector<uint8_t> bytes;
    for (uint64_t a : kEdges) bytes.push_back((s.*read)(a));
    return bytes;
  };
  const std::vector<uint8_t> hidden = {0x5A, 0xFF, 0xFF, 0x5A}, shown = {0x5A, 0x5A, 0x5A, 0x5A};
  EXPECT_EQ(hidden, seen(&Smram::Outside));
  EXPECT_EQ(shown, seen(&Smram::InSmm));

  // Written in SMM while closed: inside, seen outside once opened; past the
  // end, seen at once.
  s.access.SmmWrite(kBase + kSize - 1, "\x11\x33", 2);
  EXPECT_EQ((std::vector<uint8_t>{0x5A, 0xFF, 0xFF, 0x33}), seen(&Smram::Outside));
  ASSERT_EQ(EFI_SUCCESS, s.ppi->Open(s.core.services(), s.ppi, 0));
  EXPECT_EQ((std::vector<uint8_t>{0x5A, 0x5A, 0x11, 0x33}), seen(&Smram::Outside));
  // Open, outside and SMM see the same memory; a second region changes nothing.
  s.machine.WriteGuest8(kBase, 0x22);
  EXPECT_EQ(0x22, s.InSmm(kBase));
  ASSERT_EQ(EFI_SUCCESS, s.ppi->Close(s.core.services(), s.ppi, 1));
  EXPECT_EQ(0x22, s.Outside(kBase));

  ASSERT_EQ(EFI_SUCCESS, s.ppi->Close(s.core.services(), s.ppi, 0));
  const std::vector<uint8_t> closed = {0x5A, 0xFF, 0xFF, 0x33};
  EXPECT_EQ(closed, seen(&Smram::Outside));
  EXPECT_EQ((std::vector<uint8_t>{0x5A, 0x22, 0x11, 0x33}), seen(&Smram::InSmm));
  // A refused open (locked) keeps it hidden.
  ASSERT_EQ(EFI_SUCCESS, s.ppi->Lock(s.core.services(), s.ppi, 0));
  EXPECT_NE(EFI_SUCCESS, s.ppi->Open(s.core.services(), s.ppi, 0));
  EXPECT_EQ(closed, seen(&Smram::Outside));
}

}  // namespace
}  // namespace quna
