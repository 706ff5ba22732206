// The DXE core's inspection commands.
#include "host/sim/inspect_commands.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "host/common/text.h"
#include "host/machine/guest_pages.h"
#include "support/uefi/driver_model.h"

namespace quna {

// The order is shared with kText in RunInspectCommand, where one index picks both the name and its
// function. A new command needs an entry at the same place in both arrays and a higher loop bound.
const char *const kInspectCommands[4] = {"handles", "drivers", "devtree", "memmap"};

namespace {

// Handles are numbered in creation order, from 1, as every command shows them.
std::map<EFI_HANDLE, size_t> Numbers(const DxeCore &core) {
  std::map<EFI_HANDLE, size_t> out;
  // The size is read before the insertion, so the first handle gets 1. The numbers are worked out
  // afresh from the current list, so they can shift between two commands once a handle has gone.
  for (EFI_HANDLE h : core.Handles()) out.emplace(h, out.size() + 1);
  return out;
}

std::string ProtocolName(const EFI_GUID &guid) {
  const std::string name = GuidName(guid);
  return name.empty() ? GuidText(guid) : name;
}

// The driver's name in the first language its component name offers, or the
// name of its image when it has none.
std::string DriverName(const DxeCore &core, const EFI_DRIVER_BINDING_PROTOCOL &binding) {
  // The component name is looked up on the binding handle, while the fallback below takes the name
  // of the image handle.
  auto *names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
      core.FindProtocol(binding.DriverBindingHandle, EfiComponentName2ProtocolGuid));
  if (names && names->SupportedLanguages) {
    const std::string languages = names->SupportedLanguages;
    // With "en;fr" this gives "en"; without a semicolon find returns npos and the whole text is
    // taken.
    const std::string first = languages.substr(0, languages.find(';'));
    CHAR16 *name = nullptr;
    if (names->GetDriverName(names, first.c_str(), &name) == EFI_SUCCESS && name) return DxeUtf8(name);
  }
  return core.HandleName(binding.ImageHandle);
}

// The controllers that a driver binding handle holds by driver.
std::set<EFI_HANDLE> ControllersOf(const DxeCore &core, EFI_HANDLE agent) {
  // A set, so that a controller the driver opened through several protocols counts once. The
  // attribute is tested as a bit, so an open that is also exclusive still counts.
  std::set<EFI_HANDLE> out;
  for (EFI_HANDLE h : core.Handles())
    for (const EFI_GUID &g : core.ProtocolsOn(h))
      for (const DxeOpenInfo &o : core.OpenInfo(h, g))
        if (o.agent == agent && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) out.insert(h);
  return out;
}

// The children drivers made of parent: the controllers of its opens by child
// controller (a child opened through several protocols comes once for each).
std::vector<EFI_HANDLE> ChildrenOf(const DxeCore &core, EFI_HANDLE parent) {
  // Children that no longer exist are left out, because DevTreeText looks up their numbers with
  // at(), which throws for an unknown handle. Duplicates stay in, and the callers deal with them.
  std::vector<EFI_HANDLE> out;
  for (const EFI_GUID &g : core.ProtocolsOn(parent))
    for (const DxeOpenInfo &o : core.OpenInfo(parent, g))
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && core.HandleExists(o.controller))
        out.push_back(o.controller);
  return out;
}

std::string Printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char *format, ...) {
  // Sized first: a long driver name is printed whole.
  va_list args, again;
  va_start(args, format);
  // The measuring call uses up args, so the second pass needs its own copy, taken before the
  // first.
  va_copy(again, args);
  // A formatting error gives a negative length, which becomes an empty line here.
  std::string line(std::max(0, vsnprintf(nullptr, 0, format, args)), '\0');
  va_end(args);
  // The extra byte is for the terminating null, which falls on the string's own terminator: "abc"
  // has size 3 and vsnprintf is given 4.
  vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  return line;
}

// Every type a driver may allocate is named apart (OEM and OS types by number).
std::string MemoryTypeName(EFI_MEMORY_TYPE type) {
  // Indexed by the type's value, so the order has to stay that of EFI_MEMORY_TYPE. The 16 names
  // cover 0 to 15; type 16 prints as "type 0x00000010".
  static const char *const kNames[] = {"EfiReservedMemoryType",
                                       "EfiLoaderCode",
                                       "EfiLoaderData",
                                       "EfiBootServicesCode",
                                       "EfiBootServicesData",
                                       "EfiRuntimeServicesCode",
                                       "EfiRuntimeServicesData",
                                       "EfiConventionalMemory",
                                       "EfiUnusableMemory",
                                       "EfiACPIReclaimMemory",
                                       "EfiACPIMemoryNVS",
                                       "EfiMemoryMappedIO",
                                       "EfiMemoryMappedIOPortSpace",
                                       "EfiPalCode",
                                       "EfiPersistentMemory",
                                       "EfiUnacceptedMemoryType"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : Printed("type 0x%08X", (unsigned)type);
}

}  // namespace

