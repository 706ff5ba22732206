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
  std::string name;
  bool started = false;
  EFI_STATUS status = EFI_NOT_STARTED;
  EFI_HANDLE image = nullptr;
  std::string problem;  // why it was not started
};

class DxeDispatcher {
 public:
  explicit DxeDispatcher(DxeCore &core) : core_(core) {}
  ~DxeDispatcher();
  DxeDispatcher(const DxeDispatcher &) = delete;
  DxeDispatcher &operator=(const DxeDispatcher &) = delete;

  // A driver from its firmware image: loaded and relocated into pages of the
  // core's guest memory, as a virtual machine's firmware loads it, so that
  // its address depends only on the images and pages taken before it; false
  // with the loader's reason for a malformed image. The pages go back when
  // the dispatcher is destroyed. base, when given, receives the address the
  // image was laid out at.
  bool AddImage(const ModuleManifest &manifest, const std::string &path, std::string *error, uint64_t *base = nullptr);
  // The same from the image's bytes, read by the caller from path (which
  // names the image in the errors).
  bool AddImage(const ModuleManifest &manifest, const std::string &path, const std::vector<uint8_t> &file,
                std::string *error, uint64_t *base = nullptr);
  // A driver from its host shared object (RTLD_LOCAL: no shared globals).
  bool AddObject(const ModuleManifest &manifest, const std::string &path, std::string *error);
  // A driver linked into the program.
  void AddEntry(const ModuleManifest &manifest, EFI_IMAGE_ENTRY_POINT entry);

  // Runs every driver whose dependencies are met until no more can run. A
  // driver whose entry point returns an error is unloaded, as firmware does:
  // its handle loses the loaded-image protocol and its image's pages are
  // freed; a protocol, event or configuration table it left with the core
  // that points into the freed image (DxeCore::ReferencesInto) is
  // a violation of the core.
  std::vector<DxeDriverRun> Dispatch();

 private:
  struct Driver {
    ModuleManifest manifest;
    EFI_IMAGE_ENTRY_POINT entry = nullptr;
    std::unique_ptr<LoadedPeImage> image;  // in guest pages, PagesOf(its info) from image->Base()
    bool done = false;
  };
  bool Ready(const Driver &d) const;
  void UnloadFailed(Driver &d, EFI_HANDLE image, EFI_STATUS status);

  DxeCore &core_;
  std::vector<Driver> drivers_;
  std::vector<void *> objects_;
};

}  // namespace quna
