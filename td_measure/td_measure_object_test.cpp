// TdMeasure as the simulator loads it: its shared object, twice, from two
// copies. Each copy must keep its own module-wide state and show nothing but
// its entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "host/devices/chipset.h"
#include "host/pei/dispatcher.h"
#include "td_measure/td_measure.h"

namespace quna {
namespace {

std::string ModuleObject() {
  const char *build = std::getenv("QUNA_BUILD_DIR");
  return std::string(build ? build : "build/host") + "/modules/TdMeasure.so";
}

TEST(TdMeasureObject, TwoCopiesShareNoGlobalAndExportOnlyTheEntry) {
  namespace fs = std::filesystem;
  const std::string dir = testing::TempDir() + "/quna_objects";
  fs::create_directories(dir);
  const std::string a = dir + "/a.so", b = dir + "/b.so";
  fs::copy_file(ModuleObject(), a, fs::copy_options::overwrite_existing);
  fs::copy_file(ModuleObject(), b, fs::copy_options::overwrite_existing);

  Machine machine({.tdx = true});
  Chipset chipset(machine, ChipsetKind::Q35);
  PeiCore core(machine);
  std::string error;
  auto manifest = ReadManifest(fs::path(__FILE__).parent_path().string(), &error);
  ASSERT_TRUE(manifest.has_value()) << error;
  {
    PeiDispatcher dispatcher(core);
    ASSERT_TRUE(dispatcher.AddObject(*manifest, a, &error)) << error;
    ASSERT_TRUE(dispatcher.AddObject(*manifest, b, &error)) << error;
    std::vector<ModuleRun> runs = dispatcher.Dispatch();
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(EFI_SUCCESS, runs[0].status);
    EXPECT_EQ(EFI_SUCCESS, runs[1].status);

    // Two instances of the service, each with its own extend buffer.
    std::vector<uint64_t> buffers;
    for (UINTN i = 0; i < 2; ++i) {
      VOID *found = nullptr;
      ASSERT_EQ(EFI_SUCCESS, core.LocatePpi(&MeasurementPpiGuid, i, nullptr, &found));
      auto *ppi = static_cast<MeasurementPpi *>(found);
      MeasurementEventHeader header{};
      header.MrIndex = 1;
      const uint8_t data[] = {1};
      EXPECT_EQ(EFI_SUCCESS, ppi->HashLogExtendEvent(ppi, 0, data, 1, &header, nullptr));
      buffers.push_back(machine.TdcallLog().back().in.Rcx);
    }
    EXPECT_NE(buffers[0], buffers[1]);

    for (const std::string &path : {a, b}) {
      void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
      ASSERT_NE(nullptr, handle);
      EXPECT_NE(nullptr, dlsym(handle, "quna_module_entry"));
      for (const char *hidden : {"TdMeasureEntry", "HashLogExtendEvent", "Sha384HashAll", "EnableAcpiPmIo",
                                 "TdxModuleCall", "CopyBytes"})
        EXPECT_EQ(nullptr, dlsym(handle, hidden)) << hidden << " is visible";
      dlclose(handle);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quna
