// The simulated core's BlockToConfig and ConfigToBlock over any string and
// block size. The block is a heap buffer of exactly its size, so that the
// sanitizer sees a read or write past it; Progress must stay in the string.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "fuzz/fuzz_text.h"

namespace {

quna::DxeCore &Core() {
  static quna::DxeCore *C = new quna::DxeCore;  // lives for the process
  return *C;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  quna_fuzz::NoLeakScans(Argc, Argv);
  return 0;
}

// The first byte gives the block size (0 to 255); the rest is the string.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  quna::DxeCore &C = Core();
  quna_fuzz::PoolCheck Check(C);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = C.HiiConfigRouting();
  const size_t BlockSize = Data[0];
  std::vector<char16_t> Text = quna_fuzz::WideText(Data + 1, Size - 1);

  UINT8 *Block = static_cast<UINT8 *>(malloc(BlockSize ? BlockSize : 1));
  for (size_t i = 0; i < BlockSize; ++i) Block[i] = (UINT8)(i * 37 + 1);
  EFI_STRING Config = nullptr, Progress = nullptr;
  if (Routing->BlockToConfig(Routing, Text.data(), Block, BlockSize, &Config, &Progress) == EFI_SUCCESS &&
      Config != nullptr)
    C.BootServices()->FreePool(Config);
  quna_fuzz::CheckProgress(Progress, Text);

  UINTN Room = BlockSize;
  Progress = nullptr;
  Routing->ConfigToBlock(Routing, Text.data(), Block, &Room, &Progress);
  quna_fuzz::CheckProgress(Progress, Text);
  free(Block);
  return 0;
}
