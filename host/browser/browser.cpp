#include "host/browser/browser.h"

#include "host/common/text.h"
#include "support/uefi/ifr.h"

#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quna {
namespace {

constexpr uint8_t kReadOnly = 0x01;
constexpr uint8_t kCallback = 0x04;

struct BrowserProtocol {
  EFI_FORM_BROWSER2_PROTOCOL Protocol;
  FormBrowser *Owner;
};

EFI_STATUS EFIAPI SendFormThunk(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *, UINTN, EFI_GUID *,
                                EFI_FORM_ID, const EFI_SCREEN_DESCRIPTOR *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;  // the menu front end drives the browser instead
}

EFI_STATUS EFIAPI BrowserCallbackThunk(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                       EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                       const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  const BrowserProtocol *p = reinterpret_cast<const BrowserProtocol *>(This);
  return p->Owner->BrowserCallback(ResultsDataSize, ResultsData, RetrieveData, VariableGuid, VariableName);
}

UINT8 NumberType(uint16_t width) {
  switch (width) {
    case 1: return EFI_IFR_TYPE_NUM_SIZE_8;
    case 2: return EFI_IFR_TYPE_NUM_SIZE_16;
    case 4: return EFI_IFR_TYPE_NUM_SIZE_32;
    default: return EFI_IFR_TYPE_NUM_SIZE_64;
  }
}

int64_t SignExtend(uint64_t v, uint16_t width) {
  if (width >= 8) return (int64_t)v;
  const int shift = 64 - 8 * width;
  return (int64_t)(v << shift) >> shift;
}

// U+FFFD in decoded text, and its UTF-8 form in the text typed: the decoder
// writes it for what it cannot decode, so more of them after decoding means
// a malformed sequence or a character beyond the 16-bit range.
size_t ReplacementCount(const std::u16string &Text) { return std::count(Text.begin(), Text.end(), u'\uFFFD'); }
size_t ReplacementCount(const std::string &Text) {
  size_t n = 0;
  for (size_t at = Text.find("\xEF\xBF\xBD"); at != std::string::npos; at = Text.find("\xEF\xBF\xBD", at + 3)) ++n;
  return n;
}

// A number as typed: the whole text is an optional minus and decimal digits,
// or an optional minus, 0x and hexadecimal digits. Nothing else counts: no
// blanks or plus sign, no octal, nothing after the digits (not even a NUL).
bool ParseNumberText(const std::string &Text, bool *Negative, uint64_t *Magnitude) {
  size_t at = 0;
  *Negative = !Text.empty() && Text[0] == '-';
  if (*Negative) ++at;
  unsigned base = 10;
  if (Text.size() - at > 2 && Text[at] == '0' && (Text[at + 1] == 'x' || Text[at + 1] == 'X')) base = 16, at += 2;
  if (at == Text.size()) return false;
  uint64_t v = 0;
  for (; at < Text.size(); ++at) {
    const char c = Text[at];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = (unsigned)(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = (unsigned)(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = (unsigned)(c - 'A' + 10);
    else return false;
    if (v > (UINT64_MAX - digit) / base) return false;
    v = v * base + digit;
  }
  *Magnitude = v;
  return true;
}

// A token in double quotes for a message, its control characters (a NUL in a
// script line) written as \xHH so that they show.
std::string ShownToken(const std::string &Text) {
  std::string out = "\"";
  for (char c : Text) {
    if ((unsigned char)c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", (unsigned char)c);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

FormBrowser::FormBrowser(DxeCore &Core) : Core_(Core) {
  auto *p = new BrowserProtocol{{SendFormThunk, BrowserCallbackThunk}, this};
  Core_.SetFormBrowser(&p->Protocol);
  Listener_ = Core_.AddHiiListener([this](EFI_HII_HANDLE List, HiiListChange) {
    if (Open_ && List == Here_.List) Stale_ = true;
  });
  Self_ = p;
}

FormBrowser::~FormBrowser() {
  Core_.RemoveHiiListener(Listener_);
  Core_.SetFormBrowser(nullptr);
  delete static_cast<BrowserProtocol *>(Self_);
}

bool FormBrowser::Fail(const std::string &Message) {
  Error_ = Message;
  return false;
}

bool FormBrowser::Load(EFI_HII_HANDLE List, std::vector<FormSet> *Sets, std::string *Why) {
  Sets->clear();
  const std::vector<uint8_t> bytes = Core_.ExportPackageList(List);
  if (bytes.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return *Why = "package list cannot be exported", false;
  uint32_t total;
  memcpy(&total, bytes.data() + 16, 4);
  if (total > bytes.size()) return *Why = "package list length passes its data", false;
  for (size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= total;) {
    const uint32_t length = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16;
    const uint8_t type = bytes[at + 3];
    if (type == EFI_HII_PACKAGE_END) break;
    if (length < 4 || length > total - at) return *Why = "package length passes the list", false;
    if (type == EFI_HII_PACKAGE_FORMS) {
      std::vector<FormSet> found;
      if (!ParseFormsPackage(bytes.data() + at, length, &found, Why)) return false;
      Sets->insert(Sets->end(), found.begin(), found.end());
    }
    at += length;
  }
  return true;
}

std::string FormBrowser::Language(EFI_HII_HANDLE List) {
  EFI_HII_STRING_PROTOCOL *hs = Core_.HiiString();
  UINTN size = 0;
  char probe[1];
  std::string languages;
  if (hs->GetLanguages(hs, List, probe, &size) == EFI_BUFFER_TOO_SMALL) {
    std::vector<char> buffer(size + 1, 0);
    if (hs->GetLanguages(hs, List, buffer.data(), &size) == EFI_SUCCESS) languages = buffer.data();
  }
  std::vector<UINT8> platform;
  if (Core_.GetVariable(u"PlatformLang", EfiGlobalVariableGuid, &platform)) {
    const std::string wanted(platform.begin(), std::find(platform.begin(), platform.end(), 0));
    for (size_t at = 0; at <= languages.size();) {
      size_t end = languages.find(';', at);
      if (end == std::string::npos) end = languages.size();
      if (languages.substr(at, end - at) == wanted) return wanted;
      at = end + 1;
    }
  }
  return languages.substr(0, languages.find(';'));
}

std::string FormBrowser::String(EFI_HII_HANDLE List, uint16_t Id) {
  if (Id == 0) return std::string();
  EFI_HII_STRING_PROTOCOL *hs = Core_.HiiString();
  const std::string language = Language(List);
  UINTN size = 0;
  CHAR16 probe[1];
  if (hs->GetString(hs, language.c_str(), List, Id, probe, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return "<string " + std::to_string(Id) + ">";
  std::vector<CHAR16> text(size / 2 + 1, 0);
  if (hs->GetString(hs, language.c_str(), List, Id, text.data(), &size, nullptr) != EFI_SUCCESS)
    return "<string " + std::to_string(Id) + ">";
  return DxeUtf8(text.data());
}

std::vector<MenuEntry> FormBrowser::Menu() {
  std::vector<MenuEntry> menu;
  Problems_.clear();
  for (EFI_HII_HANDLE list : Core_.PackageLists()) {
    std::vector<FormSet> sets;
    std::string why;
    if (!Load(list, &sets, &why)) {
      Problems_.push_back("package list of " + Core_.HandleName(Core_.PackageListDriver(list)) + ": " + why);
      continue;
    }
    for (const FormSet &fs : sets) {
      bool setup = false;
      for (const EFI_GUID &c : fs.ClassGuids) setup = setup || GuidEqual(c, EfiHiiPlatformSetupFormsetGuid);
      menu.push_back({list, fs.Guid, String(list, fs.Title), setup});
    }
  }
  return menu;
}

bool FormBrowser::Open(const std::string &Title) {
  const std::vector<MenuEntry> menu = Menu();
  for (bool setupOnly : {true, false})
    for (const MenuEntry &e : menu)
      if ((e.SetupClass || !setupOnly) && Trim(e.Title) == Trim(Title)) return Open(e);
  return Fail("no form set titled \"" + Trim(Title) + "\"");
}

bool FormBrowser::Open(const MenuEntry &Entry) {
  if (Open_) Close();
  std::vector<FormSet> sets;
  std::string why;
  if (!Load(Entry.List, &sets, &why)) return Fail(why);
  const FormSet *fs = nullptr;
  for (const FormSet &s : sets)
    if (GuidEqual(s.Guid, Entry.FormSetGuid)) fs = &s;
  if (fs == nullptr || fs->Forms.empty()) return Fail("form set " + GuidText(Entry.FormSetGuid) + " has no form");
  Sets_ = sets;
  Open_ = true;
  Trail_.clear();
  return EnterForm({Entry.List, Entry.FormSetGuid, fs->Forms[0].FormId});
}

const FormSet *FormBrowser::CurrentSet() {
  if (Stale_) Refresh();
  for (const FormSet &s : Sets_)
    if (GuidEqual(s.Guid, Here_.FormSet)) return &s;
  return nullptr;
}

const Form *FormBrowser::CurrentForm() {
  const FormSet *fs = CurrentSet();
  if (fs == nullptr) return nullptr;
  for (const Form &f : fs->Forms)
    if (f.FormId == Here_.FormId) return &f;
  return nullptr;
}

// The open package list changed (a driver updated its form): parse it again
// and stay on the same form when it still exists.
void FormBrowser::Refresh() {
  Stale_ = false;
  std::vector<FormSet> sets;
  std::string why;
  if (!Load(Here_.List, &sets, &why)) {
    Problems_.push_back("updated package list: " + why);
    return;  // keep showing what was last read
  }
  Sets_ = sets;
}

const EFI_HII_CONFIG_ACCESS_PROTOCOL *FormBrowser::Access() {
  EFI_HANDLE driver = Core_.PackageListDriver(Here_.List);
  if (driver == nullptr) return nullptr;
  return static_cast<const EFI_HII_CONFIG_ACCESS_PROTOCOL *>(
      Core_.FindProtocol(driver, EfiHiiConfigAccessProtocolGuid));
}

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

std::string FormBrowser::StorageKey(uint16_t VarStoreId) { return GuidText(Here_.FormSet) + "/" + std::to_string(VarStoreId); }

FormBrowser::Storage *FormBrowser::StorageOf(uint16_t VarStoreId) {
  auto it = Storage_.find(StorageKey(VarStoreId));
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
    Storage_[StorageKey(store.VarStoreId)] = s;
  }
  return true;
}

bool FormBrowser::EnterForm(const Place &Where) {
  Here_ = Where;
  if (!ExtractAll()) {
    Close();
    return false;
  }
  if (CurrentForm() == nullptr) return Fail("form " + std::to_string(Where.FormId) + " does not exist");
  FormActive_ = false;  // BrowserCallback is not for FORM_OPEN
  FormCallbacks(EFI_BROWSER_ACTION_FORM_OPEN);
  FormActive_ = true;
  return true;
}

void FormBrowser::FormCallbacks(EFI_BROWSER_ACTION Action) {
  const Form *form = CurrentForm();
  if (form == nullptr) return;
  // Copy: a callback may update the form and so the parsed model.
  const std::vector<Statement> statements = form->Statements;
  for (const Statement &s : statements) {
    if (!s.IsQuestion || !(s.QuestionFlags & kCallback)) continue;
    EFI_IFR_TYPE_VALUE value = {};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    const UINT8 type = TypeOf(s, &value);
    Call(s, Action, type, &value, &request);
  }
}

UINT8 FormBrowser::TypeOf(const Statement &S, EFI_IFR_TYPE_VALUE *Value) {
  switch (S.Kind) {
    case StatementKind::Numeric:
    case StatementKind::OneOf:
      Value->u64 = ValueOf(S);
      return NumberType(S.Width);
    case StatementKind::CheckBox:
      Value->b = ValueOf(S) != 0;
      return EFI_IFR_TYPE_BOOLEAN;
    case StatementKind::String:
      return EFI_IFR_TYPE_STRING;
    case StatementKind::Ref:
      Value->ref.FormId = S.RefFormId;
      Value->ref.QuestionId = S.RefQuestionId;
      Value->ref.FormSetGuid = S.RefFormSet;
      Value->ref.DevicePath = S.RefDevicePath;
      return EFI_IFR_TYPE_REF;
    default:
      return EFI_IFR_TYPE_ACTION;
  }
}

EFI_STATUS FormBrowser::Call(const Statement &S, EFI_BROWSER_ACTION Action, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                             EFI_BROWSER_ACTION_REQUEST *Request) {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = Access();
  if (Reset_ || access == nullptr || access->Callback == nullptr) return EFI_UNSUPPORTED;
  // A callback may reset the platform, which never returns: the escape ends
  // here, right at the driver call, so that no frame of the browser is skipped.
  EFI_STATUS status = EFI_SUCCESS;
  if (Core_.RunScenario([&] { status = access->Callback(access, Action, S.QuestionId, Type, Value, Request); })) {
    Reset_ = true;
    ResetBy_ = String(Here_.List, S.Prompt);
    *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    Close();
    return EFI_ABORTED;
  }
  return status;
}

uint64_t FormBrowser::ValueOf(const Statement &S) {
  Storage *st = StorageOf(S.VarStoreId);
  if (st == nullptr || S.Width == 0 || (size_t)S.VarOffset + S.Width > st->Current.size()) return 0;
  uint64_t v = 0;
  memcpy(&v, st->Current.data() + S.VarOffset, S.Width < 8 ? S.Width : 8);
  return v;
}

std::string FormBrowser::FormTitle() {
  const Form *form = CurrentForm();
  return form == nullptr ? std::string() : String(Here_.List, form->Title);
}

std::vector<ScreenLine> FormBrowser::Screen() {
  std::vector<ScreenLine> lines;
  const Form *form = CurrentForm();
  if (form == nullptr) return lines;
  for (const Statement &s : form->Statements) {
    if (s.Suppressed || s.Kind == StatementKind::Label) continue;
    ScreenLine line{s.Kind, String(Here_.List, s.Prompt), "", String(Here_.List, s.Help)};
    line.ReadOnly = s.IsQuestion && (s.QuestionFlags & kReadOnly);
    line.Selectable = s.IsQuestion && !line.ReadOnly;
    const uint64_t v = ValueOf(s);
    char text[40];
    switch (s.Kind) {
      case StatementKind::Text:
        line.Value = String(Here_.List, s.TextTwo);
        break;
      case StatementKind::Numeric:
        if (s.Display == 0x20) snprintf(text, sizeof text, "0x%llX", (unsigned long long)v);
        else if (s.Display == 0x00) snprintf(text, sizeof text, "%lld", (long long)SignExtend(v, s.Width));
        else snprintf(text, sizeof text, "%llu", (unsigned long long)v);
        line.Value = text;
        line.Range = s.Display == 0x00 ? std::to_string(SignExtend(s.Minimum, s.Width)) + " to " +
                                             std::to_string(SignExtend(s.Maximum, s.Width))
                                       : std::to_string(s.Minimum) + " to " + std::to_string(s.Maximum);
        break;
      case StatementKind::CheckBox:
        line.Value = v ? "[X]" : "[ ]";
        break;
      case StatementKind::OneOf:
        line.Value = "<" + std::to_string(v) + ">";
        for (const OneOfOption &o : s.Options) {
          line.Options.push_back(String(Here_.List, o.Text));
          if (o.Value == v) line.Value = line.Options.back();
        }
        break;
      case StatementKind::String: {
        Storage *st = StorageOf(s.VarStoreId);
        std::u16string w;
        for (size_t i = 0; st && i + 1 < (size_t)s.Width && s.VarOffset + i + 1 < st->Current.size(); i += 2) {
          const char16_t c = (char16_t)(st->Current[s.VarOffset + i] | st->Current[s.VarOffset + i + 1] << 8);
          if (c == 0) break;
          w.push_back(c);
        }
        line.Value = DxeUtf8(w.c_str());
        break;
      }
      default:
        break;
    }
    lines.push_back(line);
  }
  return lines;
}

const Statement *FormBrowser::Find(const std::string &Prompt) {
  const Form *form = CurrentForm();
  if (form == nullptr) return nullptr;
  for (const Statement &s : form->Statements)
    if (!s.Suppressed && s.Kind != StatementKind::Label && Trim(String(Here_.List, s.Prompt)) == Trim(Prompt))
      return &s;
  return nullptr;
}

bool FormBrowser::Change(const Statement &Target, uint64_t Value, const std::vector<uint8_t> *Bytes) {
  const Statement s = Target;  // the model may be re-read by a callback
  if (s.QuestionFlags & kReadOnly) return Fail("\"" + String(Here_.List, s.Prompt) + "\" is read-only");
  Storage *st = StorageOf(s.VarStoreId);
  if (s.VarStoreId != 0 && (st == nullptr || (size_t)s.VarOffset + s.Width > st->Current.size()))
    return Fail("\"" + String(Here_.List, s.Prompt) + "\" lies outside its varstore");
  EFI_IFR_TYPE_VALUE value = {};
  UINT8 type = TypeOf(s, &value);
  if (s.Kind == StatementKind::CheckBox) value.b = Value != 0;
  else if (s.Kind != StatementKind::String) value.u64 = Value;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (s.QuestionFlags & kCallback) {
    const EFI_STATUS st1 = Call(s, EFI_BROWSER_ACTION_CHANGING, type, &value, &request);
    if (st1 != EFI_SUCCESS && st1 != EFI_UNSUPPORTED)
      return Fail("the driver refused the change: " + StatusName(st1));
  }
  st = StorageOf(s.VarStoreId);
  if (st != nullptr) {
    if (Bytes != nullptr) {
      memcpy(st->Current.data() + s.VarOffset, Bytes->data(), Bytes->size());
    } else {
      memcpy(st->Current.data() + s.VarOffset, &Value, s.Width < 8 ? s.Width : 8);
    }
  }
  if (s.QuestionFlags & kCallback) {
    request = EFI_BROWSER_ACTION_REQUEST_NONE;
    Call(s, EFI_BROWSER_ACTION_CHANGED, type, &value, &request);
  }
  return Honour(request);
}

bool FormBrowser::SetNumber(const std::string &Prompt, const std::string &Text) {
  const Statement *s = Find(Prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(Prompt) + "\" on this form");
  if (s->Kind != StatementKind::Numeric) return Fail("\"" + Trim(Prompt) + "\" is not a number");
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ParseNumberText(Text, &negative, &magnitude)) return Fail(ShownToken(Text) + " is not a number");
  const std::string t = ShownToken(Text);
  negative = negative && magnitude != 0;  // -0 is 0
  bool inRange;
  uint64_t v = negative ? (uint64_t)(-(int64_t)magnitude) : magnitude;
  if (s->Display == 0x00) {
    const int64_t sv = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    inRange = (negative ? magnitude <= (uint64_t)INT64_MAX : magnitude <= (uint64_t)INT64_MAX) &&
              sv >= SignExtend(s->Minimum, s->Width) && sv <= SignExtend(s->Maximum, s->Width);
  } else {
    inRange = !negative && v >= s->Minimum && v <= s->Maximum;
  }
  if (!inRange) {
    char range[96];
    if (s->Display == 0x00)
      snprintf(range, sizeof range, "%lld to %lld", (long long)SignExtend(s->Minimum, s->Width),
               (long long)SignExtend(s->Maximum, s->Width));
    else
      snprintf(range, sizeof range, "%llu to %llu", (unsigned long long)s->Minimum, (unsigned long long)s->Maximum);
    return Fail(t + " is outside the range " + range);
  }
  if (s->Step > 1 && ((v - s->Minimum) % s->Step) != 0)
    return Fail(t + " is not a step of " + std::to_string(s->Step) + " from the minimum");
  return Change(*s, v);
}

bool FormBrowser::Adjust(const std::string &Prompt, int Direction) {
  const Statement *s = Find(Prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(Prompt) + "\" on this form");
  const uint64_t v = ValueOf(*s);
  if (s->Kind == StatementKind::OneOf) {
    if (s->Options.empty()) return Fail("\"" + Trim(Prompt) + "\" has no options");
    size_t at = 0;
    while (at < s->Options.size() && s->Options[at].Value != v) ++at;
    if (at == s->Options.size()) return Change(*s, s->Options[Direction > 0 ? 0 : s->Options.size() - 1].Value);
    if ((Direction > 0 && at + 1 == s->Options.size()) || (Direction < 0 && at == 0)) return true;
    return Change(*s, s->Options[Direction > 0 ? at + 1 : at - 1].Value);
  }
  if (s->Kind != StatementKind::Numeric) return Fail("\"" + Trim(Prompt) + "\" is not a number or a list of options");
  const uint64_t step = s->Step == 0 ? 1 : s->Step;
  if (s->Display == 0x00) {
    const int64_t value = SignExtend(v, s->Width), low = SignExtend(s->Minimum, s->Width),
                  high = SignExtend(s->Maximum, s->Width);
    // A stored value outside the range comes to its nearer bound.
    if (value < low || value > high) return Change(*s, value < low ? s->Minimum : s->Maximum);
    // The distance to the bound, unsigned: a step never passes it, even at the ends of 64 bits.
    const uint64_t room = Direction > 0 ? (uint64_t)high - (uint64_t)value : (uint64_t)value - (uint64_t)low;
    if (room < step) return true;
    return Change(*s, Direction > 0 ? v + step : v - step);
  }
  if (v < s->Minimum || v > s->Maximum) return Change(*s, v < s->Minimum ? s->Minimum : s->Maximum);
  const uint64_t room = Direction > 0 ? s->Maximum - v : v - s->Minimum;
  if (room < step) return true;
  return Change(*s, Direction > 0 ? v + step : v - step);
}

bool FormBrowser::HasDefaults() {
  const Form *form = CurrentForm();
  if (form == nullptr) return false;
  for (const Statement &s : form->Statements)
    if (!s.Suppressed && !(s.QuestionFlags & kReadOnly) && StandardDefault(s)) return true;
  return false;
}

bool FormBrowser::LoadDefaults() {
  const Form *form = CurrentForm();
  if (form == nullptr) return Fail("no form is open");
  // Copy: a callback may update the form and so the parsed model.
  const std::vector<Statement> statements = form->Statements;
  std::string refused;
  for (const Statement &s : statements) {
    const std::optional<uint64_t> value = StandardDefault(s);
    if (s.Suppressed || (s.QuestionFlags & kReadOnly) || !value || ValueOf(s) == *value) continue;
    // The driver's form is not trusted: a default its question could not take is not loaded.
    if (!Takes(s, *value)) {
      refused += (refused.empty() ? "\"" : ", \"") + String(Here_.List, s.Prompt) + "\"";
      continue;
    }
    if (!Change(s, *value)) return false;
    if (!Open_) return true;  // a driver's answer closed the form
  }
  return refused.empty() ? true : Fail("the defaults of " + refused + " are not values they can take");
}

// Whether the question could be set to Value: a number within its range, one of its options, or a check box's 0 or 1.
bool FormBrowser::Takes(const Statement &S, uint64_t Value) {
  switch (S.Kind) {
    case StatementKind::Numeric:
      if (S.Display == 0x00)
        return SignExtend(Value, S.Width) >= SignExtend(S.Minimum, S.Width) &&
               SignExtend(Value, S.Width) <= SignExtend(S.Maximum, S.Width);
      return Value >= S.Minimum && Value <= S.Maximum;
    case StatementKind::OneOf:
      for (const OneOfOption &o : S.Options)
        if (o.Value == Value) return true;
      return false;
    case StatementKind::CheckBox:
      return Value <= 1;
    default:
      return false;
  }
}

bool FormBrowser::SetCheck(const std::string &Prompt, bool On) {
  const Statement *s = Find(Prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(Prompt) + "\" on this form");
  if (s->Kind != StatementKind::CheckBox) return Fail("\"" + Trim(Prompt) + "\" is not a check box");
  return Change(*s, On ? 1 : 0);
}

bool FormBrowser::Choose(const std::string &Prompt, const std::string &Option) {
  const Statement *s = Find(Prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(Prompt) + "\" on this form");
  if (s->Kind != StatementKind::OneOf) return Fail("\"" + Trim(Prompt) + "\" is not a list of options");
  for (const OneOfOption &o : s->Options)
    if (Trim(String(Here_.List, o.Text)) == Trim(Option)) return Change(*s, o.Value);
  return Fail("\"" + Trim(Prompt) + "\" has no option \"" + Trim(Option) + "\"");
}

bool FormBrowser::SetText(const std::string &Prompt, const std::string &Text) {
  const Statement *s = Find(Prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(Prompt) + "\" on this form");
  if (s->Kind != StatementKind::String) return Fail("\"" + Trim(Prompt) + "\" is not a text field");
  // The field holds UCS-2 characters, one 16-bit unit each, and its bounds
  // count those, not the bytes of the UTF-8 typed.
  const std::u16string text = Ucs2FromUtf8(Text);
  if (ReplacementCount(text) != ReplacementCount(Text))
    return Fail("\"" + Text + "\" is not UTF-8 text of characters a text field can hold (U+0000 to U+FFFF)");
  if (text.size() < s->MinSize || text.size() > s->MaxSize)
    return Fail("\"" + Text + "\" must have " + std::to_string(s->MinSize) + " to " + std::to_string(s->MaxSize) +
                " characters");
  std::vector<uint8_t> bytes(s->Width, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = (uint8_t)(text[i] & 0xFF);
    bytes[2 * i + 1] = (uint8_t)(text[i] >> 8);
  }
  return Change(*s, 0, &bytes);
}

bool FormBrowser::Press(const std::string &Prompt) {
  const Statement *found = Find(Prompt);
  if (found == nullptr) return Fail("no statement \"" + Trim(Prompt) + "\" on this form");
  const Statement s = *found;
  if (s.Kind == StatementKind::Action) {
    EFI_IFR_TYPE_VALUE value = {};
    const UINT8 type = TypeOf(s, &value);
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    if (s.QuestionFlags & kCallback) {
      const EFI_STATUS st = Call(s, EFI_BROWSER_ACTION_CHANGING, type, &value, &request);
      if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) return Fail("the driver refused the action: " + StatusName(st));
      if (!Honour(request)) return false;
      if (!Open_) return true;
      request = EFI_BROWSER_ACTION_REQUEST_NONE;
      Call(s, EFI_BROWSER_ACTION_CHANGED, type, &value, &request);
    }
    return Honour(request);
  }
  if (s.Kind != StatementKind::Ref) return Fail("\"" + Trim(Prompt) + "\" cannot be pressed");
  if (s.QuestionFlags & kCallback) {
    EFI_IFR_TYPE_VALUE value = {};
    const UINT8 type = TypeOf(s, &value);
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    const EFI_STATUS st = Call(s, EFI_BROWSER_ACTION_CHANGING, type, &value, &request);
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) return Fail("the driver refused: " + StatusName(st));
    if (!Honour(request) || !Open_) return false;
  }
  Place target = Here_;
  if (s.RefForm >= 3) {
    const EFI_GUID zero = {};
    if (GuidEqual(s.RefFormSet, zero)) return Fail("\"" + Trim(Prompt) + "\" leads nowhere");
    bool found = false;
    for (const MenuEntry &e : Menu())
      if (GuidEqual(e.FormSetGuid, s.RefFormSet)) {
        target = {e.List, e.FormSetGuid, s.RefFormId};
        found = true;
        break;
      }
    if (!found) return Fail("form set " + GuidText(s.RefFormSet) + " is not registered");
  } else if (s.RefForm >= 1) {
    target.FormId = s.RefFormId;
  } else {
    return Fail("\"" + Trim(Prompt) + "\" has no target");
  }
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  FormActive_ = false;
  Trail_.push_back(Here_);
  if (target.List != Here_.List || !GuidEqual(target.FormSet, Here_.FormSet)) {
    std::vector<FormSet> sets;
    std::string why;
    if (!Load(target.List, &sets, &why)) return Fail(why);
    Sets_ = sets;
    if (target.FormId == 0) {
      Here_ = target;
      const FormSet *fs = CurrentSet();
      if (fs == nullptr || fs->Forms.empty()) return Fail("target form set has no form");
      target.FormId = fs->Forms[0].FormId;
    }
  }
  return EnterForm(target);
}

bool FormBrowser::Honour(EFI_BROWSER_ACTION_REQUEST Request) {
  switch (Request) {
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      return Submit();
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      if (!Submit()) return false;
      return Back();
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      Discard();
      return Back();
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      return Discard();
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      Close();
      return true;
    default:
      return true;
  }
}

bool FormBrowser::Submit() {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = Access();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Core_.HiiConfigRouting();
  for (auto &[key, st] : Storage_) {
    if (st.Current == st.Saved) continue;
    if (key.compare(0, 36, GuidText(Here_.FormSet)) != 0) continue;
    char block[64];
    snprintf(block, sizeof block, "&OFFSET=0&WIDTH=%x", (unsigned)st.Current.size());
    const std::u16string request = Widen(Header(st.Store) + block);
    EFI_STRING config = nullptr, progress = nullptr;
    EFI_STATUS s = routing->BlockToConfig(routing, request.c_str(), st.Current.data(), st.Current.size(), &config,
                                          &progress);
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

bool FormBrowser::Back() {
  if (!Open_) return Fail("no form is open");
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  FormActive_ = false;
  if (Trail_.empty()) {
    Close();
    return true;
  }
  const Place previous = Trail_.back();
  Trail_.pop_back();
  if (previous.List != Here_.List) {
    std::vector<FormSet> sets;
    std::string why;
    if (!Load(previous.List, &sets, &why)) return Fail(why);
    Sets_ = sets;
  }
  return EnterForm(previous);
}

void FormBrowser::Close() {
  Open_ = false;
  FormActive_ = false;
  Stale_ = false;
  Trail_.clear();
  Sets_.clear();
  Storage_.clear();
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
    if (key.compare(0, 36, GuidText(Here_.FormSet)) != 0) continue;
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
    const EFI_STATUS s = routing->BlockToConfig(routing, request.c_str(), st->Current.data(), st->Current.size(),
                                                &config, &progress);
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
    if (key.compare(0, 36, GuidText(Here_.FormSet)) == 0 && GuidEqual(s.Store.Guid, Guid) && s.Store.Name == Name)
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
  Storage_[StorageKey(store.VarStoreId)] = Storage{store, std::vector<uint8_t>(Size, 0), std::vector<uint8_t>(Size, 0)};
  Open_ = true;
  FormActive_ = true;
}

}  // namespace quna
