/*
 * Gathers drivers from firmware images, shared objects and linked-in functions into one list, then
 * runs them in repeated passes as the protocols they wait for appear. An image lies in pages taken
 * from the core's guest memory, which this code must give back itself: on a failed load, after a
 * failed entry point, or on destruction. Add drivers before calling Dispatch. The core is held by
 * reference and must outlive the dispatcher.
 */
#include "host/loader/dxe_dispatcher.h"

#include <dlfcn.h>

#include <cstring>

#include "host/common/input_file.h"
#include "host/common/text.h"
#include "host/dxe/dxe_core_state.h"
#include "host/machine/guest_pages.h"

namespace quna {

DxeDispatcher::~DxeDispatcher() {
  for (Driver &d : drivers_) {
    // Shared objects and linked-in drivers have no image, nor has a driver that UnloadFailed
    // already freed, so no pages are freed twice.
    if (!d.image) continue;
    const uint64_t base = reinterpret_cast<uint64_t>(d.image->Base());
    const uint64_t pages = LoadedPeImage::PagesOf(d.image->Info());
    // Base and page count are read before this because they come from the image. The image must go
    // before its pages are freed, since its destructor makes them writable again.
    d.image.reset();
    core_.GuestMemory().Free(base, pages);
  }
  for (void *h : objects_) dlclose(h);
}

bool DxeDispatcher::AddImage(const ModuleManifest &manifest, const std::string &path, std::string *error,
                             uint64_t *base) {
  std::vector<uint8_t> file;
  if (!ReadInputFile(path, kMaxImageFileBytes, &file, error)) return false;
  return AddImage(manifest, path, file, error, base);
}

bool DxeDispatcher::AddImage(const ModuleManifest &manifest, const std::string &path, const std::vector<uint8_t> &file,
                             std::string *error, uint64_t *base) {
  PeInfo info;
  // Parsed here to learn the page count, so a malformed file is refused before any page is taken.
  // LoadInto parses the bytes again.
  if (!ParsePeImage(file.data(), file.size(), &info, error)) {
    *error = path + ": " + *error;
    return false;
  }
  GuestPages &memory = core_.GuestMemory();
  const uint64_t pages = LoadedPeImage::PagesOf(info);
  const std::optional<uint64_t> at = memory.Allocate(pages);
  if (!at) {
    *error = path + ": no " + std::to_string(pages) + " free pages of guest memory for the image";
    return false;
  }
  auto image = std::make_unique<LoadedPeImage>();
  // The guest address is used directly as a host pointer. When loading fails the LoadedPeImage
  // stays empty, so its destructor does not touch the pages freed here.
  if (!image->LoadInto(file, reinterpret_cast<uint8_t *>(*at), pages * kGuestPageSize, error)) {
    memory.Free(*at, pages);
    *error = path + ": " + *error;
    return false;
  }
  if (base != nullptr) *base = reinterpret_cast<uint64_t>(image->Base());
  // Braced initializers are evaluated left to right, so the entry point is read before the image
  // is moved away.
  Driver d{manifest, reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image->EntryPoint()), std::move(image)};
  drivers_.push_back(std::move(d));
  return true;
}

bool DxeDispatcher::AddObject(const ModuleManifest &manifest, const std::string &path, std::string *error) {
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of the driver's run.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return false;
  }
  void *entry = nullptr;
  // The exported symbol is a variable holding the entry point's address, hence the extra
  // dereference. A missing symbol and a null value both end in the error below.
  if (auto *exported = static_cast<void *const *>(dlsym(handle, "quna_module_entry"))) entry = *exported;
  if (entry == nullptr) {
    *error = path + ": no entry point " + manifest.entry;
    dlclose(handle);
    return false;
  }
  // Kept open until the destructor, because the driver's code lives in the object.
  objects_.push_back(handle);
  AddEntry(manifest, reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(entry));
  return true;
}

void DxeDispatcher::AddEntry(const ModuleManifest &manifest, EFI_IMAGE_ENTRY_POINT entry) {
  Driver d;
  d.manifest = manifest;
  d.entry = entry;
  drivers_.push_back(std::move(d));
}

// Firmware frees a driver whose entry point fails: its loaded-image protocol
// goes (UnloadImage of the handle is refused from then on) and so do its
// pages. Whatever the driver left with the core that still reaches into those
// pages (a protocol, an event's notify function or context, a configuration
// table) would run or read freed memory the next time it is used, so it is
// reported now, naming the driver, instead of as a crash somewhere later.
void DxeDispatcher::UnloadFailed(Driver &d, EFI_HANDLE image, EFI_STATUS status) {
  DxeCoreState &state = core_.State();
  const std::string failed = "DXE driver " + d.manifest.name + " failed with " + StatusName(status);
  if (EFI_LOADED_IMAGE_PROTOCOL *li = core_.LoadedImage(image))
    if (core_.UninstallProtocol(image, EfiLoadedImageProtocolGuid, li) != EFI_SUCCESS)
      state.Violation(failed + ", and its loaded-image protocol cannot be uninstalled");
  // A driver without an image has no pages to search or free; it only loses its protocol.
  if (!d.image) return;
  const uint64_t base = reinterpret_cast<uint64_t>(d.image->Base());
  const uint64_t pages = LoadedPeImage::PagesOf(d.image->Info());
  const uint64_t end = base + pages * kGuestPageSize;
  // The range excludes its end: with 4 pages, base + 0x3FFF counts as inside and base + 0x4000
  // does not.
  for (const std::string &left : core_.ReferencesInto(base, end))
    state.Violation(failed + " and left " + left + ", which points into its freed image");
  d.image.reset();
  core_.GuestMemory().Free(base, pages);
}

bool DxeDispatcher::Ready(const Driver &d) const {
  // A driver with no dependencies is ready at once.
  for (const EFI_GUID &g : d.manifest.depends)
    if (core_.HandlesWith(g).empty()) return false;
  return true;
}

std::vector<DxeDriverRun> DxeDispatcher::Dispatch() {
  std::vector<DxeDriverRun> runs;
  // A pass that starts nothing ends the loop. If A waits for a protocol of B, listed after it, the
  // first pass runs B, the second A, and the third finds nothing to do.
  for (bool progress = true; progress;) {
    progress = false;
    for (Driver &d : drivers_) {
      if (d.done || d.manifest.type != "DXE_DRIVER" || !Ready(d)) continue;
      // Set before the run and whatever its result, so a failing driver is not retried and each
      // further pass has fewer candidates.
      d.done = true;
      progress = true;
      VOID *base = d.image ? d.image->Base() : nullptr;
      const UINT64 size = d.image ? d.image->Size() : 0;
      EFI_HANDLE image = core_.CreateImageHandle(d.manifest.name.c_str(), base, size);
      const EFI_STATUS status = core_.RunEntryPoint(image, d.entry);
      // Warnings such as status 1 are not errors, so that driver stays loaded.
      if (EFI_ERROR(status)) UnloadFailed(d, image, status);
      runs.push_back({d.manifest.name, true, status, image, ""});
    }
  }
  // These drivers are not marked done, so a later Dispatch can still start them. The last pass
  // changed nothing, so each has at least one protocol missing.
  for (const Driver &d : drivers_) {
    if (d.done || d.manifest.type != "DXE_DRIVER") continue;
    std::string missing;
    for (const EFI_GUID &g : d.manifest.depends)
      if (core_.HandlesWith(g).empty()) missing += (missing.empty() ? "" : " ") + GuidText(g);
    runs.push_back({d.manifest.name, false, EFI_NOT_STARTED, nullptr, "waits for " + missing});
  }
  return runs;
}

}  // namespace quna
