// TdMeasure as the simulator loads it: its shared object, twice, from two
// copies. Each copy must keep its own module-wide state and show nothing but
// its entry point.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/devices/chipset.h"
#include "host/pei/dispatcher.h"
#include "td_measure/td_measure.h"

namespace quna {
namespace {

// The names of the symbols an ELF shared object defines in its dynamic symbol
// table: what dlsym can find in it, under their mangled names for C++.
std::vector<std::string> ExportedSymbols(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (eh.e_shoff == 0 || eh.e_shoff + (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr) > file.size()) return names;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr &sh : sections) {
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr &strings = sections[sh.sh_link];
    for (uint64_t at = sh.sh_offset; at + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + at, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.sh_size) continue;
      names.push_back(file.data() + strings.sh_offset + sym.st_name);
    }
  }
  return names;
}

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
      for (const char *hidden :
           {"TdMeasureEntry", "HashLogExtendEvent", "Sha384HashAll", "EnableAcpiPmIo", "TdxRtmrExtend", "CopyBytes"})
        EXPECT_EQ(nullptr, dlsym(handle, hidden)) << hidden << " is visible";
      dlclose(handle);
      // dlsym finds a C++ function only under its mangled name, so the
      // exported names are read as well: none may carry a hidden name.
      const std::vector<std::string> exported = ExportedSymbols(path);
      EXPECT_NE(exported.end(), std::find(exported.begin(), exported.end(), "quna_module_entry")) << path;
      for (const char *hidden :
           {"TdMeasureEntry", "HashLogExtendEvent", "Sha384HashAll", "EnableAcpiPmIo", "TdxRtmrExtend", "CopyBytes"})
        for (const std::string &name : exported)
          EXPECT_EQ(std::string::npos, name.find(hidden)) << name << " is visible";
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quna
