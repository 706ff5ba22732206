// The HII database protocol. The database keeps its own copy of each
// registered package (without the END package) in registration order, and
// each string package decoded beside it (string_package.h): the string
// protocol (hii_string.cpp) works on the decoded form, and an edited package
// is encoded again when it is exported.
#include <string.h>

#include <algorithm>
#include <optional>

#include "host/dxe/dxe_core_state.h"
#include "support/hii_forms/hii_walk.h"

namespace quna {

namespace {

// A package length field has 24 bits, so one package can claim at most 0xFFFFFF bytes. This cap of
// 16 MiB sits one byte above that and bounds how much SplitList walks and copies for one list.
constexpr size_t kMaxListBytes = 16u << 20;

UINT8 PackageType(const UINT8 *p) { return p[3]; }

// The packages of a list, END excluded. False for a malformed list: a length
// below the header, a package shorter than its header or running past the
// list, or a string package that the core cannot read. decoded: the string
// packages decoded, with their indexes in out.
bool SplitList(const EFI_HII_PACKAGE_LIST_HEADER *list, std::vector<std::vector<UINT8>> *out,
               std::vector<DecodedStrings> *decoded) {
  const UINT32 total = list->PackageLength;
  if (total > kMaxListBytes) return false;
  HiiWalk walk = HiiPackageWalk(reinterpret_cast<const UINT8 *>(list), total);
  std::vector<std::vector<UINT8>> pkgs;
  std::vector<DecodedStrings> strings;
  const UINT8 *pkg;
  UINTN len;
  UINT8 type;
  while (HiiNextPackage(&walk, &pkg, &len, &type) && type != EFI_HII_PACKAGE_END) {
    pkgs.emplace_back(pkg, pkg + len);
    if (type == EFI_HII_PACKAGE_STRINGS) {
      strings.emplace_back();
      strings.back().index = pkgs.size() - 1;
      if (!DecodeStrings(pkgs.back(), &strings.back().text)) return false;
    }
  }
  if (walk.Malformed) return false;
  *out = std::move(pkgs);
  *decoded = std::move(strings);
  return true;
}

bool HasType(const PackageList &l, UINT8 type) {
  for (const auto &p : l.packages)
    if (PackageType(p.data()) == type) return true;
  return false;
}

// Points the decoded string packages at their bytes after packages changed:
// the string packages among them are the decoded ones, in the same order.
void IndexStrings(PackageList &l) {
  size_t k = 0;
  for (size_t i = 0; i < l.packages.size(); ++i)
    if (PackageType(l.packages[i].data()) == EFI_HII_PACKAGE_STRINGS) l.strings[k++].index = i;
}

bool ThisIsOurs(DxeCoreState &s, const VOID *instance) { return instance == &s.hii_database; }

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  ServiceEntry e("HiiDatabase.NewPackageList", TPL_NOTIFY);
  e.Handle(DriverHandle);
  if (PackageList) e.Guid(&PackageList->PackageListGuid);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This) || !PackageList || !Handle) return e.Done(EFI_INVALID_PARAMETER);
  if (DriverHandle && !e.state.LiveHandle(DriverHandle)) return e.Done(EFI_INVALID_PARAMETER);
  // One list per GUID and driver handle.
  for (const auto &l : e.state.lists)
    if (l->alive && l->driver == DriverHandle && GuidEqual(l->guid, PackageList->PackageListGuid))
      return e.Done(EFI_INVALID_PARAMETER);
  auto list = std::make_unique<quna::PackageList>();
  if (!SplitList(PackageList, &list->packages, &list->strings)) return e.Done(EFI_INVALID_PARAMETER);
  list->guid = PackageList->PackageListGuid;
  list->driver = DriverHandle;
  // The driver handle's device path joins the list as a DEVICE_PATH package.
  ProtocolRecord *dp = e.state.FindProtocol(e.state.LiveHandle(DriverHandle), EfiDevicePathProtocolGuid);
  if (dp && dp->interface && !HasType(*list, EFI_HII_PACKAGE_DEVICE_PATH)) {
    size_t n = DevicePathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp->interface));
    if (n) {
      std::vector<UINT8> pkg(4 + n);
      pkg[0] = (UINT8)(4 + n);
      pkg[1] = (UINT8)((4 + n) >> 8);
      pkg[2] = (UINT8)((4 + n) >> 16);
      pkg[3] = EFI_HII_PACKAGE_DEVICE_PATH;
      memcpy(&pkg[4], dp->interface, n);
      list->packages.push_back(std::move(pkg));
    }
  }
  quna::PackageList *l = list.get();
  e.state.lists.push_back(std::move(list));
  *Handle = l;
  e.state.NotifyListeners(l, HiiListChange::Added);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  ServiceEntry e("HiiDatabase.RemovePackageList", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)Handle);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This)) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.state.LiveList(Handle);
  if (!l) return e.Done(EFI_NOT_FOUND);
  l->alive = false;
  l->packages.clear();
  l->strings.clear();
  e.state.NotifyListeners(l, HiiListChange::Removed);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  ServiceEntry e("HiiDatabase.UpdatePackageList", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)Handle);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This) || !PackageList) return e.Done(EFI_INVALID_PARAMETER);
  if (e.state.crafted_export) return e.Done(EFI_SUCCESS);
  quna::PackageList *l = e.state.LiveList(Handle);
  if (!l) return e.Done(EFI_NOT_FOUND);
  std::vector<std::vector<UINT8>> fresh;
  std::vector<DecodedStrings> fresh_strings;
  if (!SplitList(PackageList, &fresh, &fresh_strings)) return e.Done(EFI_INVALID_PARAMETER);
  // Every registered package of a type that the new list carries goes; the
  // new packages are added; the other types stay.
  std::set<UINT8> types;
  for (const auto &p : fresh) types.insert(PackageType(p.data()));
  // The string packages are either all replaced or all kept.
  if (types.count(EFI_HII_PACKAGE_STRINGS)) l->strings = std::move(fresh_strings);
  auto &pk = l->packages;
  pk.erase(std::remove_if(pk.begin(), pk.end(),
                          [&](const std::vector<UINT8> &p) { return types.count(PackageType(p.data())) != 0; }),
           pk.end());
  for (auto &p : fresh) pk.push_back(std::move(p));
  IndexStrings(*l);
  e.state.NotifyListeners(l, HiiListChange::Updated);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                   const EFI_GUID *PackageGuid, UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle) {
  ServiceEntry e("HiiDatabase.ListPackageLists", TPL_NOTIFY);
  e.Guid(PackageGuid).Arg(PackageType).Arg(HandleBufferLength ? *HandleBufferLength : 0);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This) || !HandleBufferLength) return e.Done(EFI_INVALID_PARAMETER);
  if (*HandleBufferLength > 0 && !Handle) return e.Done(EFI_INVALID_PARAMETER);
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return e.Done(EFI_INVALID_PARAMETER);
  std::vector<EFI_HII_HANDLE> found;
  for (const auto &l : e.state.lists) {
    if (!l->alive) continue;
    bool match = PackageType == EFI_HII_PACKAGE_TYPE_ALL;
    for (const auto &p : l->packages) {
      if (match) break;
      if (::quna::PackageType(p.data()) != PackageType) continue;
      match =
          PackageType != EFI_HII_PACKAGE_TYPE_GUID || (p.size() >= 20 && memcmp(p.data() + 4, PackageGuid, 16) == 0);
    }
    if (match) found.push_back(l.get());
  }
  if (found.empty()) return e.Done(EFI_NOT_FOUND);
  size_t need = found.size() * sizeof(EFI_HII_HANDLE);
  if (*HandleBufferLength < need) {
    *HandleBufferLength = need;
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  memcpy(Handle, found.data(), need);
  *HandleBufferLength = need;
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  ServiceEntry e("HiiDatabase.ExportPackageLists", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)Handle).Arg(BufferSize ? *BufferSize : 0);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This) || !BufferSize) return e.Done(EFI_INVALID_PARAMETER);
  if (*BufferSize > 0 && !Buffer) return e.Done(EFI_INVALID_PARAMETER);
  std::vector<UINT8> out;
  if (e.state.crafted_export) {
    out = *e.state.crafted_export;
  } else if (Handle) {
    quna::PackageList *l = e.state.LiveList(Handle);
    if (!l) return e.Done(EFI_NOT_FOUND);
    out = e.state.ExportList(*l);
  } else {
    for (const auto &l : e.state.lists)
      if (l->alive) {
        std::vector<UINT8> one = e.state.ExportList(*l);
        out.insert(out.end(), one.begin(), one.end());
      }
  }
  if (*BufferSize < out.size()) {
    *BufferSize = out.size();
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  if (!out.empty()) memcpy(Buffer, out.data(), out.size());
  *BufferSize = out.size();
  return e.Done(EFI_SUCCESS);
}

