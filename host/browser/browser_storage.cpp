// The form browser's varstores: filled through the driver's ExtractConfig
// when a form set opens, submitted through RouteConfig, and exchanged with
// drivers through BrowserCallback (with the hooks that make it misbehave).
#include "host/browser/browser.h"

#include "host/common/text.h"
#include "support/uefi/ifr.h"

#include <cstdio>
#include <cstring>

namespace quna {

// Builds the routing header that names a varstore: its GUID, its name with each character as four
// hex digits ("St" gives 00530074), and the device path of the driver that owns the package list.
// PATH stays empty when there is none. Answer() relies on the header's length to cut it off again.
std::string FormBrowser::Header(const VarStore &store) {
  std::string h = "GUID=";
  h += HexBytes(&store.guid, 16);
  h += "&NAME=";
  for (char c : store.name) {
    char digits[8];
    snprintf(digits, sizeof digits, "%04x", (unsigned char)c);
    h += digits;
  }
  h += "&PATH=";
  EFI_HANDLE driver = core_.PackageListDriver(here_.list);
  auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(core_.FindProtocol(driver, EfiDevicePathProtocolGuid));
  if (path != nullptr) {
    EFI_DEVICE_PATH_UTILITIES_PROTOCOL *u = core_.DevicePathUtilities();
    h += HexBytes(path, u->GetDevicePathSize(path));
  }
  return h;
}

FormBrowser::Storage *FormBrowser::StorageOf(uint16_t var_store_id) {
  auto it = storage_.find(KeyOf(var_store_id));
  return it == storage_.end() ? nullptr : &it->second;
}

// Fills every varstore of the current form set that is not filled yet.
bool FormBrowser::ExtractAll() {
  const FormSet *fs = CurrentSet();
  // Its package list may have been updated without it, or be gone.
  if (fs == nullptr) return Fail("form set " + GuidText(here_.form_set) + " is no longer registered");
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = Access();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = core_.HiiConfigRouting();
  for (const VarStore &store : fs->var_stores) {
    // Varstores already filled keep their current bytes, so a second call does not undo changes
    // the user has made.
    if (StorageOf(store.var_store_id) != nullptr) continue;
    Storage s{store, std::vector<uint8_t>(store.size, 0), {}};
    if (access == nullptr) return Fail("form set \"" + String(here_.list, fs->title) + "\" has no config access");
    // The request is the header alone, with no OFFSET or WIDTH, so the driver chooses which bytes
    // to report. Bytes it leaves out stay zero.
    const std::u16string request = Widen(Header(store));
    EFI_STRING progress = nullptr, results = nullptr;
    const EFI_STATUS st = access->ExtractConfig(access, request.c_str(), &progress, &results);
    if (st != EFI_SUCCESS) return Fail("ExtractConfig of \"" + store.name + "\" failed: " + StatusName(st));
    UINTN size = s.current.size();
    const EFI_STATUS cv = routing->ConfigToBlock(routing, results, s.current.data(), &size, &progress);
    if (results != nullptr && core_.IsPoolBlock(results)) core_.HostFreePool(results);
    if (cv != EFI_SUCCESS) return Fail("results of \"" + store.name + "\" do not decode: " + StatusName(cv));
    // Kept only now that it is decoded: after a failure the varstore is still missing and the next
    // call asks the driver again.
    s.saved = s.current;
    storage_[KeyOf(store.var_store_id)] = s;
  }
  return true;
}

// Gives the question's current bytes as an unsigned number, low byte first: 05 00 at width 2 is 5.
// No varstore, zero width or a range past the block gives 0; from wider questions only the first 8
// bytes are taken. Signed questions need SignExtend afterwards.
uint64_t FormBrowser::ValueOf(const Statement &s) {
  Storage *st = StorageOf(s.var_store_id);
  if (st == nullptr || s.width == 0 || (size_t)s.var_offset + s.width > st->current.size()) return 0;
  uint64_t v = 0;
  memcpy(&v, st->current.data() + s.var_offset, s.width < 8 ? s.width : 8);
  return v;
}

// Sends each changed varstore of the current form set to its driver as one whole block, 8 bytes
// going out as "&OFFSET=0&WIDTH=8" after the header. It stops at the first failure; varstores
// already accepted count as saved, the refused one keeps its changes.
bool FormBrowser::Submit() {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = Access();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = core_.HiiConfigRouting();
  for (auto &[key, st] : storage_) {
    if (st.current == st.saved) continue;
    if (!GuidEqual(key.form_set, here_.form_set)) continue;
    char block[64];
    snprintf(block, sizeof block, "&OFFSET=0&WIDTH=%x", (unsigned)st.current.size());
    const std::u16string request = Widen(Header(st.store) + block);
    EFI_STRING config = nullptr, progress = nullptr;
    EFI_STATUS s =
        routing->BlockToConfig(routing, request.c_str(), st.current.data(), st.current.size(), &config, &progress);
    if (s != EFI_SUCCESS) return Fail("cannot encode \"" + st.store.name + "\": " + StatusName(s));
    s = access == nullptr ? EFI_UNSUPPORTED : access->RouteConfig(access, config, &progress);
    core_.HostFreePool(config);
    if (s != EFI_SUCCESS) return Fail("the driver did not accept \"" + st.store.name + "\": " + StatusName(s));
    st.saved = st.current;
  }
  return true;
}

bool FormBrowser::Save() {
  if (!open_) return Fail("no form is open");
  return Submit();
}

// Works on the browser's copies alone, in every form set held; no driver is told.
bool FormBrowser::Discard() {
  for (auto &entry : storage_) entry.second.current = entry.second.saved;
  return true;
}

bool FormBrowser::HasUnsavedChanges() const {
  for (const auto &entry : storage_)
    if (entry.second.current != entry.second.saved) return true;
  return false;
}

// Wraps Answer() so that refused calls are recorded too. The size is noted first because Answer()
// may overwrite it, and the text only for a store, since on retrieval the buffer is still to be
// filled.
EFI_STATUS FormBrowser::BrowserCallback(UINTN *results_data_size, EFI_STRING results_data, BOOLEAN retrieve_data,
                                        const EFI_GUID *variable_guid, const CHAR16 *variable_name) {
  BrowserCallbackCall call;
  call.retrieve = retrieve_data != FALSE;
  if (variable_name != nullptr) call.variable = DxeUtf8(variable_name);
  if (results_data_size != nullptr) call.size_given = *results_data_size;
  if (!retrieve_data && results_data != nullptr) call.stored = results_data;
  call.status = Answer(results_data_size, results_data, retrieve_data, variable_guid, variable_name);
  calls_.push_back(call);
  return call.status;
}

EFI_STATUS FormBrowser::Answer(UINTN *results_data_size, EFI_STRING results_data, BOOLEAN retrieve_data,
                               const EFI_GUID *variable_guid, const CHAR16 *variable_name) {
  if (!form_active_) return EFI_UNSUPPORTED;
  if (results_data_size == nullptr || results_data == nullptr) return EFI_INVALID_PARAMETER;
  Storage *st = nullptr;
  for (auto &[key, s] : storage_) {
    if (!GuidEqual(key.form_set, here_.form_set)) continue;
    // A null GUID or name matches any varstore, so with both null the first one of the current
    // form set answers.
    const bool guid_ok = variable_guid == nullptr || GuidEqual(*variable_guid, s.store.guid);
    const bool name_ok = variable_name == nullptr || DxeUtf8(variable_name) == s.store.name;
    if (guid_ok && name_ok) {
      st = &s;
      break;
    }
  }
  if (st == nullptr) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = core_.HiiConfigRouting();
  const std::string header = Header(st->store);
  if (retrieve_data) {
    char block[64];
    snprintf(block, sizeof block, "&OFFSET=0&WIDTH=%x", (unsigned)st->current.size());
    const std::u16string request = Widen(header + block);
    EFI_STRING config = nullptr, progress = nullptr;
    const EFI_STATUS s =
        routing->BlockToConfig(routing, request.c_str(), st->current.data(), st->current.size(), &config, &progress);
    if (s != EFI_SUCCESS) return s;
    // The header is plain ASCII, so its byte count equals its CHAR16 count; the 1 skips the "&"
    // after it.
    std::u16string text(config + header.size() + 1);  // no header: "OFFSET=..."
    core_.HostFreePool(config);
    if (faults_.rewrite) text = faults_.rewrite(text);
    const UINTN text_bytes = text.size() * sizeof(CHAR16);
    // Sizes are in bytes: 39 characters make 78, plus 2 for the terminator, so 80 unless a fault
    // drops the terminator or adds extra bytes.
    const UINTN needed = text_bytes + (faults_.unterminated ? 0 : sizeof(CHAR16)) + faults_.extra_reported;
    if (*results_data_size < needed) {
      if (faults_.probe_status != EFI_BUFFER_TOO_SMALL) return faults_.probe_status;
      *results_data_size = faults_.probe_size.value_or(needed);
      return EFI_BUFFER_TOO_SMALL;
    }
    // Comes after the size check, so a caller still learns the size before its sized call fails.
    if (faults_.retrieve_status != EFI_SUCCESS) return faults_.retrieve_status;
    uint8_t *out = reinterpret_cast<uint8_t *>(results_data);
    // Text and terminator overwrite the filler; only the extra reported bytes still read 'x'.
    memset(out, 'x', needed);
    memcpy(out, text.data(), text_bytes);
    if (!faults_.unterminated) memset(out + text_bytes, 0, sizeof(CHAR16));
    *results_data_size = needed;
    return EFI_SUCCESS;
  }
  if (faults_.store_status != EFI_SUCCESS) return faults_.store_status;
  // The header goes back in front, as ConfigToBlock needs a full response. The bytes land in
  // current only, so the change is unsaved until Submit().
  const std::u16string response = Widen(header) + u"&" + results_data;
  UINTN size = st->current.size();
  EFI_STRING progress = nullptr;
  return routing->ConfigToBlock(routing, response.c_str(), st->current.data(), &size, &progress);
}

// Hands out the live bytes, not a copy: writes through the pointer are seen by the form and by
// BrowserCallback at once. The pointer must not be used after Close().
std::vector<uint8_t> *FormBrowser::VarStoreBytes(const EFI_GUID &guid, const std::string &name) {
  for (auto &[key, s] : storage_)
    if (GuidEqual(key.form_set, here_.form_set) && GuidEqual(s.store.guid, guid) && s.store.name == name)
      return &s.current;
  return nullptr;
}

void FormBrowser::HoldVarStore(const EFI_GUID &guid, const std::string &name, uint16_t size) {
  Close();
  VarStore store;
  store.var_store_id = 1;
  store.guid = guid;
  store.size = size;
  store.name = name;
  // No package list: the varstore's header names no device path.
  here_ = {nullptr, guid, 0};
  // The varstore's own GUID serves as the form set, so the form set checks in Answer() and
  // VarStoreBytes() pass. Both copies start as zeros, so nothing counts as unsaved.
  storage_[KeyOf(store.var_store_id)] = Storage{store, std::vector<uint8_t>(size, 0), std::vector<uint8_t>(size, 0)};
  open_ = true;
  form_active_ = true;
}

}  // namespace quna
