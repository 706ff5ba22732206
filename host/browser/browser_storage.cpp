// The form browser's varstores: filled through the driver's ExtractConfig
// when a form set opens, submitted through RouteConfig, and exchanged with
// drivers through BrowserCallback (with the hooks that make it misbehave).
#include "host/browser/browser.h"

#include "host/common/text.h"
#include "support/uefi/ifr.h"

#include <cstdio>
#include <cstring>

namespace quna {

std::string FormBrowser::Header(const VarStore &Store) {
  std::string h = "GUID=";
  h += HexBytes(&Store.Guid, 16);
  h += "&NAME=";
  for (char c : Store.Name) {
    char digits[8];
    snprintf(digits, sizeof digits, "%04x", (unsigned char)c);
    h += digits;
  }
  h += "&PATH=";
  EFI_HANDLE driver = Core_.PackageListDriver(Here_.List);
  auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Core_.FindProtocol(driver, EfiDevicePathProtocolGuid));
  if (path != nullptr) {
    EFI_DEVICE_PATH_UTILITIES_PROTOCOL *u = Core_.DevicePathUtilities();
    h += HexBytes(path, u->GetDevicePathSize(path));
  }
  return h;
}

FormBrowser::Storage *FormBrowser::StorageOf(uint16_t VarStoreId) {
  auto it = Storage_.find(KeyOf(VarStoreId));
  return it == Storage_.end() ? nullptr : &it->second;
}

// Fills every varstore of the current form set that is not filled yet.
bool FormBrowser::ExtractAll() {
  const FormSet *fs = CurrentSet();
  // Its package list may have been updated without it, or be gone.
  if (fs == nullptr) return Fail("form set " + GuidText(Here_.FormSet) + " is no longer registered");
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = Access();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Core_.HiiConfigRouting();
  for (const VarStore &store : fs->VarStores) {
    if (StorageOf(store.VarStoreId) != nullptr) continue;
    Storage s{store, std::vector<uint8_t>(store.Size, 0), {}};
    if (access == nullptr) return Fail("form set \"" + String(Here_.List, fs->Title) + "\" has no config access");
    const std::u16string request = Widen(Header(store));
    EFI_STRING progress = nullptr, results = nullptr;
    const EFI_STATUS st = access->ExtractConfig(access, request.c_str(), &progress, &results);
    if (st != EFI_SUCCESS) return Fail("ExtractConfig of \"" + store.Name + "\" failed: " + StatusName(st));
    UINTN size = s.Current.size();
    const EFI_STATUS cv = routing->ConfigToBlock(routing, results, s.Current.data(), &size, &progress);
    if (results != nullptr && Core_.IsPoolBlock(results)) Core_.HostFreePool(results);
    if (cv != EFI_SUCCESS) return Fail("results of \"" + store.Name + "\" do not decode: " + StatusName(cv));
    s.Saved = s.Current;
    Storage_[KeyOf(store.VarStoreId)] = s;
  }
  return true;
}

uint64_t FormBrowser::ValueOf(const Statement &S) {
  Storage *st = StorageOf(S.VarStoreId);
  if (st == nullptr || S.Width == 0 || (size_t)S.VarOffset + S.Width > st->Current.size()) return 0;
  uint64_t v = 0;
  memcpy(&v, st->Current.data() + S.VarOffset, S.Width < 8 ? S.Width : 8);
  return v;
}

bool FormBrowser::Submit() {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = Access();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Core_.HiiConfigRouting();
  for (auto &[key, st] : Storage_) {
    if (st.Current == st.Saved) continue;
    if (!GuidEqual(key.FormSet, Here_.FormSet)) continue;
    char block[64];
    snprintf(block, sizeof block, "&OFFSET=0&WIDTH=%x", (unsigned)st.Current.size());
    const std::u16string request = Widen(Header(st.Store) + block);
    EFI_STRING config = nullptr, progress = nullptr;
    EFI_STATUS s =
        routing->BlockToConfig(routing, request.c_str(), st.Current.data(), st.Current.size(), &config, &progress);
    if (s != EFI_SUCCESS) return Fail("cannot encode \"" + st.Store.Name + "\": " + StatusName(s));
    s = access == nullptr ? EFI_UNSUPPORTED : access->RouteConfig(access, config, &progress);
    Core_.HostFreePool(config);
    if (s != EFI_SUCCESS) return Fail("the driver did not accept \"" + st.Store.Name + "\": " + StatusName(s));
    st.Saved = st.Current;
  }
  return true;
}

bool FormBrowser::Save() {
  if (!Open_) return Fail("no form is open");
  return Submit();
}

bool FormBrowser::Discard() {
  for (auto &entry : Storage_) entry.second.Current = entry.second.Saved;
  return true;
}

