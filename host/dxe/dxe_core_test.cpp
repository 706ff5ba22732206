// Tests of the simulated core's own rules where the modules depend on them:
// the tables, the pool's accounting and checks, the protocol database and its
// by-driver exclusivity, the driver model's connect and stop order, events and
// TPL deferral, the call recorder and fault injection, the reset escape.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "host/machine/guest_pages.h"
#include "host/machine/machine.h"

using quna::DxeCore;

namespace {

// The three GUIDs differ only in their last byte, so a lookup that compared less than the whole
// GUID would mix them up. The first is also spelled out as text in the recorder check of
// InstallMultipleIsAllOrNothing, so a change here must be made there too.
constexpr EFI_GUID kTestProtocolGuid = {0x1F0A4C36, 0x7B1D, 0x4E0C, {0x9B, 0x21, 0x5A, 0x60, 0x8D, 0x11, 0xC2, 0x01}};
constexpr EFI_GUID kChildProtocolGuid = {0x1F0A4C36, 0x7B1D, 0x4E0C, {0x9B, 0x21, 0x5A, 0x60, 0x8D, 0x11, 0xC2, 0x02}};
constexpr EFI_GUID kOtherProtocolGuid = {0x1F0A4C36, 0x7B1D, 0x4E0C, {0x9B, 0x21, 0x5A, 0x60, 0x8D, 0x11, 0xC2, 0x03}};

// A device path: PciRoot(0x0)/Pci(DEV,0x0)[/Vlan(VLAN)], as bytes.
std::vector<UINT8> PciPath(UINT8 Device, int Vlan = -1) {
  // Each node starts with type, subtype and a little-endian 16-bit length. The ACPI node is 12
  // bytes and the PCI node 6, so whatever follows starts at offset 18, which the LocateDevicePath
  // test relies on.
  std::vector<UINT8> p = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
                          HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, Device};
  // A negative Vlan leaves the node out. The id is stored low byte first: 100 becomes 0x64, 0x00.
  // The whole path is 22 bytes without this node and 28 with it.
  if (Vlan >= 0) p.insert(p.end(), {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, (UINT8)Vlan, (UINT8)(Vlan >> 8)});
  p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}
// The result points into the vector's own storage, so the vector must stay alive and keep its size
// for as long as a handle carries the path. Taking a non-const reference stops a caller from
// passing a temporary.
EFI_DEVICE_PATH_PROTOCOL *Dp(std::vector<UINT8> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

// Collects the text of each violation a core reports, so that a test can count them and look for a
// phrase.
struct Violations {
  std::vector<std::string> List;
  void Attach(DxeCore &core) {
    // The callback holds a plain pointer to this object, so it must stay at the same address, and
    // alive, while the core still has something to report.
    core.OnViolation([this](const std::string &m) { List.push_back(m); });
  }
  // A substring match keeps the tests independent of the variable parts of a message, such as
  // addresses.
  bool Contains(const std::string &part) const {
    for (const auto &m : List)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
};

// ---- Tables --------------------------------------------------------------------------

TEST(DxeCoreTables, HeadersCarrySignaturesAndCrcs) {
  // The system table must hand out the same two service tables as the core's accessors. Then each
  // header is checked against its own signature, size and checksum.
  DxeCore core;
  EFI_SYSTEM_TABLE *st = core.SystemTable();
  EXPECT_EQ(core.BootServices(), st->BootServices);
  EXPECT_EQ(core.RuntimeServices(), st->RuntimeServices);
  const struct {
    EFI_TABLE_HEADER *Hdr;
    UINT64 Signature;
    UINT32 Size;
  } cases[] = {{&st->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE)},
               {&core.BootServices()->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES)},
               {&core.RuntimeServices()->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES)}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.Signature, c.Hdr->Signature);
    EXPECT_EQ(c.Size, c.Hdr->HeaderSize);
    // The CRC covers the header including its own CRC32 field, which counts as zero. So the stored
    // value is saved, the field zeroed, the sum taken again, and the value put back before the
    // comparison.
    UINT32 crc = c.Hdr->CRC32, again = 0;
    c.Hdr->CRC32 = 0;
    EXPECT_EQ(EFI_SUCCESS, core.BootServices()->CalculateCrc32(c.Hdr, c.Hdr->HeaderSize, &again));
    c.Hdr->CRC32 = crc;
    EXPECT_EQ(crc, again);
  }
}

// 0xCBF43926 is the published check value of CRC-32 for the nine digits. The length 9 leaves out
// the string's terminating zero; a length of 0 is refused.
TEST(DxeCoreTables, Crc32MatchesTheStandardCheckValue) {
  DxeCore core;
  char text[] = "123456789";
  UINT32 crc = 0;
  EXPECT_EQ(EFI_SUCCESS, core.BootServices()->CalculateCrc32(text, 9, &crc));
  EXPECT_EQ(0xCBF43926u, crc);
  EXPECT_EQ(EFI_INVALID_PARAMETER, core.BootServices()->CalculateCrc32(text, 0, &crc));
}

TEST(DxeCoreTables, ConfigurationTableIsUpdatedInTheSystemTable) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_SYSTEM_TABLE *st = core.SystemTable();
  // Only the addresses of these two matter: they tell the first table from its replacement.
  int a = 1, b = 2;
  EXPECT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(&kTestProtocolGuid, &a));
  ASSERT_EQ(1u, st->NumberOfTableEntries);
  EXPECT_TRUE(GuidEqual(kTestProtocolGuid, st->ConfigurationTable[0].VendorGuid));
  EXPECT_EQ(&a, st->ConfigurationTable[0].VendorTable);
  EXPECT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(&kTestProtocolGuid, &b));  // replaces
  EXPECT_EQ(1u, st->NumberOfTableEntries);
  EXPECT_EQ(&b, core.FindConfigurationTable(kTestProtocolGuid));
  // Adding or replacing an entry changes fields that the header's CRC covers, so the core has to
  // refresh the CRC after each change. A stale one would differ from this recomputed value.
  UINT32 crc = st->Hdr.CRC32, again = 0;
  st->Hdr.CRC32 = 0;
  bs->CalculateCrc32(st, st->Hdr.HeaderSize, &again);
  st->Hdr.CRC32 = crc;
  EXPECT_EQ(crc, again);
  EXPECT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(&kTestProtocolGuid, nullptr));  // deletes
  EXPECT_EQ(0u, st->NumberOfTableEntries);
  // The entry is gone after the delete above, so a second delete finds nothing to remove.
  EXPECT_EQ(EFI_NOT_FOUND, bs->InstallConfigurationTable(&kTestProtocolGuid, nullptr));
}

// ---- Pool ------------------------------------------------------------------------------

