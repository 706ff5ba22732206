#include "host/loader/dxe_dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/loader/test_image.h"
#include "host/machine/guest_pages.h"
#include "host/machine/machine.h"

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

}  // namespace
}  // namespace quna
