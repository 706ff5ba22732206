// Starts DXE drivers in the simulated DXE core, each from its PE32+ image or
// from its host-compiled object, in the order their manifests' dependencies
// allow: a driver runs once every protocol it depends on is installed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "host/loader/pe_image.h"
#include "host/pei/dispatcher.h"

namespace quna {

struct DxeDriverRun {
  std::string Name;
  bool Started = false;
  EFI_STATUS Status = EFI_NOT_STARTED;
  EFI_HANDLE Image = nullptr;
  std::string Problem;  // why it was not started
};

class DxeDispatcher {
 public:
  explicit DxeDispatcher(DxeCore &Core) : Core_(Core) {}
  ~DxeDispatcher();
  DxeDispatcher(const DxeDispatcher &) = delete;
  DxeDispatcher &operator=(const DxeDispatcher &) = delete;

  // A driver from its firmware image: loaded and relocated into pages of the
  // core's guest memory, as a virtual machine's firmware loads it, so that
  // its address depends only on the images and pages taken before it; false
  // with the loader's reason for a malformed image. The pages go back when
  // the dispatcher is destroyed. Base, when given, receives the address the
  // image was laid out at.
  bool AddImage(const ModuleManifest &Manifest, const std::string &Path, std::string *Error, uint64_t *Base = nullptr);
  // The same from the image's bytes, read by the caller from Path (which
  // names the image in the errors).
  bool AddImage(const ModuleManifest &Manifest, const std::string &Path, const std::vector<uint8_t> &File,
                std::string *Error, uint64_t *Base = nullptr);
  // A driver from its host shared object (RTLD_LOCAL: no shared globals).
  bool AddObject(const ModuleManifest &Manifest, const std::string &Path, std::string *Error);
  // A driver linked into the program.
  void AddEntry(const ModuleManifest &Manifest, EFI_IMAGE_ENTRY_POINT Entry);

  // Runs every driver whose dependencies are met until no more can run. A
  // driver whose entry point returns an error is unloaded, as firmware does:
  // its handle loses the loaded-image protocol and its image's pages are
  // freed; a protocol, event or configuration table it left with the core
  // that points into the freed image (DxeCore::ReferencesInto) is
  // a violation of the core.
  std::vector<DxeDriverRun> Dispatch();

 private:
  struct Driver {
    ModuleManifest Manifest;
    EFI_IMAGE_ENTRY_POINT Entry = nullptr;
    std::unique_ptr<LoadedPeImage> Image;  // in guest pages, PagesOf(its info) from Image->Base()
    bool Done = false;
  };
  bool Ready(const Driver &D) const;
  void UnloadFailed(Driver &D, EFI_HANDLE Image, EFI_STATUS Status);

  DxeCore &Core_;
  std::vector<Driver> Drivers_;
  std::vector<void *> Objects_;
};

}  // namespace quna
