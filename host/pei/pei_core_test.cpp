/*
 * Runs the PEI core and the module dispatcher on a simulated machine and checks both the returned
 * statuses and the state the calls leave behind, chiefly by walking the HOB list in memory.
 * Services are reached through the same table pointer that a module's entry function receives. The
 * dispatcher tests register small entry functions under made-up manifests; these append to one
 * global list, which a test clears before it dispatches and compares afterwards. A call that does
 * not come back, such as a reset, has to run inside a scenario, which returns control to the test.
 */
#include "host/pei/pei_core.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/pei/dispatcher.h"
#include "host/common/text.h"
#include "support/cpu/cpu.h"

namespace quna {
namespace {

// A fresh machine and core per test; the services are called through the
// table, as a module calls them.
struct Pei {
  // Members are initialised in the order they are declared: the core needs the machine, and the
  // table pointer is asked of the core. Reordering them would use a member before it exists.
  Machine machine;
  PeiCore core{machine};
  const EFI_PEI_SERVICES **ps = core.services();
};

// The HOBs of the list in order, by type and length; stops at a HOB shorter
// than its header.
std::vector<std::pair<UINT16, UINT16>> Walk(VOID *list) {
  std::vector<std::pair<UINT16, UINT16>> hobs;
  auto *p = static_cast<uint8_t *>(list);
  for (;;) {
    auto *h = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(p);
    // Recorded before the stop test, so the end HOB, or one that is too short, is the last pair.
    // Without that test a length of 0 would loop forever.
    hobs.push_back({h->HobType, h->HobLength});
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < 8) break;
    p += h->HobLength;
  }
  return hobs;
}

TEST(PeiCore, ServicesPointerStandsBelowTheIdt) {
  Pei p;
  IA32_DESCRIPTOR idtr;
  CpuReadIdtr(&idtr);
  EXPECT_EQ(kIdtBase, idtr.Base);
  const EFI_PEI_SERVICES **found;
  // On x64 the PI specification puts the services pointer in the 8 bytes just before the IDT, so
  // the slot is found through IDTR alone.
  std::memcpy(&found, reinterpret_cast<void *>(idtr.Base - 8), 8);
  EXPECT_EQ(p.ps, found);
  EXPECT_EQ(PEI_SERVICES_SIGNATURE, (*found)->Hdr.Signature);
}

TEST(PeiCore, HobListStartsWithTheHandOffTableAndEndsWithTheEndHob) {
  Pei p;
  VOID *list = nullptr;
  ASSERT_EQ(EFI_SUCCESS, (*p.ps)->GetHobList(p.ps, &list));
  EXPECT_EQ(kPeiMemoryBase, reinterpret_cast<uint64_t>(list));
  // Points into the live list, so the checks after the CreateHob calls below see the fields as the
  // core has updated them.
  auto *phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(list);
  EXPECT_EQ(BOOT_WITH_FULL_CONFIGURATION, phit->BootMode);
  // 56 is the 8-byte header, 4 bytes each for version and boot mode, and five 8-byte addresses.
  EXPECT_EQ((std::vector<std::pair<UINT16, UINT16>>{{1, 56}, {0xFFFF, 8}}), Walk(list));

  // Lengths are rounded up to a multiple of 8; the end HOB stays last.
  VOID *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(EFI_SUCCESS, (*p.ps)->CreateHob(p.ps, EFI_HOB_TYPE_GUID_EXTENSION, 90, &a));
  ASSERT_EQ(EFI_SUCCESS, (*p.ps)->CreateHob(p.ps, EFI_HOB_TYPE_GUID_EXTENSION, 24, &b));
  ASSERT_EQ(EFI_SUCCESS, (*p.ps)->CreateHob(p.ps, EFI_HOB_TYPE_GUID_EXTENSION, PeiCore::kMaxHobLength, &c));
  // 90 becomes 96, 24 is a multiple of 8 already, and 0xFFF8 is the largest multiple of 8 that the
  // 16-bit length field can hold.
  EXPECT_EQ((std::vector<std::pair<UINT16, UINT16>>{{1, 56}, {4, 96}, {4, 24}, {4, 0xFFF8}, {0xFFFF, 8}}), Walk(list));
  EXPECT_EQ(static_cast<uint8_t *>(a) + 96, b);
  EXPECT_EQ(0u, static_cast<EFI_HOB_GENERIC_HEADER *>(a)->Reserved);
  // The field holds the address of the end HOB itself, which sits right behind c; free memory
  // starts after its 8 bytes.
  EXPECT_EQ(reinterpret_cast<uint64_t>(c) + 0xFFF8, phit->EfiEndOfHobList);
  EXPECT_EQ(phit->EfiEndOfHobList + 8, phit->EfiFreeMemoryBottom);
}

TEST(PeiCore, CreateHobRefusals) {
  Pei p;
  VOID *hob = reinterpret_cast<VOID *>(1);
  struct Case {
    UINT16 length;
    EFI_STATUS status;
  } cases[] = {
      {0xFFF9, EFI_OUT_OF_RESOURCES},  // rounds up past 16 bits
      {0xFFFF, EFI_OUT_OF_RESOURCES},
      {7, EFI_INVALID_PARAMETER},  // shorter than the header
  };
  // 0xFFF9 rounds up to 0x10000, which would be stored as 0 in 16 bits. Type 4 is
  // EFI_HOB_TYPE_GUID_EXTENSION.
  for (const Case &c : cases) EXPECT_EQ(c.status, (*p.ps)->CreateHob(p.ps, 4, c.length, &hob)) << c.length;
  EXPECT_EQ(EFI_INVALID_PARAMETER, (*p.ps)->CreateHob(p.ps, 4, 16, nullptr));
  // PEI memory runs out: 1 MiB holds 16 HOBs of 0xFFF8 bytes, not 17.
  VOID *list;
  (*p.ps)->GetHobList(p.ps, &list);
  // Sixteen HOBs take 0xFFF80 bytes and leave 128 of the 1 MiB, enough for the 56-byte table and
  // the 8-byte end HOB but not for a seventeenth.
  unsigned made = 0;
  while ((*p.ps)->CreateHob(p.ps, 4, 0xFFF8, &hob) == EFI_SUCCESS) ++made;
  EXPECT_EQ(16u, made);
  EXPECT_EQ(0xFFFF, Walk(list).back().first);
}

TEST(PeiCore, InjectedCreateHobFailures) {
  Pei p;
  VOID *hob = nullptr;
  // With 1, 1 the first call still works, the second returns the given status and the third works
  // again.
  p.core.FailCreateHob(HobFault::Status, EFI_OUT_OF_RESOURCES, 1, 1);
  EXPECT_EQ(EFI_SUCCESS, (*p.ps)->CreateHob(p.ps, 4, 32, &hob));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, (*p.ps)->CreateHob(p.ps, 4, 32, &hob));
  EXPECT_EQ(EFI_SUCCESS, (*p.ps)->CreateHob(p.ps, 4, 32, &hob));

