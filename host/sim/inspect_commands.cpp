// The DXE core's inspection commands.
#include "host/sim/inspect_commands.h"

#include <stdarg.h>
#include <stdio.h>

#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "host/common/text.h"
#include "host/machine/guest_pages.h"
#include "support/uefi/driver_model.h"

namespace quna {

const char *const kInspectCommands[4] = {"handles", "drivers", "devtree", "memmap"};

namespace {

// Handles are numbered in creation order, from 1, as every command shows them.
std::map<EFI_HANDLE, size_t> Numbers(const DxeCore &Core) {
  std::map<EFI_HANDLE, size_t> out;
  for (EFI_HANDLE h : Core.Handles()) out.emplace(h, out.size() + 1);
  return out;
}

std::string ProtocolName(const EFI_GUID &Guid) {
  const std::string name = GuidName(Guid);
  return name.empty() ? GuidText(Guid) : name;
}

// The driver's name in the first language its component name offers, or the
// name of its image when it has none.
std::string DriverName(const DxeCore &Core, const EFI_DRIVER_BINDING_PROTOCOL &Binding) {
  auto *names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
      Core.FindProtocol(Binding.DriverBindingHandle, EfiComponentName2ProtocolGuid));
  if (names && names->SupportedLanguages) {
    const std::string languages = names->SupportedLanguages;
    const std::string first = languages.substr(0, languages.find(';'));
    CHAR16 *name = nullptr;
    if (names->GetDriverName(names, first.c_str(), &name) == EFI_SUCCESS && name) return DxeUtf8(name);
  }
  return Core.HandleName(Binding.ImageHandle);
}

// The controllers that a driver binding handle holds by driver.
std::set<EFI_HANDLE> ControllersOf(const DxeCore &Core, EFI_HANDLE Agent) {
  std::set<EFI_HANDLE> out;
  for (EFI_HANDLE h : Core.Handles())
    for (const EFI_GUID &g : Core.ProtocolsOn(h))
      for (const DxeOpenInfo &o : Core.OpenInfo(h, g))
        if (o.Agent == Agent && (o.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) out.insert(h);
  return out;
}

// The children drivers made of Parent: the controllers of its opens by child
// controller (a child opened through several protocols comes once for each).
std::vector<EFI_HANDLE> ChildrenOf(const DxeCore &Core, EFI_HANDLE Parent) {
  std::vector<EFI_HANDLE> out;
  for (const EFI_GUID &g : Core.ProtocolsOn(Parent))
    for (const DxeOpenInfo &o : Core.OpenInfo(Parent, g))
      if ((o.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && Core.HandleExists(o.Controller))
        out.push_back(o.Controller);
  return out;
}

const char *MemoryTypeName(EFI_MEMORY_TYPE Type) {
  static const char *const kNames[] = {"EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",
                                       "EfiBootServicesCode",   "EfiBootServicesData",    "EfiRuntimeServicesCode",
                                       "EfiRuntimeServicesData", "EfiConventionalMemory"};
  return Type < sizeof kNames / sizeof kNames[0] ? kNames[Type] : "other";
}

std::string Printed(const char *Format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char *Format, ...) {
  char line[256];
  va_list args;
  va_start(args, Format);
  vsnprintf(line, sizeof line, Format, args);
  va_end(args);
  return line;
}

}  // namespace

std::string HandlesText(const DxeCore &Core) {
  std::ostringstream out;
  const std::map<EFI_HANDLE, size_t> number = Numbers(Core);
  for (EFI_HANDLE h : Core.Handles()) {
    out << "  " << number.at(h) << " " << Core.HandleName(h) << ":";
    const char *separator = " ";
    for (const EFI_GUID &g : Core.ProtocolsOn(h)) {
      out << separator << ProtocolName(g);
      separator = ", ";
    }
    out << "\n";
  }
  return out.str();
}

std::string DriversText(const DxeCore &Core) {
  const std::map<EFI_HANDLE, size_t> number = Numbers(Core);
  std::string out = Printed("  %4s %-10s %4s  %-36s %s\n", "DRV", "VERSION", "CTRL", "DRIVER NAME", "IMAGE");
  for (EFI_HANDLE h : Core.HandlesWith(EfiDriverBindingProtocolGuid)) {
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Core.FindProtocol(h, EfiDriverBindingProtocolGuid));
    out += Printed("  %4zu 0x%08X %4zu  %-36s %s\n", number.at(h), binding->Version,
                   ControllersOf(Core, binding->DriverBindingHandle).size(), DriverName(Core, *binding).c_str(),
                   Core.HandleName(binding->ImageHandle).c_str());
  }
  return out;
}

std::string DevTreeText(const DxeCore &Core) {
  const std::map<EFI_HANDLE, size_t> number = Numbers(Core);
  std::set<EFI_HANDLE> children;
  for (EFI_HANDLE h : Core.Handles())
    for (EFI_HANDLE c : ChildrenOf(Core, h)) children.insert(c);
  std::ostringstream out;
  // Each handle once: a child may come twice, and a driver's misuse could make a cycle.
  std::set<EFI_HANDLE> shown;
  auto show = [&](auto &&self, EFI_HANDLE h, int depth) -> void {
    if (!shown.insert(h).second) return;
    out << std::string(2 + 2 * depth, ' ') << "Ctrl[" << number.at(h) << "] " << Core.HandleName(h);
    auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Core.FindProtocol(h, EfiDevicePathProtocolGuid));
    if (path) out << "  " << DxeDevicePathText(path);
    out << "\n";
    for (EFI_HANDLE c : ChildrenOf(Core, h)) self(self, c, depth + 1);
  };
  for (EFI_HANDLE h : Core.Handles())
    if (!children.count(h) && Core.FindProtocol(h, EfiDevicePathProtocolGuid)) show(show, h, 0);
  return out.str();
}

std::string MemMapText(const DxeCore &Core) {
  std::string out = Printed("  %-28s %-16s %-16s %10s\n", "Type", "Start", "End", "Pages");
  std::map<std::string, UINT64> total;
  for (const DxeMemoryRange &r : Core.MemoryMap()) {
    const std::string type = std::string(MemoryTypeName(r.Type)) + (r.Host ? " (host)" : "");
    out += Printed("  %-28s %016llX %016llX %10llu\n", type.c_str(), (unsigned long long)r.Start,
                   (unsigned long long)(r.Start + r.Pages * kGuestPageSize - 1), (unsigned long long)r.Pages);
    total[type] += r.Pages;
  }
  for (const auto &[type, pages] : total)
    out += Printed("  %-28s %10llu pages (%llu KiB)\n", type.c_str(), (unsigned long long)pages,
                   (unsigned long long)(pages * kGuestPageSize / 1024));
  out += Printed("  pool: %zu blocks, %zu bytes outstanding (host memory, outside the map)\n",
                 Core.OutstandingPoolBlocks(), Core.OutstandingPoolBytes());
  return out;
}

std::optional<bool> RunInspectCommand(const DxeCore &Core, const std::vector<std::string> &Words, std::ostream &Out,
                                      std::string *Error) {
  if (Words.empty()) return std::nullopt;
  std::string (*const kText[])(const DxeCore &) = {HandlesText, DriversText, DevTreeText, MemMapText};
  for (size_t i = 0; i < 4; ++i) {
    if (Words[0] != kInspectCommands[i]) continue;
    if (Words.size() != 1) {
      *Error = Words[0] + " takes no arguments, got " + std::to_string(Words.size() - 1);
      return false;
    }
    Out << kText[i](Core);
    return true;
  }
  return std::nullopt;
}

}  // namespace quna
