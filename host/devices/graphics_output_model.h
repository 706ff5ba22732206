// A graphics output device: a list of modes that QueryMode reports, one of
// which can be made to fail. The protocol is installed on a handle of its own
// when the test says so, before or after a driver starts watching for it.
//
//   DxeCore core;
//   GraphicsOutputModel gop(core, {{640, 480}, {800, 600}});
//   gop.FailQueryMode(1);          // QueryMode(1) answers EFI_DEVICE_ERROR
//   gop.Install();                 // signals the protocol's notify events
//   EXPECT_EQ(2u, gop.QueriedModes().size());
#pragma once

#include <utility>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "support/uefi/graphics_output.h"

namespace quna {

struct GraphicsMode {
  UINT32 Width;
  UINT32 Height;
};

class GraphicsOutputModel {
 public:
  GraphicsOutputModel(DxeCore &Core, std::vector<GraphicsMode> Modes, const char *Name = "GraphicsOutput");
  ~GraphicsOutputModel();  // uninstalls the protocol if it is installed
  GraphicsOutputModel(const GraphicsOutputModel &) = delete;
  GraphicsOutputModel &operator=(const GraphicsOutputModel &) = delete;

  // QueryMode(Mode) fails with Status from now on.
  void FailQueryMode(UINT32 Mode, EFI_STATUS Status = EFI_DEVICE_ERROR);
  // Installs the protocol on a new handle; the status of the install.
  EFI_STATUS Install();
  void Uninstall();

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Protocol() { return &Instance_.Protocol; }
  // The mode numbers of every QueryMode call, in order.
  const std::vector<UINT32> &QueriedModes() const { return Queried_; }

 private:
  struct Instance {
    EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol;  // first: This is the instance
    GraphicsOutputModel *Owner;
  };
  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                               UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(UINT32 Mode) const;

  DxeCore &Core_;
  std::vector<GraphicsMode> Modes_;
  std::vector<std::pair<UINT32, EFI_STATUS>> Failing_;
  std::vector<UINT32> Queried_;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION CurrentInfo_ = {};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode_ = {};
  Instance Instance_ = {};
  EFI_HANDLE Handle_ = nullptr;
  const char *Name_;
  bool Installed_ = false;
};

}  // namespace quna