std::string HandlesText(const DxeCore &core) {
  std::ostringstream out;
  const std::map<EFI_HANDLE, size_t> number = Numbers(core);
  for (EFI_HANDLE h : core.Handles()) {
    out << "  " << number.at(h) << " " << core.HandleName(h) << ":";
    const char *separator = " ";
    for (const EFI_GUID &g : core.ProtocolsOn(h)) {
      out << separator << ProtocolName(g);
      separator = ", ";
    }
    out << "\n";
  }
  return out.str();
}

std::string DriversText(const DxeCore &core) {
  const std::map<EFI_HANDLE, size_t> number = Numbers(core);
  std::string out = Printed("  %4s %-10s %4s  %-36s %s\n", "DRV", "VERSION", "CTRL", "DRIVER NAME", "IMAGE");
  for (EFI_HANDLE h : core.HandlesWith(EfiDriverBindingProtocolGuid)) {
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(core.FindProtocol(h, EfiDriverBindingProtocolGuid));
    // The widths pad but do not cut, so a name over 36 characters pushes the image column to the
    // right. CTRL is the number of distinct controllers the driver holds.
    out += Printed("  %4zu 0x%08X %4zu  %-36s %s\n", number.at(h), binding->Version,
                   ControllersOf(core, binding->DriverBindingHandle).size(), DriverName(core, *binding).c_str(),
                   core.HandleName(binding->ImageHandle).c_str());
  }
  return out;
}

// Works in two passes: the first gathers the children of all handles, the second starts a tree at
// each handle that has a device path and is nobody's child. A child is printed below its parent
// even when it has no device path.
std::string DevTreeText(const DxeCore &core) {
  const std::map<EFI_HANDLE, size_t> number = Numbers(core);
  std::set<EFI_HANDLE> children;
  for (EFI_HANDLE h : core.Handles())
    for (EFI_HANDLE c : ChildrenOf(core, h)) children.insert(c);
  std::ostringstream out;
  // Each handle once: a child may come twice, and a driver's misuse could make a cycle.
  std::set<EFI_HANDLE> shown;
  // A lambda cannot name itself, so it is handed in as self. The handle is marked as shown before
  // its children are visited, which is what ends a cycle; a handle with two parents appears under
  // the first one reached. Indentation is 2 spaces at depth 0, 4 at depth 1.
  auto show = [&](auto &&self, EFI_HANDLE h, int depth) -> void {
    if (!shown.insert(h).second) return;
    out << std::string(2 + 2 * depth, ' ') << "Ctrl[" << number.at(h) << "] " << core.HandleName(h);
    auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(core.FindProtocol(h, EfiDevicePathProtocolGuid));
    if (path) out << "  " << DxeDevicePathText(path);
    out << "\n";
    for (EFI_HANDLE c : ChildrenOf(core, h)) self(self, c, depth + 1);
  };
  for (EFI_HANDLE h : core.Handles())
    if (!children.count(h) && core.FindProtocol(h, EfiDevicePathProtocolGuid)) show(show, h, 0);
  return out.str();
}

std::string MemMapText(const DxeCore &core) {
  std::string out = Printed("  %-28s %-16s %-16s %10s\n", "Type", "Start", "End", "Pages");
  std::map<std::string, UINT64> total;
  for (const DxeMemoryRange &r : core.MemoryMap()) {
    // The suffix becomes part of the key in total, so host ranges are summed apart from others of
    // the same type.
    const std::string type = MemoryTypeName(r.type) + (r.host ? " (host)" : "");
    // End is the last byte of the range, not the one after it: with pages of 0x1000 bytes, 2 pages
    // from 0x1000 end at 0x2FFF.
    out += Printed("  %-28s %016llX %016llX %10llu\n", type.c_str(), (unsigned long long)r.start,
                   (unsigned long long)(r.start + r.pages * kGuestPageSize - 1), (unsigned long long)r.pages);
    total[type] += r.pages;
  }
  for (const auto &[type, pages] : total)
    out += Printed("  %-28s %10llu pages (%llu KiB)\n", type.c_str(), (unsigned long long)pages,
                   (unsigned long long)(pages * kGuestPageSize / 1024));
  out += Printed("  pool: %zu blocks, %zu bytes outstanding (host memory, outside the map)\n",
                 core.OutstandingPoolBlocks(), core.OutstandingPoolBytes());
  return out;
}

// No value means that the words are not one of these commands, so a caller can look elsewhere;
// false means a known command with arguments, and true that its text went to out. The error text
// is set only for false: "memmap a b" gives "memmap takes no arguments, got 2".
std::optional<bool> RunInspectCommand(const DxeCore &core, const std::vector<std::string> &words, std::ostream &out,
                                      std::string *error) {
  if (words.empty()) return std::nullopt;
  std::string (*const kText[])(const DxeCore &) = {HandlesText, DriversText, DevTreeText, MemMapText};
  for (size_t i = 0; i < 4; ++i) {
    if (words[0] != kInspectCommands[i]) continue;
    if (words.size() != 1) {
      *error = words[0] + " takes no arguments, got " + std::to_string(words.size() - 1);
      return false;
    }
    out << kText[i](core);
    return true;
  }
  return std::nullopt;
}

}  // namespace quna