  // The call reports success but hands back null, which a caller that checks only the status would
  // not notice.
  p.core.FailCreateHob(HobFault::NullHob);
  EXPECT_EQ(EFI_SUCCESS, (*p.ps)->CreateHob(p.ps, 4, 32, &hob));
  EXPECT_EQ(nullptr, hob);

  p.core.FailCreateHob(HobFault::ShortHob);
  EXPECT_EQ(EFI_SUCCESS, (*p.ps)->CreateHob(p.ps, 4, 90, &hob));
  // 90 rounds up to 96 and the fault takes 8 off: less than was asked for, yet still a multiple of
  // 8, so Walk can step over it.
  EXPECT_EQ(88, static_cast<EFI_HOB_GENERIC_HEADER *>(hob)->HobLength);
  VOID *list;
  (*p.ps)->GetHobList(p.ps, &list);
  EXPECT_EQ(0xFFFF, Walk(list).back().first);
}

TEST(PeiCore, AllocatePoolCarvesMemoryPoolHobs) {
  Pei p;
  VOID *a = nullptr, *b = nullptr;
  ASSERT_EQ(EFI_SUCCESS, (*p.ps)->AllocatePool(p.ps, 13, &a));
  ASSERT_EQ(EFI_SUCCESS, (*p.ps)->AllocatePool(p.ps, 608, &b));
  // The pointer handed out is the data behind the 8-byte HOB header. 8 + 13 = 21 bytes round up to
  // a HOB of 24.
  auto *ha = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(static_cast<uint8_t *>(a) - 8);
  EXPECT_EQ(EFI_HOB_TYPE_MEMORY_POOL, ha->HobType);
  EXPECT_EQ(24, ha->HobLength);
  // The next HOB starts 24 bytes after the first, and both pointers skip a header, so the data is
  // 24 bytes apart too.
  EXPECT_EQ(static_cast<uint8_t *>(a) + 24, b);
  EXPECT_EQ(0u, reinterpret_cast<uint64_t>(b) % 8);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, (*p.ps)->AllocatePool(p.ps, 0x10000, &a));
  // Without arguments the fault hits the next call only.
  p.core.FailAllocatePool();
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, (*p.ps)->AllocatePool(p.ps, 8, &a));
  EXPECT_EQ(EFI_SUCCESS, (*p.ps)->AllocatePool(p.ps, 8, &a));
}

EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kGuidB = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 9}};
// Only the addresses are compared; the values are not read.
int kInterfaceA, kInterfaceB;

TEST(PeiCore, PpiDatabase) {
  Pei p;
  // InstallPpi gets no count: the terminate flag on the last descriptor ends the list.
  const EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &kInterfaceA},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, &kInterfaceB},
  };
  ASSERT_EQ(EFI_SUCCESS, (*p.ps)->InstallPpi(p.ps, list));
  const EFI_PEI_PPI_DESCRIPTOR second = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA,
                                         nullptr};
  ASSERT_EQ(EFI_SUCCESS, (*p.ps)->InstallPpi(p.ps, &second));

  VOID *ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
  // Instances are counted per GUID in order of installation: B was installed second but is
  // instance 0 of its own GUID, while A has instances 0 and 1.
  EXPECT_EQ(EFI_SUCCESS, (*p.ps)->LocatePpi(p.ps, &kGuidB, 0, &descriptor, &ppi));
  EXPECT_EQ(&kInterfaceB, ppi);
  // The descriptor returned is the caller's own array element, not a copy, so an installed list
  // has to outlive its use.
  EXPECT_EQ(&list[1], descriptor);
  EXPECT_EQ(EFI_SUCCESS, (*p.ps)->LocatePpi(p.ps, &kGuidA, 0, nullptr, &ppi));
  EXPECT_EQ(&kInterfaceA, ppi);
  EXPECT_EQ(EFI_SUCCESS, (*p.ps)->LocatePpi(p.ps, &kGuidA, 1, nullptr, &ppi));
  EXPECT_EQ(nullptr, ppi);  // a signal PPI
  EXPECT_EQ(EFI_NOT_FOUND, (*p.ps)->LocatePpi(p.ps, &kGuidA, 2, nullptr, &ppi));
  EXPECT_EQ(EFI_INVALID_PARAMETER, (*p.ps)->LocatePpi(p.ps, nullptr, 0, nullptr, &ppi));

  // A list with a descriptor that is no PPI is refused whole.
  const EFI_PEI_PPI_DESCRIPTOR bad[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidB, nullptr},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, nullptr},
  };
  EXPECT_EQ(EFI_INVALID_PARAMETER, (*p.ps)->InstallPpi(p.ps, bad));
  EXPECT_EQ(EFI_INVALID_PARAMETER, (*p.ps)->InstallPpi(p.ps, nullptr));
  // Two from the list and one from second: the valid first entry of the refused list left no
  // record.
  EXPECT_EQ(3u, p.core.Ppis().size());
}

TEST(PeiCore, StatusCodesAndBootModeAndTrace) {
  Machine machine;
  PeiCore core(machine, {.boot_mode = BOOT_ON_S3_RESUME});
  const EFI_PEI_SERVICES **ps = core.services();
  EFI_BOOT_MODE mode = 0;
  EXPECT_EQ(EFI_SUCCESS, (*ps)->GetBootMode(ps, &mode));
  EXPECT_EQ(BOOT_ON_S3_RESUME, mode);
  (*ps)->ReportStatusCode(ps, EFI_PROGRESS_CODE, EFI_SOFTWARE_PEI_MODULE | EFI_SW_PEI_PC_S3_STARTED, 0, &kGuidA,
                          nullptr);
  (*ps)->ReportStatusCode(ps, EFI_ERROR_CODE | EFI_ERROR_MAJOR,
                          EFI_SOFTWARE_PEI_MODULE | EFI_SW_PEI_EC_S3_RESUME_FAILED, 0, nullptr, nullptr);
  auto codes = core.StatusCodes();
  ASSERT_EQ(2u, codes.size());
  EXPECT_EQ(EFI_PROGRESS_CODE, codes[0].type);
  ASSERT_TRUE(codes[0].caller.has_value());
  EXPECT_TRUE(GuidEqual(kGuidA, *codes[0].caller));
  // EFI_ERROR_CODE is 2 and EFI_ERROR_MAJOR is the top bit. A null caller GUID is kept as an empty
  // optional.
  EXPECT_EQ(0x80000002u, codes[1].type);
  EXPECT_FALSE(codes[1].caller.has_value());
  EXPECT_EQ((std::vector<std::string>{"GetBootMode", "ReportStatusCode", "ReportStatusCode"}), core.Calls());
}