TEST(DxeCorePool, AccountsBlocksBytesAndPeak) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  VOID *a = nullptr, *b = nullptr;
  // 100 and 28 bytes make 128 outstanding, which is also the peak. Freeing the first leaves 28,
  // while the peak stays at 128.
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiBootServicesData, 100, &a));
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiBootServicesData, 28, &b));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 8);
  EXPECT_EQ(2u, core.OutstandingPoolBlocks());
  EXPECT_EQ(128u, core.OutstandingPoolBytes());
  EXPECT_TRUE(core.IsPoolBlock(a));
  // A block is known by its start address alone; a pointer into its middle does not count.
  EXPECT_FALSE(core.IsPoolBlock(static_cast<UINT8 *>(a) + 1));
  EXPECT_EQ(EFI_SUCCESS, bs->FreePool(a));
  EXPECT_EQ(28u, core.OutstandingPoolBytes());
  EXPECT_EQ(128u, core.PeakPoolBytes());
  // This counts allocations made, not blocks still held, so the free above does not lower it.
  EXPECT_EQ(2u, core.AllocationCount());
  EXPECT_EQ(EFI_SUCCESS, bs->FreePool(b));
  EXPECT_EQ(0u, core.OutstandingPoolBlocks());
}

TEST(DxeCorePool, ALeakIsReportedWhenTheCoreEnds) {
  // Declared outside the inner block because the leak is reported from the core's destructor, and
  // the list has to outlive the core to receive it.
  Violations v;
  {
    DxeCore core;
    v.Attach(core);
    VOID *p = nullptr;
    core.BootServices()->AllocatePool(EfiBootServicesData, 77, &p);
  }
  ASSERT_EQ(1u, v.List.size());
  // The message gives the number of blocks and their total size, and names the service that
  // allocated them.
  EXPECT_TRUE(v.Contains("1 pool block(s), 77 bytes")) << v.List[0];
  EXPECT_TRUE(v.Contains("AllocatePool")) << v.List[0];
}

TEST(DxeCorePool, DoubleAndForeignFreesAreViolations) {
  DxeCore core;
  Violations v;
  v.Attach(core);
  EFI_BOOT_SERVICES *bs = core.BootServices();
  VOID *p = nullptr;
  bs->AllocatePool(EfiBootServicesData, 8, &p);
  EXPECT_EQ(EFI_SUCCESS, bs->FreePool(p));
  // The core still recognises the address as one of its former blocks, which is why this violation
  // reads differently from the one for a pointer that never came from the pool.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->FreePool(p));
  int local = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->FreePool(&local));
  // One violation for each bad free; the valid first free adds none.
  ASSERT_EQ(2u, v.List.size());
  EXPECT_TRUE(v.Contains("already freed"));
  EXPECT_TRUE(v.Contains("not a pool block"));
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the header and the canary are poisoned: a read one
// byte past the block, or one byte before it, is reported where it happens.
TEST(DxeCorePool, AReadPastEitherEndIsReportedAtOnce) {
  // For a 16-byte block, offset 16 is the first byte past the end and offset -1 the last byte
  // before the start.
  for (ptrdiff_t At : {(ptrdiff_t)16, (ptrdiff_t)-1}) {
    SCOPED_TRACE(At);
    // The statement runs in a child process that is expected to die, so the core is built inside
    // it and this process goes on unharmed. The volatile pointer keeps the compiler from dropping
    // a read whose value is unused.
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
  // Fresh pool memory is filled with 0xAF, so code that relies on zeroed memory shows itself.
  // Index 15 is the last byte of the block and must stay readable.
  EXPECT_EQ(0xAF, bytes[15]);
  core.BootServices()->FreePool(p);
}
#else
// Without the sanitizer a stray write is not caught where it happens. It shows when FreePool looks
// at the canary, so the test has to free the block to get its violation. The write flips all bits
// of one canary byte, which changes it whatever it held.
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
  // The count starts at the next allocation: the first succeeds, the second fails and the third
  // succeeds again, since the fault is used up once it has fired.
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
  // A lookup of all handles would find some in a fresh core, so the status comes from the failed
  // array allocation and not from an empty result.
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &handles));
  // Unlike FailAllocation this stays on until it is switched off, and it reaches the protocols'
  // functions too: CreateDeviceNode, having no status to return, gives null.
  core.FailAllAllocations(true);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->AllocatePool(EfiBootServicesData, 8, &b));
  EXPECT_EQ(nullptr, core.DevicePathUtilities()->CreateDeviceNode(1, 1, 6));
  core.FailAllAllocations(false);
  // Failed attempts count as well: a, b and c, the handle buffer, the second try for b, and the
  // device node make six.
  EXPECT_EQ(6u, core.AllocationCount());
  bs->FreePool(a);
  bs->FreePool(c);
}

// ---- The protocol database -------------------------------------------------------------

// ---- Pages --------------------------------------------------------------------------------

// The pages of a run of requests, as firmware code makes them.
std::vector<EFI_PHYSICAL_ADDRESS> PagesOfARun(DxeCore &core) {
  EFI_BOOT_SERVICES *bs = core.BootServices();
  std::vector<EFI_PHYSICAL_ADDRESS> got;
  // The address is a by-value copy because AllocatePages uses it both ways: it carries the limit
  // or the wanted address in and the chosen address out.
  auto take = [&](EFI_ALLOCATE_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS at) {
    EXPECT_EQ(EFI_SUCCESS, bs->AllocatePages(type, EfiBootServicesData, pages, &at));
    got.push_back(at);
  };
  // Any-page requests are served from the top of guest memory downwards: three pages give Top -
  // 0x3000, and the next single page Top - 0x4000.
  take(AllocateAnyPages, 3, 0);
  take(AllocateAnyPages, 1, 0);
  // The limit is the last byte the block may use. With base + 0xFFFF, the highest fit for two
  // pages is base + 0xE000, which ends exactly on the limit.
  take(AllocateMaxAddress, 2, quna::kDxeMemoryBase + 0x10000 - 1);
  take(AllocateAddress, 1, quna::kDxeMemoryBase + 0x100000);
  // Frees the middle page of the first three, at Top - 0x2000. It is then the highest free page,
  // so the next any-page request must get it and not a page below the others.
  EXPECT_EQ(EFI_SUCCESS, bs->FreePages(got[0] + 0x1000, 1));
  take(AllocateAnyPages, 1, 0);  // the page just freed
  // Host code takes its pages from the same allocator.
  got.push_back(*core.GuestMemory().Allocate(1));
  return got;
}