// The package notification and keyboard layout services fill their places in the protocol table
// but answer EFI_UNSUPPORTED without looking at their arguments. Changes to lists are reported
// through NotifyListeners instead.
EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                        EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  ServiceEntry e("HiiDatabase.RegisterPackageNotify", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
  ServiceEntry e("HiiDatabase.UnregisterPackageNotify", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *) {
  ServiceEntry e("HiiDatabase.FindKeyboardLayouts", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *, VOID *) {
  ServiceEntry e("HiiDatabase.GetKeyboardLayout", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) {
  ServiceEntry e("HiiDatabase.SetKeyboardLayout", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                       EFI_HANDLE *DriverHandle) {
  ServiceEntry e("HiiDatabase.GetPackageListHandle", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)PackageListHandle);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This) || !DriverHandle) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.state.LiveList(PackageListHandle);
  if (!l) return e.Done(EFI_NOT_FOUND);
  *DriverHandle = l->driver;
  e.Handle(l->driver);
  return e.Done(EFI_SUCCESS);
}

}  // namespace

PackageList *DxeCoreState::LiveList(EFI_HII_HANDLE handle) const {
  if (!handle) return nullptr;
  for (const auto &l : lists)
    if (l.get() == handle) return l->alive ? l.get() : nullptr;
  return nullptr;
}

