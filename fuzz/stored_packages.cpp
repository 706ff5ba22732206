// Writes the forms packages that the three DXE drivers store and register,
// one file each, into a folder: the IFR parser's seeds from real input.
// When a driver's forms change, run it again and commit the files:
//   cmake --build build/fuzz --target stored_packages
//   build/fuzz/stored_packages fuzz/corpus/ifr_parser
#include <cstdio>
#include <string>

#include "health_manager/health_manager.h"
#include "platform_setup/platform_setup.h"
#include "vlan_setup/vlan_setup.h"

namespace {

// A stored array is its 4-byte total, then the packages: a forms array
// holds one package.
template <UINTN N>
bool Write(const std::string &Folder, const char *Name, const PackageArray<N> &Array) {
  const std::string path = Folder + "/" + Name;
  FILE *f = fopen(path.c_str(), "wb");
  const bool ok = f != nullptr && fwrite(Array.Bytes + 4, 1, N - 4, f) == N - 4;
  if (f != nullptr && fclose(f) != 0) return false;
  if (!ok) fprintf(stderr, "stored_packages: cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: stored_packages FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = Write(folder, "vlan_setup_forms", VlanFormPackage);
  ok = Write(folder, "health_manager_all_instances_forms", AllInstancesFormPackage) && ok;
  ok = Write(folder, "health_manager_needs_configuration_forms", NeedsConfigurationFormPackage) && ok;
  ok = Write(folder, "platform_setup_forms", PlatformFormPackage) && ok;
  return ok ? 0 : 1;
}