// Two fresh cores that make the same requests get the same addresses, in
// guest memory, wherever the host put anything else.
TEST(DxeCorePages, TheSameRequestsGetTheSameGuestAddresses) {
  constexpr EFI_PHYSICAL_ADDRESS Top = quna::kDxeMemoryBase + quna::kDxeMemorySize;
  // The addresses in the order PagesOfARun makes its requests. The last is the host's own page,
  // which lands at Top - 0x5000 because the four pages above it are taken.
  const std::vector<EFI_PHYSICAL_ADDRESS> expected = {
      Top - 0x3000, Top - 0x4000, quna::kDxeMemoryBase + 0xE000, quna::kDxeMemoryBase + 0x100000, Top - 0x2000,
      Top - 0x5000};
  // Each core lives in its own block, so the first has released the guest range before the second
  // asks for the same addresses.
  std::vector<EFI_PHYSICAL_ADDRESS> first;
  {
    DxeCore core;
    first = PagesOfARun(core);
  }
  std::vector<void *> elsewhere;  // the host's heap moves on between the two
  // These blocks are held across the second run, so an address that depended on the host's heap
  // would likely come out different.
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
  // The two pages are 0x2000 bytes, so at + 0x1FFF below is the last byte. They stay taken through
  // the whole table of cases and give it something to collide with.
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &at));
  // Fresh pages are not zero, and are guest memory of the machine.
  EXPECT_EQ(0xAF, *reinterpret_cast<volatile UINT8 *>(at + 0x1FFF));
  EXPECT_TRUE(machine.Contains(at, 0x2000));
  const EFI_PHYSICAL_ADDRESS taken = at;
  // Each row is one request that has to fail. Asking for kDxeMemorySize / 0x1000 pages would fill
  // all of guest memory, which cannot work while two pages are taken. The row at taken - 0x1000 +
  // 8 lies in a free page, so it is the misalignment that fails it and not a collision.
  const struct {
    const char *What;
    EFI_ALLOCATE_TYPE Type;
    UINT32 MemoryType;
    UINTN Pages;
    EFI_PHYSICAL_ADDRESS At;
    EFI_STATUS Expected;
  } Cases[] = {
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
  for (const auto &c : Cases) {
    // A copy, because the service takes a pointer to it. Comparing it with c.At afterwards shows
    // that a failed request does not write to the caller's address.
    EFI_PHYSICAL_ADDRESS address = c.At;
    EXPECT_EQ(c.Expected, bs->AllocatePages(c.Type, (EFI_MEMORY_TYPE)c.MemoryType, c.Pages, &address)) << c.What;
    EXPECT_EQ(c.At, address) << c.What << ": the address is left alone";
  }
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr));
  // Still the two pages of the first request, so no failed case kept a page.
  EXPECT_EQ(2u, core.GuestMemory().TakenPages());
  // Frees: only pages that are taken, whole pages only.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->FreePages(taken + 8, 1));
  // The first page of this range is free and the second is taken. The call must fail without
  // freeing the taken one, which the successful free of both pages on the next line confirms.
  EXPECT_EQ(EFI_NOT_FOUND, bs->FreePages(taken - 0x1000, 2));
  EXPECT_EQ(EFI_SUCCESS, bs->FreePages(taken, 2));
  EXPECT_EQ(EFI_NOT_FOUND, bs->FreePages(taken, 1));
  // An injected failure takes no page either, so the count at the end is zero.
  core.FailCall("AllocatePages", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &at));
  EXPECT_EQ(0u, core.GuestMemory().TakenPages());
}

// Pages the host holds already: the services answer, nothing is thrown
// through the caller, and the cause is a violation.
TEST(DxeCorePages, ARangeInUseIsAViolationNotAThrow) {
  // Holds the first page of the core's range before the core exists, so the core cannot map its
  // guest memory there.
  quna::GuestPages squatter(quna::kDxeMemoryBase, quna::kGuestPageSize);
  DxeCore core;
  Violations v;
  v.Attach(core);
  EFI_PHYSICAL_ADDRESS at = 0;
  // Each service gives a status that its caller already has to handle: an allocation runs out of
  // resources, and a free finds no such page. The real cause goes to the violation list, with the
  // address that could not be mapped.
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, core.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &at));
  EXPECT_EQ(EFI_NOT_FOUND, core.BootServices()->FreePages(quna::kDxeMemoryBase, 1));
  EXPECT_TRUE(v.Contains("the DXE core's pages: cannot map guest memory at 0x10000000")) << (v.List.empty() ? "" : v.List[0]);
}

TEST(DxeCoreProtocols, InstallFindUninstallAndTheHandleGoesWithItsLastProtocol) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  int iface = 0, other = 0;
  EFI_HANDLE h = nullptr;
  // A null handle asks for a new one, which the call writes back to h.
  ASSERT_EQ(EFI_SUCCESS, bs->InstallProtocolInterface(&h, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &iface));
  ASSERT_NE(nullptr, h);
  // A handle carries a given GUID at most once, even when the second interface is a different one.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->InstallProtocolInterface(&h, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &other));
  VOID *found = nullptr;
  EXPECT_EQ(EFI_SUCCESS, bs->HandleProtocol(h, &kTestProtocolGuid, &found));
  EXPECT_EQ(&iface, found);
  // The lookup above left found pointing at iface, so the null check that follows shows that a
  // failed lookup clears the output.
  EXPECT_EQ(EFI_UNSUPPORTED, bs->HandleProtocol(h, &kOtherProtocolGuid, &found));
  EXPECT_EQ(nullptr, found);
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&kTestProtocolGuid, nullptr, &found));
  EXPECT_EQ(&iface, found);
  // An uninstall must name the interface as well as the GUID, so the wrong pointer removes
  // nothing.
  EXPECT_EQ(EFI_NOT_FOUND, bs->UninstallProtocolInterface(h, &kTestProtocolGuid, &other));
  EXPECT_EQ(EFI_SUCCESS, bs->UninstallProtocolInterface(h, &kTestProtocolGuid, &iface));
  EXPECT_FALSE(core.HandleExists(h));
  // The handle itself is unknown now, hence EFI_INVALID_PARAMETER. While it existed, a missing
  // protocol gave EFI_UNSUPPORTED.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->HandleProtocol(h, &kTestProtocolGuid, &found));
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateProtocol(&kTestProtocolGuid, nullptr, &found));
}

TEST(DxeCoreProtocols, LocateHandleBufferByProtocolAndAllHandles) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  UINTN n = 0;
  EFI_HANDLE *buf = nullptr;
  // With no match the outputs are set to zero and null, so there is no buffer for the caller to
  // free.
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateHandleBuffer(ByProtocol, &kTestProtocolGuid, nullptr, &n, &buf));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(nullptr, buf);
  int a = 0, b = 0;
  EFI_HANDLE ha = nullptr, hb = nullptr;
  bs->InstallProtocolInterface(&ha, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &a);
  bs->InstallProtocolInterface(&hb, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &b);
  ASSERT_EQ(EFI_SUCCESS, bs->LocateHandleBuffer(ByProtocol, &kTestProtocolGuid, nullptr, &n, &buf));
  ASSERT_EQ(2u, n);
  // Handles come back in the order they were created.
  EXPECT_EQ(ha, buf[0]);
  EXPECT_EQ(hb, buf[1]);
  // The array is a pool block that belongs to the caller. Without the FreePool after each lookup
  // the core would report a leak when it ends.
  EXPECT_TRUE(core.IsPoolBlock(buf));
  bs->FreePool(buf);
  ASSERT_EQ(EFI_SUCCESS, bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &buf));
  EXPECT_GE(n, 4u);  // the core's image and protocol handles, and these two
  bs->FreePool(buf);
  // LocateHandle: the size probe.
  UINTN size = 0;
  // A size of zero with no buffer asks how much is needed: two handles, in bytes and not as a
  // count.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, bs->LocateHandle(ByProtocol, &kTestProtocolGuid, nullptr, &size, nullptr));
  EXPECT_EQ(2 * sizeof(EFI_HANDLE), size);
}