TEST(PeiCore, ResetSystemEndsTheScenario) {
  Pei p;
  ScenarioEnd end = Machine::RunScenario([&] { (*p.ps)->ResetSystem(p.ps); });
  EXPECT_TRUE(end.escaped);
  EXPECT_EQ("ResetSystem", end.reason);
}

// ---- Dispatcher ---------------------------------------------------------------------

std::vector<std::string> g_order;

EFI_STATUS EFIAPI ProducerEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **ps) {
  // Static because the PPI database still refers to the descriptor after the entry function has
  // returned.
  static const EFI_PEI_PPI_DESCRIPTOR d = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA,
                                           nullptr};
  g_order.push_back("producer");
  return (*ps)->InstallPpi(ps, &d);
}

// The file handle is the module's manifest, so one function can stand in for several modules and
// record which one ran. Its error status shows that dispatch goes on after a failure.
EFI_STATUS EFIAPI ConsumerEntry(EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES **ps) {
  g_order.push_back(static_cast<ModuleManifest *>(file)->name);
  return EFI_UNSUPPORTED;
}

ModuleManifest Manifest(const char *name, std::vector<EFI_GUID> depends, const char *type = "PEIM") {
  ModuleManifest m;
  m.name = name;
  m.type = type;
  m.entry = "Entry";
  m.depends = std::move(depends);
  return m;
}

TEST(PeiDispatcher, RunsModulesWhenWhatTheyNeedIsInstalled) {
  Pei p;
  g_order.clear();
  PeiDispatcher dispatcher(p.core);
  dispatcher.AddEntry(Manifest("consumer", {kGuidA}), ConsumerEntry);
  dispatcher.AddEntry(Manifest("waiting", {kGuidB}), ConsumerEntry);
  dispatcher.AddEntry(Manifest("dxe", {}, "DXE_DRIVER"), ConsumerEntry);
  dispatcher.AddEntry(Manifest("producer", {}), ProducerEntry);
  // The consumer was added first but has to wait for the producer's PPI. Four entries give three
  // runs, since the DXE driver gets no record, and the module whose need is never met comes last
  // with the GUID it lacks.
  std::vector<ModuleRun> runs = dispatcher.Dispatch();
  EXPECT_EQ((std::vector<std::string>{"producer", "consumer"}), g_order);
  ASSERT_EQ(3u, runs.size());
  EXPECT_EQ("producer", runs[0].name);
  EXPECT_EQ(EFI_SUCCESS, runs[0].status);
  EXPECT_EQ(EFI_UNSUPPORTED, runs[1].status);
  EXPECT_FALSE(runs[2].started);
  EXPECT_NE(std::string::npos, runs[2].problem.find(GuidText(kGuidB)));
}

EFI_STATUS EFIAPI ResettingEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **ps) {
  g_order.push_back("resetting");
  return (*ps)->ResetSystem(ps);
}

TEST(PeiDispatcher, AModuleThatNeverReturnsLosesNothing) {
  Pei p;
  g_order.clear();
  PeiDispatcher dispatcher(p.core);
  dispatcher.AddEntry(Manifest("producer", {}), ProducerEntry);
  dispatcher.AddEntry(Manifest("resetting", {kGuidA}), ResettingEntry);
  dispatcher.AddEntry(Manifest("late", {kGuidA}), ConsumerEntry);
  ScenarioEnd end = Machine::RunScenario([&] { dispatcher.Dispatch(); });
  EXPECT_TRUE(end.escaped);
  // The reset discards Dispatch's return value, so the runs are read from the dispatcher. "late"
  // had its PPI but its turn had not come.
  std::vector<ModuleRun> runs = dispatcher.Runs();
  ASSERT_EQ(3u, runs.size());
  EXPECT_TRUE(runs[0].returned);
  EXPECT_TRUE(runs[1].started);
  EXPECT_FALSE(runs[1].returned);
  EXPECT_EQ("late", runs[2].name);
  EXPECT_FALSE(runs[2].started);
}

}  // namespace
}  // namespace quna
