#include "host/devices/graphics_output_model.h"

namespace quna {

GraphicsOutputModel::GraphicsOutputModel(DxeCore &core, std::vector<GraphicsMode> modes, const char *name)
    : core_(core), modes_(std::move(modes)), name_(name) {
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  mode_.Mode = 0;
  if (!modes_.empty()) current_info_ = InfoOf(0);
  mode_.Info = &current_info_;
  mode_.SizeOfInfo = sizeof(current_info_);
  instance_.protocol = {QueryMode, SetMode, Blt, &mode_};
  instance_.owner = this;
}

GraphicsOutputModel::~GraphicsOutputModel() {
  if (installed_) Uninstall();
}

void GraphicsOutputModel::FailQueryMode(UINT32 mode, EFI_STATUS status) { failing_.push_back({mode, status}); }

EFI_STATUS GraphicsOutputModel::Install() {
  if (!handle_) handle_ = core_.CreateHandle(name_);
  EFI_STATUS st = core_.InstallProtocol(&handle_, EfiGraphicsOutputProtocolGuid, &instance_.protocol);
  installed_ = !EFI_ERROR(st);
  return st;
}

void GraphicsOutputModel::Uninstall() {
  core_.UninstallProtocol(handle_, EfiGraphicsOutputProtocolGuid, &instance_.protocol);
  installed_ = false;
}

// A 32-bit BGRX mode with no padding at the end of a line.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsOutputModel::InfoOf(UINT32 mode) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
  info.Version = 0;
  info.HorizontalResolution = modes_[mode].width;
  info.VerticalResolution = modes_[mode].height;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  info.PixelsPerScanLine = modes_[mode].width;
  return info;
}

EFI_STATUS EFIAPI GraphicsOutputModel::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                                 UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  GraphicsOutputModel &m = *reinterpret_cast<Instance *>(This)->owner;
  m.queried_.push_back(ModeNumber);
  if (!SizeOfInfo || !Info || ModeNumber >= m.mode_.MaxMode) return EFI_INVALID_PARAMETER;
  for (const auto &f : m.failing_)
    if (f.first == ModeNumber) return f.second;
  // The caller frees the information with FreePool.
  auto *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(m.core_.HostAllocatePool(sizeof(**Info)));
  *info = m.InfoOf(ModeNumber);
  *SizeOfInfo = sizeof(*info);
  *Info = info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutputModel::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  GraphicsOutputModel &m = *reinterpret_cast<Instance *>(This)->owner;
  if (ModeNumber >= m.mode_.MaxMode) return EFI_UNSUPPORTED;
  m.mode_.Mode = ModeNumber;
  m.current_info_ = m.InfoOf(ModeNumber);
  return EFI_SUCCESS;
}

// The model has no frame buffer to draw in.
EFI_STATUS EFIAPI GraphicsOutputModel::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *,
                                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN,
                                           UINTN) {
  return EFI_UNSUPPORTED;
}

}  // namespace quna
