// The page services: the same requests get the same guest addresses, and
// requests that cannot be met are refused without throwing.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_test_support.h"
#include "host/machine/guest_pages.h"
#include "host/machine/machine.h"

using namespace dxe_test;

namespace {

// The pages of a run of requests, as firmware code makes them.
std::vector<EFI_PHYSICAL_ADDRESS> PagesOfARun(DxeCore &core) {
  EFI_BOOT_SERVICES *bs = core.BootServices();
  std::vector<EFI_PHYSICAL_ADDRESS> got;
  auto take = [&](EFI_ALLOCATE_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS at) {
    EXPECT_EQ(EFI_SUCCESS, bs->AllocatePages(type, EfiBootServicesData, pages, &at));
    got.push_back(at);
  };
  take(AllocateAnyPages, 3, 0);
  take(AllocateAnyPages, 1, 0);
  take(AllocateMaxAddress, 2, quna::kDxeMemoryBase + 0x10000 - 1);
  take(AllocateAddress, 1, quna::kDxeMemoryBase + 0x100000);
  EXPECT_EQ(EFI_SUCCESS, bs->FreePages(got[0] + 0x1000, 1));
  take(AllocateAnyPages, 1, 0);  // the page just freed
  // Host code takes its pages from the same allocator.
  got.push_back(*core.GuestMemory().Allocate(1));
  return got;
}

// Two fresh cores that make the same requests get the same addresses, in
// guest memory, wherever the host put anything else.
TEST(DxeCorePages, TheSameRequestsGetTheSameGuestAddresses) {
  constexpr EFI_PHYSICAL_ADDRESS kTop = quna::kDxeMemoryBase + quna::kDxeMemorySize;
  const std::vector<EFI_PHYSICAL_ADDRESS> expected = {
      kTop - 0x3000, kTop - 0x4000, quna::kDxeMemoryBase + 0xE000, quna::kDxeMemoryBase + 0x100000,
      kTop - 0x2000, kTop - 0x5000};
  std::vector<EFI_PHYSICAL_ADDRESS> first;
  {
    DxeCore core;
    first = PagesOfARun(core);
  }
  std::vector<void *> elsewhere;  // the host's heap moves on between the two
  for (int i = 0; i < 100; ++i) elsewhere.push_back(malloc(4096));
  {
    DxeCore core;
    EXPECT_EQ(first, PagesOfARun(core));
  }
  for (void *p : elsewhere) free(p);
  EXPECT_EQ(expected, first);
}

TEST(DxeCorePages, RequestsThatCannotBeMet) {
  quna::Machine machine;
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &at));
  // Fresh pages are not zero, and are guest memory of the machine.
  EXPECT_EQ(0xAF, *reinterpret_cast<volatile UINT8 *>(at + 0x1FFF));
  EXPECT_TRUE(machine.Contains(at, 0x2000));
  const EFI_PHYSICAL_ADDRESS taken = at;
  const struct {
    const char *what;
    EFI_ALLOCATE_TYPE type;
    UINT32 memory_type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS at;
    EFI_STATUS expected;
  } cases[] = {
      {"a page taken already", AllocateAddress, EfiBootServicesData, 1, taken + 0x1000, EFI_NOT_FOUND},
      {"an address inside a page", AllocateAddress, EfiBootServicesData, 1, taken - 0x1000 + 8, EFI_NOT_FOUND},
      {"an address outside guest memory", AllocateAddress, EfiBootServicesData, 1, 0x1000, EFI_NOT_FOUND},
      {"below guest memory", AllocateMaxAddress, EfiBootServicesData, 1, quna::kDxeMemoryBase - 1, EFI_NOT_FOUND},
      {"more than there is", AllocateAnyPages, EfiBootServicesData, quna::kDxeMemorySize / 0x1000, 0,
       EFI_OUT_OF_RESOURCES},
      {"no pages", AllocateAnyPages, EfiBootServicesData, 0, 0, EFI_NOT_FOUND},
      {"conventional memory", AllocateAnyPages, EfiConventionalMemory, 1, 0, EFI_INVALID_PARAMETER},
      {"an undefined type", AllocateAnyPages, 16, 1, 0, EFI_INVALID_PARAMETER},
      {"an undefined allocation type", (EFI_ALLOCATE_TYPE)3, EfiBootServicesData, 1, 0, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    EFI_PHYSICAL_ADDRESS address = c.at;
    EXPECT_EQ(c.expected, bs->AllocatePages(c.type, (EFI_MEMORY_TYPE)c.memory_type, c.pages, &address)) << c.what;
    EXPECT_EQ(c.at, address) << c.what << ": the address is left alone";
  }
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr));
  EXPECT_EQ(2u, core.GuestMemory().TakenPages());
  // Frees: only pages that are taken, whole pages only.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->FreePages(taken + 8, 1));
  EXPECT_EQ(EFI_NOT_FOUND, bs->FreePages(taken - 0x1000, 2));
  EXPECT_EQ(EFI_SUCCESS, bs->FreePages(taken, 2));
  EXPECT_EQ(EFI_NOT_FOUND, bs->FreePages(taken, 1));
  core.FailCall("AllocatePages", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &at));
  EXPECT_EQ(0u, core.GuestMemory().TakenPages());
}

// Pages the host holds already: the services answer, nothing is thrown
// through the caller, and the cause is a violation.
TEST(DxeCorePages, ARangeInUseIsAViolationNotAThrow) {
  quna::GuestPages squatter(quna::kDxeMemoryBase, quna::kGuestPageSize);
  DxeCore core;
  Violations v;
  v.Attach(core);
  EFI_PHYSICAL_ADDRESS at = 0;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, core.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &at));
  EXPECT_EQ(EFI_NOT_FOUND, core.BootServices()->FreePages(quna::kDxeMemoryBase, 1));
  EXPECT_TRUE(v.Contains("the DXE core's pages: cannot map guest memory at 0x10000000"))
      << (v.list.empty() ? "" : v.list[0]);
}

}  // namespace
