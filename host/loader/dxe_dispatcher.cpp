#include "host/loader/dxe_dispatcher.h"

#include <dlfcn.h>

#include <cstring>

#include "host/common/input_file.h"
#include "host/common/text.h"
#include "host/dxe/dxe_core_state.h"
#include "host/machine/guest_pages.h"

namespace quna {

DxeDispatcher::~DxeDispatcher() {
  for (Driver &d : Drivers_) {
    if (!d.Image) continue;
    const uint64_t base = reinterpret_cast<uint64_t>(d.Image->Base());
    const uint64_t pages = LoadedPeImage::PagesOf(d.Image->Info());
    d.Image.reset();
    Core_.GuestMemory().Free(base, pages);
  }
  for (void *h : Objects_) dlclose(h);
}

bool DxeDispatcher::AddImage(const ModuleManifest &Manifest, const std::string &Path, std::string *Error,
                             uint64_t *Base) {
  std::vector<uint8_t> file;
  if (!ReadInputFile(Path, kMaxImageFileBytes, &file, Error)) return false;
  return AddImage(Manifest, Path, file, Error, Base);
}

bool DxeDispatcher::AddImage(const ModuleManifest &Manifest, const std::string &Path, const std::vector<uint8_t> &file,
                             std::string *Error, uint64_t *Base) {
  PeInfo info;
  if (!ParsePeImage(file.data(), file.size(), &info, Error)) {
    *Error = Path + ": " + *Error;
    return false;
  }
  GuestPages &memory = Core_.GuestMemory();
  const uint64_t pages = LoadedPeImage::PagesOf(info);
  const std::optional<uint64_t> at = memory.Allocate(pages);
  if (!at) {
    *Error = Path + ": no " + std::to_string(pages) + " free pages of guest memory for the image";
    return false;
  }
  auto image = std::make_unique<LoadedPeImage>();
  if (!image->LoadInto(file, reinterpret_cast<uint8_t *>(*at), pages * kGuestPageSize, Error)) {
    memory.Free(*at, pages);
    *Error = Path + ": " + *Error;
    return false;
  }
  if (Base != nullptr) *Base = reinterpret_cast<uint64_t>(image->Base());
  Driver d{Manifest, reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image->EntryPoint()), std::move(image)};
  Drivers_.push_back(std::move(d));
  return true;
}

bool DxeDispatcher::AddObject(const ModuleManifest &Manifest, const std::string &Path, std::string *Error) {
  void *handle = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *Error = dlerror();
    return false;
  }
  void *entry = nullptr;
  if (auto *exported = static_cast<void *const *>(dlsym(handle, "quna_module_entry"))) entry = *exported;
  if (entry == nullptr) {
    *Error = Path + ": no entry point " + Manifest.entry;
    dlclose(handle);
    return false;
  }
  Objects_.push_back(handle);
  AddEntry(Manifest, reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(entry));
  return true;
}

void DxeDispatcher::AddEntry(const ModuleManifest &Manifest, EFI_IMAGE_ENTRY_POINT Entry) {
  Driver d;
  d.Manifest = Manifest;
  d.Entry = Entry;
  Drivers_.push_back(std::move(d));
}

// Firmware frees a driver whose entry point fails: its loaded-image protocol
// goes (UnloadImage of the handle is refused from then on) and so do its
// pages. Whatever the driver left with the core that still reaches into those
// pages (a protocol, an event's notify function or context, a configuration
// table) would run or read freed memory the next time it is used, so it is
// reported now, naming the driver, instead of as a crash somewhere later.
void DxeDispatcher::UnloadFailed(Driver &D, EFI_HANDLE Image, EFI_STATUS Status) {
  DxeCoreState &state = Core_.State();
  const std::string failed = "DXE driver " + D.Manifest.name + " failed with " + StatusName(Status);
  if (EFI_LOADED_IMAGE_PROTOCOL *li = Core_.LoadedImage(Image))
    if (Core_.UninstallProtocol(Image, EfiLoadedImageProtocolGuid, li) != EFI_SUCCESS)
      state.Violation(failed + ", and its loaded-image protocol cannot be uninstalled");
  if (!D.Image) return;
  const uint64_t base = reinterpret_cast<uint64_t>(D.Image->Base());
  const uint64_t pages = LoadedPeImage::PagesOf(D.Image->Info());
  const uint64_t end = base + pages * kGuestPageSize;
  for (const std::string &left : Core_.ReferencesInto(base, end))
    state.Violation(failed + " and left " + left + ", which points into its freed image");
  D.Image.reset();
  Core_.GuestMemory().Free(base, pages);
}

bool DxeDispatcher::Ready(const Driver &D) const {
  for (const EFI_GUID &g : D.Manifest.depends)
    if (Core_.HandlesWith(g).empty()) return false;
  return true;
}

std::vector<DxeDriverRun> DxeDispatcher::Dispatch() {
  std::vector<DxeDriverRun> runs;
  for (bool progress = true; progress;) {
    progress = false;
    for (Driver &d : Drivers_) {
      if (d.Done || d.Manifest.type != "DXE_DRIVER" || !Ready(d)) continue;
      d.Done = true;
      progress = true;
      VOID *base = d.Image ? d.Image->Base() : nullptr;
      const UINT64 size = d.Image ? d.Image->Size() : 0;
      EFI_HANDLE image = Core_.CreateImageHandle(d.Manifest.name.c_str(), base, size);
      const EFI_STATUS status = Core_.RunEntryPoint(image, d.Entry);
      if (EFI_ERROR(status)) UnloadFailed(d, image, status);
      runs.push_back({d.Manifest.name, true, status, image, ""});
    }
  }
  for (const Driver &d : Drivers_) {
    if (d.Done || d.Manifest.type != "DXE_DRIVER") continue;
    std::string missing;
    for (const EFI_GUID &g : d.Manifest.depends)
      if (Core_.HandlesWith(g).empty()) missing += (missing.empty() ? "" : " ") + GuidText(g);
    runs.push_back({d.Manifest.name, false, EFI_NOT_STARTED, nullptr, "waits for " + missing});
  }
  return runs;
}

}  // namespace quna
