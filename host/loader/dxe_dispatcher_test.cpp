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
    dir = std::filesystem::path(testing::TempDir()) / ("quna-dispatch-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> small = MinimalImage(), large = MinimalImage();
    Put32(large, kOpt + 56, 0x6000);
    Write("small.efi", small);
    Write("large.efi", large);
    Write("broken.efi", std::vector<uint8_t>(small.begin(), small.begin() + 0x500));
    Write("huge.efi", {});
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Write(const char *name, const std::vector<uint8_t> &bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  std::string Path(const char *name) { return (dir / name).string(); }

  // A fresh platform loads the images in the order given: their bases.
  std::vector<uint64_t> Boot(const std::vector<const char *> &names) {
    DxeCore core;
    DxeDispatcher dispatcher(core);
    std::vector<uint64_t> bases;
    for (const char *name : names) {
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
  std::filesystem::path dir;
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
    std::filesystem::resize_file(dir / "huge.efi", kMaxImageFileBytes + 1);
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
// of its .data: status, written there once the image is loaded.
struct FailingDriver {
  DxeCore core;
  DxeDispatcher dispatcher{core};
  uint64_t base = 0, pages_before = 0;
  std::vector<std::string> violations;
  FailingDriver(const std::string &file, EFI_STATUS status) {
    core.OnViolation([this](const std::string &m) { violations.push_back(m); });
    ModuleManifest manifest;
    manifest.name = "Failing";
    manifest.type = "DXE_DRIVER";
    pages_before = core.GuestMemory().TakenPages();
    std::string error;
    EXPECT_TRUE(dispatcher.AddImage(manifest, file, &error, &base)) << error;
    memcpy(reinterpret_cast<void *>(base + 0x2000), &status, 8);
  }
};

TEST_F(DxeDispatcherImages, ADriverWhoseEntryPointFailsIsUnloaded) {
  const struct {
    EFI_STATUS status;
    bool unloaded;
  } cases[] = {
      {EFI_DEVICE_ERROR, true},
      {EFI_OUT_OF_RESOURCES, true},
      {EFI_SUCCESS, false},
      {1, false},  // a warning: the driver stays
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(StatusName(c.status));
    FailingDriver f(Path("small.efi"), c.status);
    const std::vector<DxeDriverRun> runs = f.dispatcher.Dispatch();
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(runs[0].started);
    EXPECT_EQ(c.status, runs[0].status);
    EXPECT_EQ(c.unloaded, f.core.LoadedImage(runs[0].image) == nullptr);
    EXPECT_EQ(f.pages_before + (c.unloaded ? 0 : 4), f.core.GuestMemory().TakenPages());
    // Firmware refuses to unload an image it has already freed; a kept one
    // without an Unload routine cannot be unloaded.
    EXPECT_EQ(c.unloaded ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED, f.core.BootServices()->UnloadImage(runs[0].image));
    EXPECT_TRUE(f.violations.empty());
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
  EXPECT_EQ(EFI_UNSUPPORTED, runs[0].status);
  EXPECT_EQ(nullptr, core.LoadedImage(runs[0].image));
}

// A protocol left installed by a driver that is then freed: its interface
// in the image, or a pool interface holding an address of it.
TEST_F(DxeDispatcherImages, AProtocolLeftPointingIntoAFreedImageIsAViolation) {
  const EFI_GUID leftover = {0x1d2e3f40, 0x5a6b, 0x4c7d, {0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}};
  const uint64_t size = 0x4000;
  const struct {
    const char *what;
    bool in_pool;
    int64_t offset;  // of the interface, or of the pool word, from the image base
    bool violation;
  } cases[] = {
      {"interface in .data", false, 0x2008, true},           {"interface at the first byte", false, 0, true},
      {"interface at the last byte", false, size - 1, true}, {"interface just past the image", false, size, false},
      {"pool word at the first byte", true, 0, true},        {"pool word at the last byte", true, size - 1, true},
      {"pool word just before the image", true, -1, false},  {"pool word just past the image", true, size, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FailingDriver f(Path("small.efi"), EFI_DEVICE_ERROR);
    EFI_HANDLE handle = f.core.CreateHandle("Leftover");
    const uint64_t address = f.base + c.offset;
    VOID *interface = reinterpret_cast<VOID *>(address);
    if (c.in_pool) {
      // The address in the last word of a block of zeros.
      interface = f.core.HostAllocatePool(32);
      memset(interface, 0, 32);
      memcpy(static_cast<uint8_t *>(interface) + 24, &address, 8);
    }
    ASSERT_EQ(EFI_SUCCESS, f.core.InstallProtocol(&handle, leftover, interface));
    f.dispatcher.Dispatch();
    if (c.violation) {
      ASSERT_EQ(1u, f.violations.size());
      EXPECT_NE(std::string::npos, f.violations[0].find("DXE driver Failing failed with EFI_DEVICE_ERROR and left " +
                                                        DxeGuidText(leftover) + " on Leftover"))
          << f.violations[0];
    } else {
      EXPECT_TRUE(f.violations.empty()) << f.violations[0];
    }
    // Freed all the same, as firmware does.
    EXPECT_EQ(f.pages_before, f.core.GuestMemory().TakenPages());
    ASSERT_EQ(EFI_SUCCESS, f.core.UninstallProtocol(handle, leftover, interface));
    if (c.in_pool) f.core.HostFreePool(interface);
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
    const char *what;
    LeftBehind kind;
    bool in_pool;      // the context or table is a pool block holding the address
    int64_t offset;    // of the address from the image base
    const char *left;  // what the violation names; null: none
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
    SCOPED_TRACE(c.what);
    FailingDriver f(Path("small.efi"), EFI_DEVICE_ERROR);
    EFI_BOOT_SERVICES *bs = f.core.BootServices();
    const uint64_t address = f.base + c.offset;
    VOID *pointer = reinterpret_cast<VOID *>(address);
    if (c.in_pool) {
      pointer = f.core.HostAllocatePool(32);
      memset(pointer, 0, 32);
      memcpy(static_cast<uint8_t *>(pointer) + 8, &address, 8);
    }
    // A function of the test's own unless the case puts it in the image.
    const bool in_image = c.kind == Function || c.kind == Closed || c.kind == Registered;
    const EFI_EVENT_NOTIFY function = in_image ? reinterpret_cast<EFI_EVENT_NOTIFY>(address) : NotifyOfTheTest;
    EFI_EVENT event = nullptr;
    VOID *registration = nullptr;
    if (c.kind == Table) {
      ASSERT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&table), pointer));
    } else {
      ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, function,
                                             c.kind == Context ? pointer : nullptr, &event));
      if (c.kind == Registered) {
        ASSERT_EQ(EFI_SUCCESS, bs->RegisterProtocolNotify(const_cast<EFI_GUID *>(&EfiGraphicsOutputProtocolGuid), event,
                                                          &registration));
      }
      if (c.kind == Closed) {
        ASSERT_EQ(EFI_SUCCESS, bs->CloseEvent(event));
      }
    }
    f.dispatcher.Dispatch();
    if (c.left != nullptr) {
      ASSERT_EQ(1u, f.violations.size());
      const std::string left = c.kind == Table ? c.left + DxeGuidText(table)
                               : c.kind == Registered
                                   ? c.left + DxeGuidText(EfiGraphicsOutputProtocolGuid) + " whose notify function"
                                   : c.left;
      EXPECT_NE(std::string::npos, f.violations[0].find("DXE driver Failing failed with EFI_DEVICE_ERROR and left " +
                                                        left + ", which points into its freed image"))
          << f.violations[0];
    } else {
      EXPECT_TRUE(f.violations.empty()) << f.violations[0];
    }
    if (c.kind == Table) {
      ASSERT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&table), nullptr));
    }
    if (event != nullptr && c.kind != Closed) {
      ASSERT_EQ(EFI_SUCCESS, bs->CloseEvent(event));
    }
    if (c.in_pool) f.core.HostFreePool(pointer);
  }
}

}  // namespace
}  // namespace quna