TEST(DxeCoreProtocols, OpenByDriverIsExclusive) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_HANDLE driverA = core.CreateImageHandle("DriverA"), driverB = core.CreateImageHandle("DriverB");
  int iface = 0;
  EFI_HANDLE ctrl = core.CreateHandle("Controller");
  core.InstallProtocol(&ctrl, kTestProtocolGuid, &iface);
  VOID *got = nullptr;
  // The steps run in order against one controller, and each depends on the opens left by those
  // before it. Moving a row changes what the later ones should expect.
  const struct {
    EFI_HANDLE Agent;
    UINT32 Attributes;
    EFI_STATUS Expected;
    bool Interface;
  } steps[] = {
      {driverA, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS, true},
      {driverA, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED, true},  // the same driver again
      {driverB, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED, false},   // another driver
      {driverB, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED, false},
      {driverB, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS, true},  // looking is always allowed
  };
  for (const auto &s : steps) {
    // Reset for each step, so that a pointer left by an earlier success cannot pass for this
    // step's result.
    got = nullptr;
    EXPECT_EQ(s.Expected, bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, s.Agent, ctrl, s.Attributes))
        << core.HandleName(s.Agent) << " attributes 0x" << std::hex << s.Attributes;
    EXPECT_EQ(s.Interface ? &iface : nullptr, got);
  }
  auto info = core.OpenInfo(ctrl, kTestProtocolGuid);
  // One entry for driver A's by-driver open and one for driver B's plain look. The refused opens
  // left no entry, and driver A's repeated open did not raise its count above 1.
  ASSERT_EQ(2u, info.size());
  EXPECT_EQ(driverA, info[0].Agent);
  EXPECT_EQ(EFI_OPEN_PROTOCOL_BY_DRIVER, info[0].Attributes);
  EXPECT_EQ(1u, info[0].OpenCount);
  // A by-driver open blocks the uninstall.
  EXPECT_EQ(EFI_ACCESS_DENIED, bs->UninstallProtocolInterface(ctrl, &kTestProtocolGuid, &iface));
  // CloseProtocol: only the agent and controller that opened it.
  EXPECT_EQ(EFI_NOT_FOUND, bs->CloseProtocol(ctrl, &kTestProtocolGuid, driverA, driverB));
  EXPECT_EQ(EFI_SUCCESS, bs->CloseProtocol(ctrl, &kTestProtocolGuid, driverA, ctrl));
  EXPECT_EQ(EFI_NOT_FOUND, bs->CloseProtocol(ctrl, &kTestProtocolGuid, driverA, ctrl));
  // Once driver A has closed, the exclusive hold is gone and driver B gets what it was refused
  // before.
  EXPECT_EQ(EFI_SUCCESS, bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driverB, ctrl, EFI_OPEN_PROTOCOL_BY_DRIVER));
  EXPECT_EQ(EFI_SUCCESS, bs->CloseProtocol(ctrl, &kTestProtocolGuid, driverB, ctrl));
  EXPECT_EQ(EFI_SUCCESS, bs->UninstallProtocolInterface(ctrl, &kTestProtocolGuid, &iface));
}

TEST(DxeCoreProtocols, OpenProtocolParameterRules) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_HANDLE driver = core.CreateImageHandle("Driver");
  int iface = 0;
  EFI_HANDLE ctrl = core.CreateHandle("Controller");
  core.InstallProtocol(&ctrl, kTestProtocolGuid, &iface);
  VOID *got = nullptr;
  // A by-child open links a child to its parent controller, so the controller passed must not be
  // the handle being opened.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driver, ctrl, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  // A by-driver open needs a valid agent, since that is who holds the protocol afterwards.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, nullptr, ctrl, EFI_OPEN_PROTOCOL_BY_DRIVER));
  // 0x40 is outside the attribute bits that OpenProtocol defines.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driver, ctrl, 0x40));
  // The place for the interface may be null only for a test open, which returns no interface; the
  // next two calls show that form finding and missing a protocol.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs->OpenProtocol(ctrl, &kTestProtocolGuid, nullptr, driver, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  EXPECT_EQ(EFI_SUCCESS,
            bs->OpenProtocol(ctrl, &kTestProtocolGuid, nullptr, driver, ctrl, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
  EXPECT_EQ(EFI_UNSUPPORTED,
            bs->OpenProtocol(ctrl, &kOtherProtocolGuid, nullptr, driver, ctrl, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
  EXPECT_TRUE(core.OpenInfo(ctrl, kTestProtocolGuid).empty());  // a test open leaves no trace
  // OpenProtocolInformation: a pool array the caller frees.
  bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driver, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // A second identical open raises the count of the existing entry instead of adding another,
  // hence one entry with an OpenCount of 2.
  bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driver, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(EFI_SUCCESS, bs->OpenProtocolInformation(ctrl, &kTestProtocolGuid, &entries, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(2u, entries[0].OpenCount);
  bs->FreePool(entries);
}

TEST(DxeCoreProtocols, InstallMultipleIsAllOrNothing) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  int a = 0, b = 0, c = 0;
  // The same path in two separate buffers, so the duplicate check further down has to compare the
  // bytes and not the pointers.
  std::vector<UINT8> path = PciPath(3), same = PciPath(3);
  EFI_HANDLE h = nullptr;
  // The pairs of GUID and interface must end with a null, because the callee has no other way to
  // see where the list stops.
  ASSERT_EQ(EFI_SUCCESS, bs->InstallMultipleProtocolInterfaces(&h, &EfiDevicePathProtocolGuid, Dp(path),
                                                               &kTestProtocolGuid, &a, nullptr));
  EXPECT_EQ(&a, core.FindProtocol(h, kTestProtocolGuid));
  auto calls = core.CallsTo("InstallMultipleProtocolInterfaces");
  ASSERT_EQ(1u, calls.size());
  // The record names a GUID the core knows and prints other GUIDs in full. The interface pointers
  // go into Args in the order of the pairs.
  EXPECT_EQ("DevicePath,1F0A4C36-7B1D-4E0C-9B21-5A608D11C201", calls[0].Text);
  EXPECT_EQ((std::vector<UINT64>{(UINT64)(uintptr_t)path.data(), (UINT64)(uintptr_t)&a}), calls[0].Args);
  // A new handle with a device path that h already carries: nothing installed.
  EFI_HANDLE h2 = nullptr;
  // The device path is the second pair, so the test also shows that the first pair,
  // kOtherProtocolGuid, is nowhere after the failure and that h2 is still null.
  EXPECT_EQ(EFI_ALREADY_STARTED, bs->InstallMultipleProtocolInterfaces(&h2, &kOtherProtocolGuid, &b,
                                                                       &EfiDevicePathProtocolGuid, Dp(same), nullptr));
  EXPECT_EQ(nullptr, h2);
  EXPECT_TRUE(core.HandlesWith(kOtherProtocolGuid).empty());
  // A GUID already on the handle: EFI_INVALID_PARAMETER, and the first pair is taken back.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs->InstallMultipleProtocolInterfaces(&h, &kOtherProtocolGuid, &b, &kTestProtocolGuid, &c, nullptr));
  EXPECT_EQ(nullptr, core.FindProtocol(h, kOtherProtocolGuid));
  EXPECT_EQ(&a, core.FindProtocol(h, kTestProtocolGuid));
  // The uninstall twin: a pair that is not there puts back what it removed.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->UninstallMultipleProtocolInterfaces(h, &kTestProtocolGuid, &a,
                                                                           &kOtherProtocolGuid, &b, nullptr));
  EXPECT_EQ(&a, core.FindProtocol(h, kTestProtocolGuid));
  EXPECT_TRUE(core.HandleExists(h));
  // These are the last two protocols on the handle, so the handle goes with them.
  EXPECT_EQ(EFI_SUCCESS, bs->UninstallMultipleProtocolInterfaces(h, &kTestProtocolGuid, &a,
                                                                 &EfiDevicePathProtocolGuid, Dp(path), nullptr));
  EXPECT_FALSE(core.HandleExists(h));
}

TEST(DxeCoreProtocols, LocateDevicePathFindsTheClosestHandleAndMovesThePath) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  std::vector<UINT8> nicPath = PciPath(3), vlanPath = PciPath(3, 100), otherPath = PciPath(4);
  EFI_HANDLE nic = core.CreateDeviceHandle(Dp(nicPath), "Nic");
  EFI_HANDLE other = core.CreateDeviceHandle(Dp(otherPath), "Other");
  int iface = 0;
  core.InstallProtocol(&nic, kTestProtocolGuid, &iface);
  core.InstallProtocol(&other, kTestProtocolGuid, &iface);
  // PciRoot(0)/Pci(3,0)/Vlan(100): the NIC, with Vlan(100) left.
  EFI_DEVICE_PATH_PROTOCOL *rest = Dp(vlanPath);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->LocateDevicePath(&kTestProtocolGuid, &rest, &found));
  EXPECT_EQ(nic, found);
  // 18 is the 12-byte ACPI node plus the 6-byte PCI node, so what is left starts at the VLAN node.
  EXPECT_EQ(vlanPath.data() + 18, reinterpret_cast<UINT8 *>(rest));
  EXPECT_EQ(MSG_VLAN_DP, rest->SubType);
  // An exact match leaves the path at its end node.
  rest = Dp(nicPath);
  ASSERT_EQ(EFI_SUCCESS, bs->LocateDevicePath(&kTestProtocolGuid, &rest, &found));
  EXPECT_TRUE(IsDevicePathEnd(rest));
  // A handle with the path but not the protocol does not count.
  std::vector<UINT8> lone = PciPath(9);
  core.CreateDeviceHandle(Dp(lone));
  rest = Dp(lone);
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateDevicePath(&kTestProtocolGuid, &rest, &found));
}

