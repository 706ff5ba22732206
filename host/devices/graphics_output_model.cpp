#include "host/devices/graphics_output_model.h"

namespace quna {

GraphicsOutputModel::GraphicsOutputModel(DxeCore &Core, std::vector<GraphicsMode> Modes, const char *Name)
    : Core_(Core), Modes_(std::move(Modes)), Name_(Name) {
  Mode_.MaxMode = static_cast<UINT32>(Modes_.size());
  Mode_.Mode = 0;
  if (!Modes_.empty()) CurrentInfo_ = InfoOf(0);
  Mode_.Info = &CurrentInfo_;
  Mode_.SizeOfInfo = sizeof(CurrentInfo_);
  Instance_.Protocol = {QueryMode, SetMode, Blt, &Mode_};
  Instance_.Owner = this;
}

GraphicsOutputModel::~GraphicsOutputModel() {
  if (Installed_) Uninstall();
}

void GraphicsOutputModel::FailQueryMode(UINT32 Mode, EFI_STATUS Status) { Failing_.push_back({Mode, Status}); }

EFI_STATUS GraphicsOutputModel::Install() {
  if (!Handle_) Handle_ = Core_.CreateHandle(Name_);
  EFI_STATUS st = Core_.InstallProtocol(&Handle_, EfiGraphicsOutputProtocolGuid, &Instance_.Protocol);
  Installed_ = !EFI_ERROR(st);
  return st;
}

void GraphicsOutputModel::Uninstall() {
  Core_.UninstallProtocol(Handle_, EfiGraphicsOutputProtocolGuid, &Instance_.Protocol);
  Installed_ = false;
}

// A 32-bit BGRX mode with no padding at the end of a line.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsOutputModel::InfoOf(UINT32 Mode) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
  info.Version = 0;
  info.HorizontalResolution = Modes_[Mode].Width;
  info.VerticalResolution = Modes_[Mode].Height;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  info.PixelsPerScanLine = Modes_[Mode].Width;
  return info;
}

EFI_STATUS EFIAPI GraphicsOutputModel::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                                 UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  GraphicsOutputModel &m = *reinterpret_cast<Instance *>(This)->Owner;
  m.Queried_.push_back(ModeNumber);
  if (!SizeOfInfo || !Info || ModeNumber >= m.Mode_.MaxMode) return EFI_INVALID_PARAMETER;
  for (const auto &f : m.Failing_)
    if (f.first == ModeNumber) return f.second;
  // The caller frees the information with FreePool.
  auto *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(m.Core_.HostAllocatePool(sizeof(**Info)));
  *info = m.InfoOf(ModeNumber);
  *SizeOfInfo = sizeof(*info);
  *Info = info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutputModel::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  GraphicsOutputModel &m = *reinterpret_cast<Instance *>(This)->Owner;
  if (ModeNumber >= m.Mode_.MaxMode) return EFI_UNSUPPORTED;
  m.Mode_.Mode = ModeNumber;
  m.CurrentInfo_ = m.InfoOf(ModeNumber);
  return EFI_SUCCESS;
}

// The model has no frame buffer to draw in.
EFI_STATUS EFIAPI GraphicsOutputModel::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *,
                                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN,
                                           UINTN) {
  return EFI_UNSUPPORTED;
}

}  // namespace quna
