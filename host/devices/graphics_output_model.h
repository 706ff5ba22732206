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
  UINT32 width;
  UINT32 height;
};

class GraphicsOutputModel {
 public:
  GraphicsOutputModel(DxeCore &core, std::vector<GraphicsMode> modes, const char *name = "GraphicsOutput");
  ~GraphicsOutputModel();  // uninstalls the protocol if it is installed
  GraphicsOutputModel(const GraphicsOutputModel &) = delete;
  GraphicsOutputModel &operator=(const GraphicsOutputModel &) = delete;

  // QueryMode(mode) fails with status from now on.
  void FailQueryMode(UINT32 mode, EFI_STATUS status = EFI_DEVICE_ERROR);
  // Installs the protocol on a new handle; the status of the install.
  EFI_STATUS Install();
  void Uninstall();

  EFI_HANDLE Handle() const { return handle_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Protocol() { return &instance_.protocol; }
  // The mode numbers of every QueryMode call, in order.
  const std::vector<UINT32> &QueriedModes() const { return queried_; }

 private:
  struct Instance {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: This is the instance
    GraphicsOutputModel *owner;
  };
  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                               UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(UINT32 mode) const;

  DxeCore &core_;
  std::vector<GraphicsMode> modes_;
  std::vector<std::pair<UINT32, EFI_STATUS>> failing_;
  std::vector<UINT32> queried_;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info_ = {};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_ = {};
  Instance instance_ = {};
  EFI_HANDLE handle_ = nullptr;
  const char *name_;
  bool installed_ = false;
};

}  // namespace quna
