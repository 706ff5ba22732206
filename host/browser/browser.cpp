// The form browser: the protocol it installs, the menu of form sets, and
// moving between forms (opening, references, back, closing) with the
// callbacks and action requests that go with it. Its varstores are in
// browser_storage.cpp, the changes to questions in browser_questions.cpp,
// and what the screen shows in browser_screen.cpp.
#include "host/browser/browser.h"

#include <cstddef>
#include <cstring>

#include "host/browser/browser_internal.h"
#include "host/common/text.h"
#include "support/hii_forms/hii_walk.h"
#include "support/uefi/ifr.h"

namespace quna {
namespace {

struct BrowserProtocol {
  EFI_FORM_BROWSER2_PROTOCOL Protocol;
  FormBrowser *Owner;
};

EFI_STATUS EFIAPI SendFormThunk(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *, UINTN, EFI_GUID *, EFI_FORM_ID,
                                const EFI_SCREEN_DESCRIPTOR *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;  // the menu front end drives the browser instead
}

EFI_STATUS EFIAPI BrowserCallbackThunk(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                       EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                       const CHAR16 *VariableName) {
  const BrowserProtocol *p = reinterpret_cast<const BrowserProtocol *>(This);
  return p->Owner->BrowserCallback(ResultsDataSize, ResultsData, RetrieveData, VariableGuid, VariableName);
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
  // Through the database protocol, as any browser reads a driver's forms.
  EFI_HII_DATABASE_PROTOCOL *db = Core_.HiiDatabase();
  UINTN size = 0;
  std::vector<uint8_t> bytes;
  if (db->ExportPackageLists(db, List, &size, nullptr) == EFI_BUFFER_TOO_SMALL) {
    bytes.resize(size);
    if (db->ExportPackageLists(db, List, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(bytes.data())) !=
        EFI_SUCCESS)
      bytes.clear();
  }
  if (bytes.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return *Why = "package list cannot be exported", false;
  uint32_t total;
  memcpy(&total, bytes.data() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), sizeof total);
  if (total > bytes.size()) return *Why = "package list length passes its data", false;
  HiiWalk walk = HiiPackageWalk(bytes.data(), bytes.size());
  const UINT8 *package = nullptr;
  UINTN length = 0;
  UINT8 type = 0;
  while (HiiNextPackage(&walk, &package, &length, &type) && type != EFI_HII_PACKAGE_END) {
    if (type != EFI_HII_PACKAGE_FORMS) continue;
    std::vector<FormSet> found;
    if (!ParseFormsPackage(package, length, &found, Why)) return false;
    Sets->insert(Sets->end(), found.begin(), found.end());
  }
  switch (walk.Fault) {
    case HiiWalkNoFault: return true;
    case HiiWalkTruncatedHeader: return *Why = "package header truncated at offset " + std::to_string(walk.Next), false;
    case HiiWalkShortItem:
      return *Why = "package length shorter than its header at offset " + std::to_string(walk.Next), false;
    default: return *Why = "package length passes the list at offset " + std::to_string(walk.Next), false;
  }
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
    if (!s.IsQuestion || !(s.QuestionFlags & EFI_IFR_FLAG_CALLBACK)) continue;
    EFI_IFR_TYPE_VALUE value = {};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    const UINT8 type = TypeOf(s, &value);
    Call(s, Action, type, &value, &request);
  }
}

UINT8 FormBrowser::TypeOf(const Statement &S, EFI_IFR_TYPE_VALUE *Value) {
  switch (S.Kind) {
    case StatementKind::Numeric:
    case StatementKind::OneOf: Value->u64 = ValueOf(S); return browser_detail::NumberType(S.Width);
    case StatementKind::CheckBox: Value->b = ValueOf(S) != 0; return EFI_IFR_TYPE_BOOLEAN;
    case StatementKind::String: return EFI_IFR_TYPE_STRING;
    case StatementKind::Ref:
      Value->ref.FormId = S.RefFormId;
      Value->ref.QuestionId = S.RefQuestionId;
      Value->ref.FormSetGuid = S.RefFormSet;
      Value->ref.DevicePath = S.RefDevicePath;
      return EFI_IFR_TYPE_REF;
    default: return EFI_IFR_TYPE_ACTION;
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

const Statement *FormBrowser::Find(const std::string &Prompt) {
  const Form *form = CurrentForm();
  if (form == nullptr) return nullptr;
  for (const Statement &s : form->Statements)
    if (!s.Suppressed && s.Kind != StatementKind::Label && Trim(String(Here_.List, s.Prompt)) == Trim(Prompt))
      return &s;
  return nullptr;
}

bool FormBrowser::Press(const std::string &Prompt) {
  const Statement *found = Find(Prompt);
  if (found == nullptr) return Fail("no statement \"" + Trim(Prompt) + "\" on this form");
  const Statement s = *found;
  if (s.Kind == StatementKind::Action) {
    EFI_IFR_TYPE_VALUE value = {};
    const UINT8 type = TypeOf(s, &value);
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    if (s.QuestionFlags & EFI_IFR_FLAG_CALLBACK) {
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
  if (s.QuestionFlags & EFI_IFR_FLAG_CALLBACK) {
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
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY: return Submit();
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      if (!Submit()) return false;
      return Back();
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT: Discard(); return Back();
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD: return Discard();
    case EFI_BROWSER_ACTION_REQUEST_EXIT: Close(); return true;
    default: return true;
  }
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

}  // namespace quna