// ---- Driver model ----------------------------------------------------------------------

// A bus driver that binds to controllers with the test protocol and makes two
// children with the child protocol; a child driver that binds to those.
struct ModelLog {
  // One line for each driver call, in the order made, as driver, function and controller name. The
  // tests compare these lines exactly.
  std::vector<std::string> Calls;
  // In the order of creation, so an index here is also the index into g_childIface and
  // g_childPaths.
  std::vector<EFI_HANDLE> Children;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  // Anything but success makes BusStop log its call and then refuse before it has undone anything.
  EFI_STATUS StopStatus = EFI_SUCCESS;
} g_log;
// The values are not used; the two addresses tell the children's interfaces apart.
int g_childIface[2];
// Kept at file scope because the children go on carrying these paths after BusStart has returned,
// and BusStop must name the same pointers to uninstall them.
std::vector<UINT8> g_childPaths[2];

// Asks with a test open, which leaves no entry behind, and passes its status on as the answer. The
// callbacks get no core as an argument, so they take it from DxeCore::Current().
EFI_STATUS EFIAPI BusSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore *core = DxeCore::Current();
  g_log.Calls.push_back("Bus.Supported " + core->HandleName(Controller));
  return core->BootServices()->OpenProtocol(Controller, &kTestProtocolGuid, nullptr, This->DriverBindingHandle,
                                            Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}
EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore *core = DxeCore::Current();
  EFI_BOOT_SERVICES *bs = core->BootServices();
  g_log.Calls.push_back("Bus.Start " + core->HandleName(Controller));
  VOID *iface;
  // This open makes the driver the controller's manager. If it fails, because another driver holds
  // the protocol or this one has started already, no children are created.
  EFI_STATUS st = bs->OpenProtocol(Controller, &kTestProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (st != EFI_SUCCESS) return st;
  for (int i = 0; i < 2; ++i) {
    EFI_HANDLE child = nullptr;
    // The path is filled in before the install that publishes its address. The children get VLAN
    // ids 10 and 11, since two handles with the same device path are refused.
    g_childPaths[i] = PciPath(3, 10 + i);
    bs->InstallMultipleProtocolInterfaces(&child, &EfiDevicePathProtocolGuid, Dp(g_childPaths[i]),
                                          &kChildProtocolGuid, &g_childIface[i], nullptr);
    core->NameHandle(child, i ? "Child1" : "Child0");
    // The by-child open records the child as belonging to this controller. DisconnectController
    // finds the children through these entries and passes them to BusStop; without them the
    // children would be left behind.
    bs->OpenProtocol(Controller, &kTestProtocolGuid, &iface, This->DriverBindingHandle, child,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    g_log.Children.push_back(child);
  }
  return g_log.StartStatus;
}
// Called in two phases: first with the children to destroy, then with a Count of zero to let go of
// the controller. A single child may also be passed on its own.
EFI_STATUS EFIAPI BusStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children) {
  DxeCore *core = DxeCore::Current();
  EFI_BOOT_SERVICES *bs = core->BootServices();
  std::string call = "Bus.Stop " + core->HandleName(Controller) + " " + std::to_string(Count);
  for (UINTN i = 0; i < Count; ++i) call += " " + core->HandleName(Children[i]);
  g_log.Calls.push_back(call);
  // The call is logged before this check, so a refused stop still shows in the log.
  if (g_log.StopStatus != EFI_SUCCESS) return g_log.StopStatus;
  if (Count == 0) return bs->CloseProtocol(Controller, &kTestProtocolGuid, This->DriverBindingHandle, Controller);
  for (UINTN i = 0; i < Count; ++i) {
    // Ends the link between parent and child that BusStart made, before the child handle itself
    // goes.
    bs->CloseProtocol(Controller, &kTestProtocolGuid, This->DriverBindingHandle, Children[i]);
    // Maps the handle back to its index, as the path and interface given to the uninstall must be
    // the ones that were installed.
    int k = Children[i] == g_log.Children[0] ? 0 : 1;
    // The child driver may hold kChildProtocolGuid by driver. The uninstall then calls ChildStop
    // from inside this call, which is why its log line comes after that of BusStop.
    EFI_STATUS st = bs->UninstallMultipleProtocolInterfaces(Children[i], &EfiDevicePathProtocolGuid, Dp(g_childPaths[k]),
                                                            &kChildProtocolGuid, &g_childIface[k], nullptr);
    if (st != EFI_SUCCESS) return st;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ChildSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore *core = DxeCore::Current();
  g_log.Calls.push_back("Child.Supported " + core->HandleName(Controller));
  return core->BootServices()->OpenProtocol(Controller, &kChildProtocolGuid, nullptr, This->DriverBindingHandle,
                                            Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}
// The by-driver open is all the state this driver keeps, and closing it in ChildStop undoes the
// start completely.
EFI_STATUS EFIAPI ChildStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore *core = DxeCore::Current();
  g_log.Calls.push_back("Child.Start " + core->HandleName(Controller));
  VOID *iface;
  return core->BootServices()->OpenProtocol(Controller, &kChildProtocolGuid, &iface, This->DriverBindingHandle,
                                            Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}
// This driver creates no children, so its Count is expected to be 0; the log line shows what was
// passed.
EFI_STATUS EFIAPI ChildStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *) {
  DxeCore *core = DxeCore::Current();
  g_log.Calls.push_back("Child.Stop " + core->HandleName(Controller) + " " + std::to_string(Count));
  return core->BootServices()->CloseProtocol(Controller, &kChildProtocolGuid, This->DriverBindingHandle, Controller);
}

// Sets up one controller and two drivers that are registered but not connected. Each test decides
// how to connect them and then compares the log.
struct DriverModel : ::testing::Test {
  DxeCore core;
  // The fourth value is the driver's version. The child driver's 0x20 is above the bus driver's
  // 0x10, so it is asked first although it cannot use the controller.
  EFI_DRIVER_BINDING_PROTOCOL bus = {BusSupported, BusStart, BusStop, 0x10, nullptr, nullptr};
  EFI_DRIVER_BINDING_PROTOCOL child = {ChildSupported, ChildStart, ChildStop, 0x20, nullptr, nullptr};
  EFI_HANDLE ctrl = nullptr;
  int iface = 0;
  // A member, because the controller's handle carries a pointer to these bytes for the length of
  // the test.
  std::vector<UINT8> path = PciPath(3);
  void SetUp() override {
    // The log is global and would otherwise carry the calls and statuses of the test before.
    g_log = ModelLog();
    for (EFI_DRIVER_BINDING_PROTOCOL *b : {&bus, &child}) {
      EFI_HANDLE image = core.CreateImageHandle(b == &bus ? "BusDriver" : "ChildDriver");
      // The image handle doubles as the binding handle. It is the agent in the drivers' opens, and
      // so the value the tests look for in OpenInfo.
      b->ImageHandle = b->DriverBindingHandle = image;
      core.InstallProtocol(&image, EfiDriverBindingProtocolGuid, b);
    }
    ctrl = core.CreateDeviceHandle(Dp(path), "Nic");
    core.InstallProtocol(&ctrl, kTestProtocolGuid, &iface);
  }
};

TEST_F(DriverModel, ConnectTriesHighestVersionFirstAndFollowsChildrenWhenRecursive) {
  // With recursion the children that BusStart makes are connected in the same call, so the bus
  // driver is also asked about each child and declines, as they lack the test protocol.
  EXPECT_EQ(EFI_SUCCESS, core.BootServices()->ConnectController(ctrl, nullptr, nullptr, TRUE));
  const std::vector<std::string> expected = {
      "Child.Supported Nic", "Bus.Supported Nic", "Bus.Start Nic",
      // The child driver has the higher version; after its Start the search
      // goes on with the drivers not yet asked.
      "Child.Supported Child0", "Child.Start Child0", "Bus.Supported Child0",
      "Child.Supported Child1", "Child.Start Child1", "Bus.Supported Child1",
  };
  EXPECT_EQ(expected, g_log.Calls);
}

TEST_F(DriverModel, ConnectAllStartsEveryDriverThatSupportsAController) {
  core.ConnectAll();
  ASSERT_EQ(2u, g_log.Children.size());
  for (EFI_HANDLE c : g_log.Children) {
    auto info = core.OpenInfo(c, kChildProtocolGuid);
    // Exactly one open on each child: the child driver's by-driver open. The bus driver's test
    // open left nothing.
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ(child.DriverBindingHandle, info[0].Agent);
  }
  EXPECT_EQ(0u, core.CallCount("ConnectController"));  // host actions are not recorded
}

TEST_F(DriverModel, ConnectWithoutRecursionLeavesChildrenAlone) {
  EXPECT_EQ(EFI_SUCCESS, core.BootServices()->ConnectController(ctrl, nullptr, nullptr, FALSE));
  // The two Supported calls and Bus.Start, all for the controller; nothing was asked about the
  // children.
  EXPECT_EQ(3u, g_log.Calls.size());
  // Neither driver supports the core's own handle, and a connect that starts nothing says so.
  EXPECT_EQ(EFI_NOT_FOUND, core.BootServices()->ConnectController(core.CoreHandle(), nullptr, nullptr, FALSE));
}

TEST_F(DriverModel, DisconnectStopsChildrenFirstThenTheController) {
  EFI_BOOT_SERVICES *bs = core.BootServices();
  ASSERT_EQ(EFI_SUCCESS, bs->ConnectController(ctrl, nullptr, nullptr, TRUE));
  // Drops the lines from the connect, so the list below holds the disconnect alone.
  g_log.Calls.clear();
  EXPECT_EQ(EFI_SUCCESS, bs->DisconnectController(ctrl, nullptr, nullptr));
  // The bus driver destroys its children; the uninstall of each asks the
  // child driver that holds it to stop first.
  const std::vector<std::string> expected = {"Bus.Stop Nic 2 Child0 Child1", "Child.Stop Child0 0",
                                             "Child.Stop Child1 0", "Bus.Stop Nic 0"};
  EXPECT_EQ(expected, g_log.Calls);
  EXPECT_FALSE(core.HandleExists(g_log.Children[0]));
  EXPECT_FALSE(core.HandleExists(g_log.Children[1]));
  // Both the by-driver open and the two by-child opens must have been closed.
  EXPECT_TRUE(core.OpenInfo(ctrl, kTestProtocolGuid).empty());
  // Nothing manages the controller now.
  g_log.Calls.clear();
  // Disconnecting a controller that no driver manages succeeds without calling any driver.
  EXPECT_EQ(EFI_SUCCESS, bs->DisconnectController(ctrl, nullptr, nullptr));
  EXPECT_TRUE(g_log.Calls.empty());
}

TEST_F(DriverModel, AProtocolHeldByADriverThatWillNotStopCannotBeUninstalled) {
  EFI_BOOT_SERVICES *bs = core.BootServices();
  // Without recursion the child driver does not hold the children, so the log shows the bus
  // driver's stops alone.
  ASSERT_EQ(EFI_SUCCESS, bs->ConnectController(ctrl, nullptr, nullptr, FALSE));
  g_log.Calls.clear();
  g_log.StopStatus = EFI_DEVICE_ERROR;  // the bus driver refuses to stop
  // The uninstall first tries to disconnect the driver that holds the protocol. As the driver
  // refuses, the protocol stays installed with its interface unchanged.
  EXPECT_EQ(EFI_ACCESS_DENIED, core.UninstallProtocol(ctrl, kTestProtocolGuid, &iface));
  EXPECT_EQ(&iface, core.FindProtocol(ctrl, kTestProtocolGuid));
  ASSERT_FALSE(g_log.Calls.empty());
  // Only the first line is checked: what the core tries after the refusal is left open here.
  EXPECT_EQ("Bus.Stop Nic 2 Child0 Child1", g_log.Calls[0]);
  g_log.StopStatus = EFI_SUCCESS;
  EXPECT_EQ(EFI_SUCCESS, core.UninstallProtocol(ctrl, kTestProtocolGuid, &iface));
  EXPECT_EQ("Bus.Stop Nic 0", g_log.Calls.back());
}

TEST_F(DriverModel, DisconnectOfOneChildStopsOnlyIt) {
  EFI_BOOT_SERVICES *bs = core.BootServices();
  ASSERT_EQ(EFI_SUCCESS, bs->ConnectController(ctrl, nullptr, nullptr, FALSE));
  g_log.Calls.clear();
  // Naming a child passes just that child to the driver. There is no call with a Count of 0, since
  // the controller still has Child0 and stays managed.
  EXPECT_EQ(EFI_SUCCESS, bs->DisconnectController(ctrl, nullptr, g_log.Children[1]));
  EXPECT_EQ((std::vector<std::string>{"Bus.Stop Nic 1 Child1"}), g_log.Calls);
  EXPECT_TRUE(core.HandleExists(g_log.Children[0]));
  g_log.Calls.clear();
  // Naming the driver and no child takes down all it still has there: the remaining child first,
  // then the controller.
  EXPECT_EQ(EFI_SUCCESS, bs->DisconnectController(ctrl, bus.DriverBindingHandle, nullptr));
  EXPECT_EQ((std::vector<std::string>{"Bus.Stop Nic 1 Child0", "Bus.Stop Nic 0"}), g_log.Calls);
}

// ---- Events and TPL ---------------------------------------------------------------------

std::vector<std::string> g_notified;
// Writes the context string and the TPL it runs at, so the log shows both order and level:
// TPL_CALLBACK is 8 and TPL_NOTIFY is 16.
void EFIAPI Notify(EFI_EVENT, VOID *Context) {
  DxeCore *core = DxeCore::Current();
  g_notified.push_back(std::string(static_cast<const char *>(Context)) + "@" + std::to_string(core->CurrentTpl()));
}

TEST(DxeCoreEvents, ANotificationNeverRunsAtOrBelowTheSignallingLevel) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  g_notified.clear();
  EFI_EVENT cb = nullptr, nt = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, (VOID *)"cb", &cb));
  ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, (VOID *)"nt", &nt));
  // At TPL_APPLICATION a signal runs the notification at once, at its level.
  bs->SignalEvent(cb);
  EXPECT_EQ((std::vector<std::string>{"cb@8"}), g_notified);
  // At TPL_CALLBACK both wait... the TPL_NOTIFY one runs at once (above), the other waits.
  g_notified.clear();
  // RaiseTPL returns the level it replaced, and RestoreTPL must be given that value to get back to
  // it.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ((EFI_TPL)TPL_APPLICATION, old);
  bs->SignalEvent(cb);
  bs->SignalEvent(nt);
  EXPECT_EQ((std::vector<std::string>{"nt@16"}), g_notified);
  // The callback event is the one still waiting; the restore below lets it run.
  EXPECT_EQ(1u, core.PendingNotifications());
  bs->RestoreTPL(old);
  EXPECT_EQ((std::vector<std::string>{"nt@16", "cb@8"}), g_notified);
  // Raised to TPL_NOTIFY, both wait; the restore runs the higher one first.
  g_notified.clear();
  old = bs->RaiseTPL(TPL_NOTIFY);
  // The lower event is signalled first on purpose: the order after the restore has to follow the
  // levels, not the signals.
  bs->SignalEvent(cb);
  bs->SignalEvent(nt);
  bs->SignalEvent(cb);  // a second signal of a pending event adds nothing
  EXPECT_TRUE(g_notified.empty());
  bs->RestoreTPL(old);
  EXPECT_EQ((std::vector<std::string>{"nt@16", "cb@8"}), g_notified);
  EXPECT_EQ((EFI_TPL)TPL_APPLICATION, core.CurrentTpl());
  // Closing a signalled event drops its pending notification.
  g_notified.clear();
  old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(cb);
  // The close comes while the notification is still waiting, so the restore has nothing left to
  // run.
  EXPECT_EQ(EFI_SUCCESS, bs->CloseEvent(cb));
  bs->RestoreTPL(old);
  EXPECT_TRUE(g_notified.empty());
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->SignalEvent(cb));
  bs->CloseEvent(nt);
}

