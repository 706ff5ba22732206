#include "host/loader/dxe_dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/common/text.h"
#include "host/loader/test_image.h"
#include "host/machine/guest_pages.h"
#include "host/machine/machine.h"
#include "support/uefi/graphics_output.h"

namespace quna {
namespace {

using namespace test_image;

// Two image files of different sizes: the loader test's image (4 pages) and
// the same with 2 pages more of image.
class DxeDispatcherImages : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = std::filesystem::path(testing::TempDir()) / ("quna-dispatch-" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
    std::vector<uint8_t> small = MinimalImage(), large = MinimalImage();
    Put32(large, kOpt + 56, 0x6000);
    Write("small.efi", small);
    Write("large.efi", large);
    Write("broken.efi", std::vector<uint8_t>(small.begin(), small.begin() + 0x500));
    Write("huge.efi", {});
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  void Write(const char *Name, const std::vector<uint8_t> &Bytes) {
    std::ofstream(Dir / Name, std::ios::binary).write(reinterpret_cast<const char *>(Bytes.data()), Bytes.size());
  }
  std::string Path(const char *Name) { return (Dir / Name).string(); }

  // A fresh platform loads the images in the order given: their bases.
  std::vector<uint64_t> Boot(const std::vector<const char *> &Names) {
    DxeCore core;
    DxeDispatcher dispatcher(core);
    std::vector<uint64_t> bases;
    for (const char *name : Names) {
      ModuleManifest manifest;
      manifest.name = name;
      uint64_t base = 0;
      std::string error;
      EXPECT_TRUE(dispatcher.AddImage(manifest, Path(name), &error, &base)) << error;
      // Relocated for the address it lies at.
      uint64_t pointer = 0;
      memcpy(&pointer, reinterpret_cast<const void *>(base + 0x2000), 8);
      EXPECT_EQ(base + 0x2008, pointer) << name;
      bases.push_back(base);
    }
    return bases;
  }
  std::filesystem::path Dir;
};

TEST_F(DxeDispatcherImages, TheSameImagesInTheSameOrderLieAtTheSameGuestAddresses) {
  const std::vector<const char *> order = {"small.efi", "large.efi", "small.efi"};
  const std::vector<uint64_t> first = Boot(order);
  EXPECT_EQ(first, Boot(order));
  // In the DXE window of guest memory, apart from each other.
  const uint64_t sizes[] = {0x4000, 0x6000, 0x4000};
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_GE(first[i], kDxeMemoryBase);
    EXPECT_LE(first[i] + sizes[i], kDxeMemoryBase + kDxeMemorySize);
    EXPECT_EQ(0u, first[i] % kGuestPageSize);
    for (size_t j = 0; j < i; ++j)
      EXPECT_TRUE(first[i] + sizes[i] <= first[j] || first[j] + sizes[j] <= first[i]) << i << " overlaps " << j;
  }
  // Another order, other addresses: they follow the images, nothing else.
  EXPECT_NE(first, Boot({"large.efi", "small.efi", "small.efi"}));
}

TEST_F(DxeDispatcherImages, PagesGoBackWithTheDispatcherAndABrokenImageTakesNone) {
  DxeCore core;
  GuestPages &memory = core.GuestMemory();
  const uint64_t before = memory.TakenPages();
  {
    DxeDispatcher dispatcher(core);
    ModuleManifest manifest;
    manifest.name = "Small";
    std::string error;
    ASSERT_TRUE(dispatcher.AddImage(manifest, Path("small.efi"), &error)) << error;
    EXPECT_EQ(before + 4, memory.TakenPages());
    EXPECT_FALSE(dispatcher.AddImage(manifest, Path("broken.efi"), &error));
    EXPECT_NE(std::string::npos, error.find(Path("broken.efi") + ": ")) << error;
    EXPECT_EQ(before + 4, memory.TakenPages());
    // No image file is larger than the loader's bound; one byte more is not read.
    std::filesystem::resize_file(Dir / "huge.efi", kMaxImageFileBytes + 1);
    EXPECT_FALSE(dispatcher.AddImage(manifest, Path("huge.efi"), &error));
    EXPECT_NE(std::string::npos, error.find("more than the 67108864 allowed")) << error;
    EXPECT_EQ(before + 4, memory.TakenPages());
  }
  EXPECT_EQ(before, memory.TakenPages());
  // Writable again for whatever takes them next.
  const std::optional<uint64_t> again = memory.Allocate(4);
  ASSERT_TRUE(again.has_value());
  memset(reinterpret_cast<void *>(*again), 0x5A, 4 * kGuestPageSize);
  memory.Free(*again, 4);
}

// One driver from small.efi, whose entry point returns the word at the start
// of its .data: Status, written there once the image is loaded.
struct FailingDriver {
  DxeCore Core;
  DxeDispatcher Dispatcher{Core};
  uint64_t Base = 0, PagesBefore = 0;
  std::vector<std::string> Violations;
  FailingDriver(const std::string &File, EFI_STATUS Status) {
    Core.OnViolation([this](const std::string &m) { Violations.push_back(m); });
    ModuleManifest manifest;
    manifest.name = "Failing";
    manifest.type = "DXE_DRIVER";
    PagesBefore = Core.GuestMemory().TakenPages();
    std::string error;
    EXPECT_TRUE(Dispatcher.AddImage(manifest, File, &error, &Base)) << error;
    memcpy(reinterpret_cast<void *>(Base + 0x2000), &Status, 8);
  }
};

TEST_F(DxeDispatcherImages, ADriverWhoseEntryPointFailsIsUnloaded) {
  const struct {
    EFI_STATUS Status;
    bool Unloaded;
  } cases[] = {
      {EFI_DEVICE_ERROR, true},
      {EFI_OUT_OF_RESOURCES, true},
      {EFI_SUCCESS, false},
      {1, false},  // a warning: the driver stays
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(StatusName(c.Status));
    FailingDriver f(Path("small.efi"), c.Status);
    const std::vector<DxeDriverRun> runs = f.Dispatcher.Dispatch();
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(runs[0].Started);
    EXPECT_EQ(c.Status, runs[0].Status);
    EXPECT_EQ(c.Unloaded, f.Core.LoadedImage(runs[0].Image) == nullptr);
    EXPECT_EQ(f.PagesBefore + (c.Unloaded ? 0 : 4), f.Core.GuestMemory().TakenPages());
    // Firmware refuses to unload an image it has already freed; a kept one
    // without an Unload routine cannot be unloaded.
    EXPECT_EQ(c.Unloaded ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED, f.Core.BootServices()->UnloadImage(runs[0].Image));
    EXPECT_TRUE(f.Violations.empty());
  }
}

EFI_STATUS EFIAPI EntryThatFails(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_UNSUPPORTED; }

TEST(DxeDispatcher, ALinkedInDriverWhoseEntryPointFailsLosesItsLoadedImage) {
  DxeCore core;
  DxeDispatcher dispatcher(core);
  ModuleManifest manifest;
  manifest.name = "Linked";
  manifest.type = "DXE_DRIVER";
  dispatcher.AddEntry(manifest, EntryThatFails);
  const std::vector<DxeDriverRun> runs = dispatcher.Dispatch();
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(EFI_UNSUPPORTED, runs[0].Status);
  EXPECT_EQ(nullptr, core.LoadedImage(runs[0].Image));
}

// A protocol left installed by a driver that is then freed: its interface
// in the image, or a pool interface holding an address of it.
TEST_F(DxeDispatcherImages, AProtocolLeftPointingIntoAFreedImageIsAViolation) {
  const EFI_GUID leftover = {0x1d2e3f40, 0x5a6b, 0x4c7d, {0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}};
  const uint64_t size = 0x4000;
  const struct {
    const char *What;
    bool InPool;
    int64_t Offset;  // of the interface, or of the pool word, from the image base
    bool Violation;
  } cases[] = {
      {"interface in .data", false, 0x2008, true},           {"interface at the first byte", false, 0, true},
      {"interface at the last byte", false, size - 1, true}, {"interface just past the image", false, size, false},
      {"pool word at the first byte", true, 0, true},        {"pool word at the last byte", true, size - 1, true},
      {"pool word just before the image", true, -1, false},  {"pool word just past the image", true, size, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    FailingDriver f(Path("small.efi"), EFI_DEVICE_ERROR);
    EFI_HANDLE handle = f.Core.CreateHandle("Leftover");
    const uint64_t address = f.Base + c.Offset;
    VOID *interface = reinterpret_cast<VOID *>(address);
    if (c.InPool) {
      // The address in the last word of a block of zeros.
      interface = f.Core.HostAllocatePool(32);
      memset(interface, 0, 32);
      memcpy(static_cast<uint8_t *>(interface) + 24, &address, 8);
    }
    ASSERT_EQ(EFI_SUCCESS, f.Core.InstallProtocol(&handle, leftover, interface));
    f.Dispatcher.Dispatch();
    if (c.Violation) {
      ASSERT_EQ(1u, f.Violations.size());
      EXPECT_NE(std::string::npos, f.Violations[0].find("DXE driver Failing failed with EFI_DEVICE_ERROR and left " +
                                                        DxeGuidText(leftover) + " on Leftover"))
          << f.Violations[0];
    } else {
      EXPECT_TRUE(f.Violations.empty()) << f.Violations[0];
    }
    // Freed all the same, as firmware does.
    EXPECT_EQ(f.PagesBefore, f.Core.GuestMemory().TakenPages());
    ASSERT_EQ(EFI_SUCCESS, f.Core.UninstallProtocol(handle, leftover, interface));
    if (c.InPool) f.Core.HostFreePool(interface);
  }
}

VOID EFIAPI NotifyOfTheTest(EFI_EVENT, VOID *) {}

// An event or a configuration table left behind by a driver that is then
// freed: a notify function in the image, a notify context or table pointer
// in it or in a pool block holding an address of it. A closed event is gone
// with its function.
TEST_F(DxeDispatcherImages, AnEventOrTableLeftPointingIntoAFreedImageIsAViolation) {
  const EFI_GUID table = {0x2e3f4051, 0x6b7c, 0x4d8e, {0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06}};
  const uint64_t size = 0x4000;
  enum LeftBehind { Function, Context, Registered, Closed, Table };
  const struct {
    const char *What;
    LeftBehind Kind;
    bool InPool;       // the context or table is a pool block holding the address
    int64_t Offset;    // of the address from the image base
    const char *Left;  // what the violation names; null: none
  } cases[] = {
      {"notify function at the first byte", Function, false, 0, "an event whose notify function"},
      {"notify function at the last byte", Function, false, size - 1, "an event whose notify function"},
      {"notify function just past the image", Function, false, size, nullptr},
      {"notify function of a closed event", Closed, false, 0x1000, nullptr},
      {"notify function of a protocol notification", Registered, false, 0x1000, "an event notified of "},
      {"notify context in .data", Context, false, 0x2008, "an event whose notify context"},
      {"notify context just before the image", Context, false, -1, nullptr},
      {"pool context holding an address at the last byte", Context, true, size - 1, "an event whose notify context"},
      {"pool context holding an address just past the image", Context, true, size, nullptr},
      {"table in .data", Table, false, 0x2000, "the configuration table "},
      {"table just past the image", Table, false, size, nullptr},
      {"pool table holding an address at the first byte", Table, true, 0, "the configuration table "},
      {"pool table holding an address just before the image", Table, true, -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    FailingDriver f(Path("small.efi"), EFI_DEVICE_ERROR);
    EFI_BOOT_SERVICES *bs = f.Core.BootServices();
    const uint64_t address = f.Base + c.Offset;
    VOID *pointer = reinterpret_cast<VOID *>(address);
    if (c.InPool) {
      pointer = f.Core.HostAllocatePool(32);
      memset(pointer, 0, 32);
      memcpy(static_cast<uint8_t *>(pointer) + 8, &address, 8);
    }
    // A function of the test's own unless the case puts it in the image.
    const bool inImage = c.Kind == Function || c.Kind == Closed || c.Kind == Registered;
    const EFI_EVENT_NOTIFY function = inImage ? reinterpret_cast<EFI_EVENT_NOTIFY>(address) : NotifyOfTheTest;
    EFI_EVENT event = nullptr;
    VOID *registration = nullptr;
    if (c.Kind == Table) {
      ASSERT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&table), pointer));
    } else {
      ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, function,
                                             c.Kind == Context ? pointer : nullptr, &event));
      if (c.Kind == Registered) {
        ASSERT_EQ(EFI_SUCCESS, bs->RegisterProtocolNotify(const_cast<EFI_GUID *>(&EfiGraphicsOutputProtocolGuid), event,
                                                          &registration));
      }
      if (c.Kind == Closed) {
        ASSERT_EQ(EFI_SUCCESS, bs->CloseEvent(event));
      }
    }
    f.Dispatcher.Dispatch();
    if (c.Left != nullptr) {
      ASSERT_EQ(1u, f.Violations.size());
      const std::string left = c.Kind == Table ? c.Left + DxeGuidText(table)
                               : c.Kind == Registered
                                   ? c.Left + DxeGuidText(EfiGraphicsOutputProtocolGuid) + " whose notify function"
                                   : c.Left;
      EXPECT_NE(std::string::npos, f.Violations[0].find("DXE driver Failing failed with EFI_DEVICE_ERROR and left " +
                                                        left + ", which points into its freed image"))
          << f.Violations[0];
    } else {
      EXPECT_TRUE(f.Violations.empty()) << f.Violations[0];
    }
    if (c.Kind == Table) {
      ASSERT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&table), nullptr));
    }
    if (event != nullptr && c.Kind != Closed) {
      ASSERT_EQ(EFI_SUCCESS, bs->CloseEvent(event));
    }
    if (c.InPool) f.Core.HostFreePool(pointer);
  }
}

}  // namespace
}  // namespace quna