bool FormBrowser::HasUnsavedChanges() const {
  for (const auto &entry : Storage_)
    if (entry.second.Current != entry.second.Saved) return true;
  return false;
}

EFI_STATUS FormBrowser::BrowserCallback(UINTN *ResultsDataSize, EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                        const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  BrowserCallbackCall call;
  call.Retrieve = RetrieveData != FALSE;
  if (VariableName != nullptr) call.Variable = DxeUtf8(VariableName);
  if (ResultsDataSize != nullptr) call.SizeGiven = *ResultsDataSize;
  if (!RetrieveData && ResultsData != nullptr) call.Stored = ResultsData;
  call.Status = Answer(ResultsDataSize, ResultsData, RetrieveData, VariableGuid, VariableName);
  Calls_.push_back(call);
  return call.Status;
}

EFI_STATUS FormBrowser::Answer(UINTN *ResultsDataSize, EFI_STRING ResultsData, BOOLEAN RetrieveData,
                               const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  if (!FormActive_) return EFI_UNSUPPORTED;
  if (ResultsDataSize == nullptr || ResultsData == nullptr) return EFI_INVALID_PARAMETER;
  Storage *st = nullptr;
  for (auto &[key, s] : Storage_) {
    if (!GuidEqual(key.FormSet, Here_.FormSet)) continue;
    const bool guidOk = VariableGuid == nullptr || GuidEqual(*VariableGuid, s.Store.Guid);
    const bool nameOk = VariableName == nullptr || DxeUtf8(VariableName) == s.Store.Name;
    if (guidOk && nameOk) {
      st = &s;
      break;
    }
  }
  if (st == nullptr) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Core_.HiiConfigRouting();
  const std::string header = Header(st->Store);
  if (RetrieveData) {
    char block[64];
    snprintf(block, sizeof block, "&OFFSET=0&WIDTH=%x", (unsigned)st->Current.size());
    const std::u16string request = Widen(header + block);
    EFI_STRING config = nullptr, progress = nullptr;
    const EFI_STATUS s =
        routing->BlockToConfig(routing, request.c_str(), st->Current.data(), st->Current.size(), &config, &progress);
    if (s != EFI_SUCCESS) return s;
    std::u16string text(config + header.size() + 1);  // no header: "OFFSET=..."
    Core_.HostFreePool(config);
    if (Faults_.Rewrite) text = Faults_.Rewrite(text);
    const UINTN textBytes = text.size() * sizeof(CHAR16);
    const UINTN needed = textBytes + (Faults_.Unterminated ? 0 : sizeof(CHAR16)) + Faults_.ExtraReported;
    if (*ResultsDataSize < needed) {
      if (Faults_.ProbeStatus != EFI_BUFFER_TOO_SMALL) return Faults_.ProbeStatus;
      *ResultsDataSize = Faults_.ProbeSize.value_or(needed);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Faults_.RetrieveStatus != EFI_SUCCESS) return Faults_.RetrieveStatus;
    uint8_t *out = reinterpret_cast<uint8_t *>(ResultsData);
    memset(out, 'x', needed);
    memcpy(out, text.data(), textBytes);
    if (!Faults_.Unterminated) memset(out + textBytes, 0, sizeof(CHAR16));
    *ResultsDataSize = needed;
    return EFI_SUCCESS;
  }
  if (Faults_.StoreStatus != EFI_SUCCESS) return Faults_.StoreStatus;
  const std::u16string response = Widen(header) + u"&" + ResultsData;
  UINTN size = st->Current.size();
  EFI_STRING progress = nullptr;
  return routing->ConfigToBlock(routing, response.c_str(), st->Current.data(), &size, &progress);
}

std::vector<uint8_t> *FormBrowser::VarStoreBytes(const EFI_GUID &Guid, const std::string &Name) {
  for (auto &[key, s] : Storage_)
    if (GuidEqual(key.FormSet, Here_.FormSet) && GuidEqual(s.Store.Guid, Guid) && s.Store.Name == Name)
      return &s.Current;
  return nullptr;
}

void FormBrowser::HoldVarStore(const EFI_GUID &Guid, const std::string &Name, uint16_t Size) {
  Close();
  VarStore store;
  store.VarStoreId = 1;
  store.Guid = Guid;
  store.Size = Size;
  store.Name = Name;
  // No package list: the varstore's header names no device path.
  Here_ = {nullptr, Guid, 0};
  Storage_[KeyOf(store.VarStoreId)] = Storage{store, std::vector<uint8_t>(Size, 0), std::vector<uint8_t>(Size, 0)};
  Open_ = true;
  FormActive_ = true;
}

}  // namespace quna