TEST(DxeCoreEvents, ProtocolNotifyIsSignalledOncePerInstallAndTheKeyYieldsEachNewInterface) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  g_notified.clear();
  EFI_EVENT ev = nullptr;
  VOID *key = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, (VOID *)"gop", &ev));
  ASSERT_EQ(EFI_SUCCESS, bs->RegisterProtocolNotify(&kTestProtocolGuid, ev, &key));
  VOID *got = nullptr;
  // The key covers interfaces installed after the registration, and there are none yet.
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateProtocol(&kTestProtocolGuid, key, &got));
  int a = 0, b = 0;
  EFI_HANDLE ha = nullptr, hb = nullptr;
  core.InstallProtocol(&ha, kTestProtocolGuid, &a);
  EXPECT_EQ((std::vector<std::string>{"gop@8"}), g_notified);
  // Two installs at TPL_CALLBACK: two signals, but one pending notification.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  // The event's own level is TPL_CALLBACK, so its notification waits until the level is restored.
  // That is why the count is still 1 on the next line and 2 after it.
  bs->InstallProtocolInterface(&hb, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &b);
  EXPECT_EQ(1u, g_notified.size());
  bs->RestoreTPL(old);
  EXPECT_EQ(2u, g_notified.size());
  // Each lookup with the key moves on to the next new interface: first a, then b, then nothing,
  // with the output cleared. A caller therefore repeats the lookup until it gets EFI_NOT_FOUND.
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&kTestProtocolGuid, key, &got));
  EXPECT_EQ(&a, got);
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&kTestProtocolGuid, key, &got));
  EXPECT_EQ(&b, got);
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateProtocol(&kTestProtocolGuid, key, &got));
  EXPECT_EQ(nullptr, got);
  bs->CloseEvent(ev);
}

void EFIAPI NotifyLocates(EFI_EVENT, VOID *Context) {
  // Runs when the interfaces appear: both must be there already.
  DxeCore *core = DxeCore::Current();
  VOID *iface = nullptr;
  // Looks for the second protocol of the pair, though the event is registered for the first.
  g_notified.push_back(core->BootServices()->LocateProtocol(&kOtherProtocolGuid, nullptr, &iface) == EFI_SUCCESS
                           ? "both"
                           : "only one");
}

TEST(DxeCoreEvents, InstallMultipleNotifiesAfterEveryInterfaceIsInPlace) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  g_notified.clear();
  EFI_EVENT ev = nullptr;
  VOID *key = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyLocates, nullptr, &ev);
  bs->RegisterProtocolNotify(&kTestProtocolGuid, ev, &key);
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  // kTestProtocolGuid comes first in the list. A core that signalled right after installing it
  // would run the notification before kOtherProtocolGuid exists, and the log would read "only
  // one".
  bs->InstallMultipleProtocolInterfaces(&h, &kTestProtocolGuid, &a, &kOtherProtocolGuid, &b, nullptr);
  EXPECT_EQ((std::vector<std::string>{"both"}), g_notified);
}

TEST(DxeCoreEvents, TplMisuseIsAViolation) {
  DxeCore core;
  Violations v;
  v.Attach(core);
  EFI_BOOT_SERVICES *bs = core.BootServices();
  // TPL_HIGH_LEVEL is 31, the number the first message carries.
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  VOID *p = nullptr;
  bs->AllocatePool(EfiBootServicesData, 8, &p);  // allowed up to TPL_NOTIFY only
  bs->RestoreTPL(old);
  bs->FreePool(p);
  old = bs->RaiseTPL(TPL_CALLBACK);
  bs->RaiseTPL(TPL_APPLICATION);  // a raise that lowers
  bs->RestoreTPL(old);
  // The level is back at TPL_APPLICATION here, so restoring to TPL_NOTIFY would be a raise.
  bs->RestoreTPL(TPL_NOTIFY);  // a restore that raises
  // One violation for each of the three misuses. The FreePool call, made after the level was
  // restored, adds none.
  ASSERT_EQ(3u, v.List.size());
  EXPECT_TRUE(v.Contains("AllocatePool called at TPL 31"));
  EXPECT_TRUE(v.Contains("below the current level"));
  EXPECT_TRUE(v.Contains("above the current level"));
}

