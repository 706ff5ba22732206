// The pool: its accounting, its checks of every free and of the bytes around
// each block, and its fault injection.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_test_support.h"

using namespace dxe_test;

namespace {

TEST(DxeCorePool, AccountsBlocksBytesAndPeak) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  VOID *a = nullptr, *b = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiBootServicesData, 100, &a));
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiBootServicesData, 28, &b));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 8);
  EXPECT_EQ(2u, core.OutstandingPoolBlocks());
  EXPECT_EQ(128u, core.OutstandingPoolBytes());
  EXPECT_TRUE(core.IsPoolBlock(a));
  EXPECT_FALSE(core.IsPoolBlock(static_cast<UINT8 *>(a) + 1));
  EXPECT_EQ(EFI_SUCCESS, bs->FreePool(a));
  EXPECT_EQ(28u, core.OutstandingPoolBytes());
  EXPECT_EQ(128u, core.PeakPoolBytes());
  EXPECT_EQ(2u, core.AllocationCount());
  EXPECT_EQ(EFI_SUCCESS, bs->FreePool(b));
  EXPECT_EQ(0u, core.OutstandingPoolBlocks());
}

TEST(DxeCorePool, ALeakIsReportedWhenTheCoreEnds) {
  Violations v;
  {
    DxeCore core;
    v.Attach(core);
    VOID *p = nullptr;
    core.BootServices()->AllocatePool(EfiBootServicesData, 77, &p);
  }
  ASSERT_EQ(1u, v.list.size());
  EXPECT_TRUE(v.Contains("1 pool block(s), 77 bytes")) << v.list[0];
  EXPECT_TRUE(v.Contains("AllocatePool")) << v.list[0];
}

TEST(DxeCorePool, DoubleAndForeignFreesAreViolations) {
  DxeCore core;
  Violations v;
  v.Attach(core);
  EFI_BOOT_SERVICES *bs = core.BootServices();
  VOID *p = nullptr;
  bs->AllocatePool(EfiBootServicesData, 8, &p);
  EXPECT_EQ(EFI_SUCCESS, bs->FreePool(p));
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->FreePool(p));
  int local = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->FreePool(&local));
  ASSERT_EQ(2u, v.list.size());
  EXPECT_TRUE(v.Contains("already freed"));
  EXPECT_TRUE(v.Contains("not a pool block"));
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the header and the canary are poisoned: a read one
// byte past the block, or one byte before it, is reported where it happens.
TEST(DxeCorePool, AReadPastEitherEndIsReportedAtOnce) {
  for (ptrdiff_t At : {(ptrdiff_t)16, (ptrdiff_t)-1}) {
    SCOPED_TRACE(At);
    EXPECT_DEATH(
        {
          DxeCore core;
          VOID *p = nullptr;
          core.BootServices()->AllocatePool(EfiBootServicesData, 16, &p);
          volatile UINT8 *bytes = static_cast<UINT8 *>(p);
          (void)bytes[At];
        },
        "use-after-poison");
  }
  // The block's own bytes, its last one included, are the caller's.
  DxeCore core;
  VOID *p = nullptr;
  core.BootServices()->AllocatePool(EfiBootServicesData, 16, &p);
  volatile UINT8 *bytes = static_cast<UINT8 *>(p);
  EXPECT_EQ(0xAF, bytes[15]);
  core.BootServices()->FreePool(p);
}
#else
TEST(DxeCorePool, AWritePastTheEndShowsAtTheFree) {
  DxeCore core;
  Violations v;
  v.Attach(core);
  VOID *p = nullptr;
  core.BootServices()->AllocatePool(EfiBootServicesData, 16, &p);
  // Into the canary after the block (still inside the core's own allocation).
  static_cast<UINT8 *>(p)[16] ^= 0xFF;
  core.BootServices()->FreePool(p);
  EXPECT_TRUE(v.Contains("written past its end"));
}
#endif

TEST(DxeCorePool, FailsTheNthAllocationFromNow) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  core.FailAllocation(2);
  VOID *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiBootServicesData, 8, &a));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->AllocatePool(EfiBootServicesData, 8, &b));
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiBootServicesData, 8, &c));
  // The core's own pool results count too: LocateHandleBuffer's array.
  core.FailAllocation(1);
  UINTN n = 0;
  EFI_HANDLE *handles = nullptr;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &handles));
  core.FailAllAllocations(true);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->AllocatePool(EfiBootServicesData, 8, &b));
  EXPECT_EQ(nullptr, core.DevicePathUtilities()->CreateDeviceNode(1, 1, 6));
  core.FailAllAllocations(false);
  EXPECT_EQ(6u, core.AllocationCount());
  bs->FreePool(a);
  bs->FreePool(c);
}

}  // namespace