void DxeCoreState::NotifyListeners(PackageList *list, HiiListChange change) {
  // A listener may add or remove listeners: walk a copy.
  auto copy = listeners;
  for (auto &l : copy) l.second(list, change);
}

std::vector<UINT8> DxeCoreState::ExportList(PackageList &list) const {
  for (auto &sp : list.strings)
    if (sp.edited) {
      list.packages[sp.index] = EncodeStrings(sp.text);
      sp.edited = false;
    }
  std::vector<UINT8> out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  memcpy(out.data(), &list.guid, 16);
  for (const auto &p : list.packages) out.insert(out.end(), p.begin(), p.end());
  const UINT8 end[4] = {4, 0, 0, EFI_HII_PACKAGE_END};
  out.insert(out.end(), end, end + 4);
  UINT32 total = (UINT32)out.size();
  memcpy(out.data() + 16, &total, 4);
  return out;
}

void FillHiiDatabase(EFI_HII_DATABASE_PROTOCOL &p) {
  p.NewPackageList = NewPackageList;
  p.RemovePackageList = RemovePackageList;
  p.UpdatePackageList = UpdatePackageList;
  p.ListPackageLists = ListPackageLists;
  p.ExportPackageLists = ExportPackageLists;
  p.RegisterPackageNotify = RegisterPackageNotify;
  p.UnregisterPackageNotify = UnregisterPackageNotify;
  p.FindKeyboardLayouts = FindKeyboardLayouts;
  p.GetKeyboardLayout = GetKeyboardLayout;
  p.SetKeyboardLayout = SetKeyboardLayout;
  p.GetPackageListHandle = GetPackageListHandle;
}

}  // namespace quna