TEST(DxeCoreEvents, CreateEventParameterRules) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_EVENT ev = nullptr;
  // A signal event needs a function and a level below TPL_HIGH_LEVEL, it cannot be a wait event as
  // well, and unknown type bits are refused. An event of type 0 has no notification, so its null
  // function and its level of 0 are accepted.
  const struct {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Fn;
    EFI_STATUS Expected;
  } cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Notify, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Notify, EFI_INVALID_PARAMETER},
      {0x1, TPL_CALLBACK, Notify, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, EFI_SUCCESS},
      {0, 0, nullptr, EFI_SUCCESS},
  };
  for (const auto &c : cases) EXPECT_EQ(c.Expected, bs->CreateEvent(c.Type, c.Tpl, c.Fn, nullptr, &ev)) << c.Type;
  // The same type 0 is accepted in the table, so it is the missing place for the event that is
  // refused here.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->CreateEvent(0, 0, nullptr, nullptr, nullptr));
}

// ---- Recorder and faults ---------------------------------------------------------------

TEST(DxeCoreRecorder, RecordsEachCallWithItsKeyArgumentsAndStatus) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  // Starts from an empty record, so the counts and indexes below cover this test's calls alone.
  core.ClearCalls();
  VOID *iface = nullptr;
  bs->LocateProtocol(&EfiHiiDatabaseProtocolGuid, nullptr, &iface);
  bs->LocateProtocol(&kTestProtocolGuid, nullptr, &iface);
  ASSERT_EQ(2u, core.CallCount("LocateProtocol"));
  auto calls = core.CallsTo("LocateProtocol");
  EXPECT_TRUE(GuidEqual(EfiHiiDatabaseProtocolGuid, calls[0].Guid));
  EXPECT_EQ(EFI_SUCCESS, calls[0].Status);
  // Calls that fail are recorded too, with the status the caller got.
  EXPECT_EQ(EFI_NOT_FOUND, calls[1].Status);
  // The handle it found, the GUID, the registration key, the status.
  EXPECT_EQ("LocateProtocol(DxeCoreProtocols, HiiDatabase, 0x0) = 0x0", calls[0].ToString());
}

TEST(DxeCoreRecorder, FailsTheNthCallOfANamedService) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  // The last argument picks the call counted from now: the second fails, and the ones before and
  // after it work as usual.
  core.FailCall("LocateProtocol", EFI_DEVICE_ERROR, 2);
  VOID *iface = nullptr;
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&EfiHiiDatabaseProtocolGuid, nullptr, &iface));
  EXPECT_EQ(EFI_DEVICE_ERROR, bs->LocateProtocol(&EfiHiiDatabaseProtocolGuid, nullptr, &iface));
  // The first call had filled this in, so a null shows that an injected failure clears the output
  // as a real one would.
  EXPECT_EQ(nullptr, iface);
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&EfiHiiDatabaseProtocolGuid, nullptr, &iface));
  // The record marks the failure as injected, so it can be told from one the core produced itself.
  EXPECT_TRUE(core.CallsTo("LocateProtocol")[1].Injected);
  // Every call, until cleared; the protocols' functions by their qualified names.
  core.FailEveryCall("HiiDatabase.ExportPackageLists", EFI_OUT_OF_RESOURCES);
  UINTN size = 0;
  // Three calls in a row show that this fault is not used up by firing; it lasts until
  // ClearFaults.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, core.HiiDatabase()->ExportPackageLists(core.HiiDatabase(), nullptr, &size, nullptr));
  core.ClearFaults();
  EXPECT_EQ(EFI_SUCCESS, core.HiiDatabase()->ExportPackageLists(core.HiiDatabase(), nullptr, &size, nullptr));
  // A pointer-returning function gives null.
  core.FailCall("DevicePathUtilities.CreateDeviceNode", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(nullptr, core.DevicePathUtilities()->CreateDeviceNode(1, 1, 6));
}

TEST(DxeCoreRecorder, TheCommonStartUpFindsEveryCoreProtocol) {
  DxeCore core;
  // These are the protocols that a new core publishes by itself, without any set-up by the test.
  const EFI_GUID *guids[] = {&EfiHiiStringProtocolGuid, &EfiHiiDatabaseProtocolGuid, &EfiHiiConfigRoutingProtocolGuid,
                             &EfiDevicePathUtilitiesProtocolGuid, &EfiDevicePathToTextProtocolGuid};
  for (const EFI_GUID *g : guids) {
    VOID *iface = nullptr;
    EXPECT_EQ(EFI_SUCCESS, core.BootServices()->LocateProtocol(g, nullptr, &iface)) << quna::DxeGuidText(*g);
    EXPECT_NE(nullptr, iface);
  }
  VOID *browser = nullptr;
  // The form browser is not among them: it is found only after the test has supplied one.
  EXPECT_EQ(EFI_NOT_FOUND, core.BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr, &browser));
  EFI_FORM_BROWSER2_PROTOCOL fb = {};
  core.SetFormBrowser(&fb);
  EXPECT_EQ(EFI_SUCCESS, core.BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr, &browser));
  EXPECT_EQ(&fb, browser);
  // Takes the browser out again while fb still exists, because fb is destroyed before the core.
  core.SetFormBrowser(nullptr);
}

// ---- Images, entry points and reset ------------------------------------------------------

EFI_STATUS EFIAPI EntryThatResets(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  g_notified.push_back("before");
  // Control does not come back from this call: the simulated reset leaves the entry point and ends
  // up in RunScenario.
  St->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  g_notified.push_back("after");  // never reached
  return EFI_SUCCESS;
}

TEST(DxeCoreReset, ResetSystemEndsTheScenarioAndIsRecorded) {
  DxeCore core;
  g_notified.clear();
  EFI_HANDLE image = core.CreateImageHandle("Resetter");
  EFI_LOADED_IMAGE_PROTOCOL *li = core.LoadedImage(image);
  ASSERT_NE(nullptr, li);
  EXPECT_EQ(core.SystemTable(), li->SystemTable);
  EXPECT_EQ(0u, core.ResetCount());
  // The entry point has to run inside RunScenario, which catches the reset and returns true when
  // one ended the function.
  bool escaped = core.RunScenario([&] { core.RunEntryPoint(image, EntryThatResets); });
  EXPECT_TRUE(escaped);
  EXPECT_EQ((std::vector<std::string>{"before"}), g_notified);
  ASSERT_TRUE(core.LastReset().has_value());
  EXPECT_EQ(EfiResetWarm, core.LastReset()->Type);
  EXPECT_EQ(1u, core.CallCount("ResetSystem"));
  // A scenario that ends normally returns false, even after an earlier one was ended by a reset.
  EXPECT_FALSE(core.RunScenario([] {}));
}

}  // namespace
