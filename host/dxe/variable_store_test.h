// What the variable store's tests share: a vendor GUID, the attribute sets,
// a temporary folder, whole-file reads and writes, a child's exit code.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "support/uefi/system_guids.h"

namespace quna::store_test {

inline constexpr const EFI_GUID &kVendor = PlatformSettingsGuid;
inline constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/quna-vars-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

inline std::vector<UINT8> ReadFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(f), {});
}
inline void WriteFile(const std::string &p, const std::vector<UINT8> &b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// The exit code of a child process, -1 when it did not exit.
inline int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace quna::store_test
