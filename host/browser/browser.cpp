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

// The protocol member comes first, so the pointer a driver passes as This is also the address of
// the whole struct. BrowserCallbackThunk relies on that to reach owner, so keep protocol at the
// front.
struct BrowserProtocol {
  EFI_FORM_BROWSER2_PROTOCOL protocol;
  FormBrowser *owner;
};

EFI_STATUS EFIAPI SendFormThunk(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *, UINTN, EFI_GUID *, EFI_FORM_ID,
                                const EFI_SCREEN_DESCRIPTOR *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;  // the menu front end drives the browser instead
}

EFI_STATUS EFIAPI BrowserCallbackThunk(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                       EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                       const CHAR16 *VariableName) {
  const BrowserProtocol *p = reinterpret_cast<const BrowserProtocol *>(This);
  return p->owner->BrowserCallback(ResultsDataSize, ResultsData, RetrieveData, VariableGuid, VariableName);
}

}  // namespace

// The protocol instance lives on the heap and is kept as an untyped pointer in self_, because its
// type is private to this source file; the destructor casts it back to delete it.
FormBrowser::FormBrowser(DxeCore &core) : core_(core) {
  auto *p = new BrowserProtocol{{SendFormThunk, BrowserCallbackThunk}, this};
  core_.SetFormBrowser(&p->protocol);
  // The listener only sets a flag. A driver often updates its form from inside a callback, and
  // parsing is put off until CurrentSet next needs the model, so the parsed forms are not replaced
  // in the middle of the driver's update.
  listener_ = core_.AddHiiListener([this](EFI_HII_HANDLE list, HiiListChange) {
    if (open_ && list == here_.list) stale_ = true;
  });
  self_ = p;
}

// The listener captures this and the core holds a pointer into the protocol instance, so both are
// withdrawn before the instance is deleted.
FormBrowser::~FormBrowser() {
  core_.RemoveHiiListener(listener_);
  core_.SetFormBrowser(nullptr);
  delete static_cast<BrowserProtocol *>(self_);
}

// The constant false lets a caller record the message and leave in one statement, as in return
// Fail(why).
bool FormBrowser::Fail(const std::string &message) {
  error_ = message;
  return false;
}

// Collects the form sets of every forms package in one list. On failure *sets may already hold
// those of earlier packages, so callers load into a local vector and copy it to sets_ only after
// success.
bool FormBrowser::Load(EFI_HII_HANDLE list, std::vector<FormSet> *sets, std::string *why) {
  sets->clear();
  // Through the database protocol, as any browser reads a driver's forms.
  EFI_HII_DATABASE_PROTOCOL *db = core_.HiiDatabase();
  UINTN size = 0;
  std::vector<uint8_t> bytes;
  // The first call has no buffer and only learns the size; the second fills a buffer of that size.
  // If either fails, bytes ends up empty and the header length check below reports it.
  if (db->ExportPackageLists(db, list, &size, nullptr) == EFI_BUFFER_TOO_SMALL) {
    bytes.resize(size);
    if (db->ExportPackageLists(db, list, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(bytes.data())) !=
        EFI_SUCCESS)
      bytes.clear();
  }
  if (bytes.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return *why = "package list cannot be exported", false;
  uint32_t total;
  memcpy(&total, bytes.data() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), sizeof total);
  if (total > bytes.size()) return *why = "package list length passes its data", false;
  HiiWalk walk = HiiPackageWalk(bytes.data(), bytes.size());
  const UINT8 *package = nullptr;
  UINTN length = 0;
  UINT8 type = 0;
  // The loop ends at an end package, at a package the walk cannot step over, or when nothing is
  // left. The walk's fault, read after the loop, tells a complete list from a damaged one.
  while (HiiNextPackage(&walk, &package, &length, &type) && type != EFI_HII_PACKAGE_END) {
    if (type != EFI_HII_PACKAGE_FORMS) continue;
    std::vector<FormSet> found;
    if (!ParseFormsPackage(package, length, &found, why)) return false;
    sets->insert(sets->end(), found.begin(), found.end());
  }
  switch (walk.Fault) {
    case HiiWalkNoFault: return true;
    case HiiWalkTruncatedHeader: return *why = "package header truncated at offset " + std::to_string(walk.Next), false;
    case HiiWalkShortItem:
      return *why = "package length shorter than its header at offset " + std::to_string(walk.Next), false;
    default: return *why = "package length passes the list at offset " + std::to_string(walk.Next), false;
  }
}

std::vector<MenuEntry> FormBrowser::Menu() {
  std::vector<MenuEntry> menu;
  problems_.clear();
  for (EFI_HII_HANDLE list : core_.PackageLists()) {
    std::vector<FormSet> sets;
    std::string why;
    if (!Load(list, &sets, &why)) {
      problems_.push_back("package list of " + core_.HandleName(core_.PackageListDriver(list)) + ": " + why);
      continue;
    }
    for (const FormSet &fs : sets) {
      bool setup = false;
      // A form set may carry several class GUIDs; one platform-setup GUID among them is enough.
      for (const EFI_GUID &c : fs.class_guids) setup = setup || GuidEqual(c, EfiHiiPlatformSetupFormsetGuid);
      menu.push_back({list, fs.guid, String(list, fs.title), setup});
    }
  }
  return menu;
}

bool FormBrowser::Open(const std::string &title) {
  const std::vector<MenuEntry> menu = Menu();
  // Two passes over one menu: the first accepts platform-setup form sets only, the second accepts
  // any. If a driver's own form set and a setup form set share a title, the setup one opens even
  // when it is listed later.
  for (bool setup_only : {true, false})
    for (const MenuEntry &e : menu)
      if ((e.setup_class || !setup_only) && Trim(e.title) == Trim(title)) return Open(e);
  return Fail("no form set titled \"" + Trim(title) + "\"");
}

bool FormBrowser::Open(const MenuEntry &entry) {
  // Closing first drops the previous form set's trail and uncommitted values, even if the new one
  // then fails to open.
  if (open_) Close();
  std::vector<FormSet> sets;
  std::string why;
  if (!Load(entry.list, &sets, &why)) return Fail(why);
  const FormSet *fs = nullptr;
  for (const FormSet &s : sets)
    if (GuidEqual(s.guid, entry.form_set_guid)) fs = &s;
  if (fs == nullptr || fs->forms.empty()) return Fail("form set " + GuidText(entry.form_set_guid) + " has no form");
  // This must stay a copy: fs points into the local vector and is still read for the first form's
  // id below.
  sets_ = sets;
  open_ = true;
  trail_.clear();
  return EnterForm({entry.list, entry.form_set_guid, fs->forms[0].form_id});
}

// The result points into sets_, so it holds only until the next parse or Close. Code that calls a
// driver in between must copy what it needs first.
const FormSet *FormBrowser::CurrentSet() {
  if (stale_) Refresh();
  for (const FormSet &s : sets_)
    if (GuidEqual(s.guid, here_.form_set)) return &s;
  return nullptr;
}

const Form *FormBrowser::CurrentForm() {
  const FormSet *fs = CurrentSet();
  if (fs == nullptr) return nullptr;
  for (const Form &f : fs->forms)
    if (f.form_id == here_.form_id) return &f;
  return nullptr;
}

// The open package list changed (a driver updated its form): parse it again
// and stay on the same form when it still exists.
void FormBrowser::Refresh() {
  // Cleared before loading, so a list that does not parse is reported once per change and not
  // again at every lookup.
  stale_ = false;
  std::vector<FormSet> sets;
  std::string why;
  if (!Load(here_.list, &sets, &why)) {
    problems_.push_back("updated package list: " + why);
    return;  // keep showing what was last read
  }
  sets_ = sets;
}

const EFI_HII_CONFIG_ACCESS_PROTOCOL *FormBrowser::Access() {
  EFI_HANDLE driver = core_.PackageListDriver(here_.list);
  if (driver == nullptr) return nullptr;
  return static_cast<const EFI_HII_CONFIG_ACCESS_PROTOCOL *>(
      core_.FindProtocol(driver, EfiHiiConfigAccessProtocolGuid));
}

// Callers must have put the target list's form sets in sets_ already. here_ is set first because
// CurrentForm searches by it and storage keys are built from its form set.
bool FormBrowser::EnterForm(const Place &where) {
  here_ = where;
  if (!ExtractAll()) {
    Close();
    return false;
  }
  if (CurrentForm() == nullptr) return Fail("form " + std::to_string(where.form_id) + " does not exist");
  form_active_ = false;  // BrowserCallback is not for FORM_OPEN
  FormCallbacks(EFI_BROWSER_ACTION_FORM_OPEN);
  form_active_ = true;
  return true;
}

// Hidden questions are called too, as only the callback flag is tested; that is how a suppressed
// action can tell its driver that a form opened or closed. Statuses and action requests from these
// calls are ignored.
void FormBrowser::FormCallbacks(EFI_BROWSER_ACTION action) {
  const Form *form = CurrentForm();
  if (form == nullptr) return;
  // Copy: a callback may update the form and so the parsed model.
  const std::vector<Statement> statements = form->statements;
  for (const Statement &s : statements) {
    if (!s.is_question || !(s.question_flags & EFI_IFR_FLAG_CALLBACK)) continue;
    EFI_IFR_TYPE_VALUE value = {};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    const UINT8 type = TypeOf(s, &value);
    Call(s, action, type, &value, &request);
  }
}

// Fills only the union member that fits the statement. Strings and actions leave *value untouched,
// so callers pass it zeroed.
UINT8 FormBrowser::TypeOf(const Statement &s, EFI_IFR_TYPE_VALUE *value) {
  switch (s.kind) {
    case StatementKind::Numeric:
    case StatementKind::OneOf: value->u64 = ValueOf(s); return browser_detail::NumberType(s.width);
    case StatementKind::CheckBox: value->b = ValueOf(s) != 0; return EFI_IFR_TYPE_BOOLEAN;
    case StatementKind::String: return EFI_IFR_TYPE_STRING;
    case StatementKind::Ref:
      value->ref.FormId = s.ref_form_id;
      value->ref.QuestionId = s.ref_question_id;
      value->ref.FormSetGuid = s.ref_form_set;
      value->ref.DevicePath = s.ref_device_path;
      return EFI_IFR_TYPE_REF;
    default: return EFI_IFR_TYPE_ACTION;
  }
}

// EFI_UNSUPPORTED also stands for "nobody to ask", and Press takes it as consent. Pass a copy of
// the statement: the callback may cause a new parse, and the prompt is still read after a reset.
EFI_STATUS FormBrowser::Call(const Statement &s, EFI_BROWSER_ACTION action, UINT8 type, EFI_IFR_TYPE_VALUE *value,
                             EFI_BROWSER_ACTION_REQUEST *request) {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = Access();
  if (reset_ || access == nullptr || access->Callback == nullptr) return EFI_UNSUPPORTED;
  // A callback may reset the platform, which never returns: the escape ends
  // here, right at the driver call, so that no frame of the browser is skipped.
  EFI_STATUS status = EFI_SUCCESS;
  if (core_.RunScenario([&] { status = access->Callback(access, action, s.question_id, type, value, request); })) {
    reset_ = true;
    reset_by_ = String(here_.list, s.prompt);
    *request = EFI_BROWSER_ACTION_REQUEST_NONE;
    Close();
    return EFI_ABORTED;
  }
  return status;
}

// The first visible match in form order wins when prompts repeat.
const Statement *FormBrowser::Find(const std::string &prompt) {
  const Form *form = CurrentForm();
  if (form == nullptr) return nullptr;
  for (const Statement &s : form->statements)
    if (!s.suppressed && s.kind != StatementKind::Label && Trim(String(here_.list, s.prompt)) == Trim(prompt))
      return &s;
  return nullptr;
}

bool FormBrowser::Press(const std::string &prompt) {
  const Statement *found = Find(prompt);
  if (found == nullptr) return Fail("no statement \"" + Trim(prompt) + "\" on this form");
  const Statement s = *found;
  if (s.kind == StatementKind::Action) {
    EFI_IFR_TYPE_VALUE value = {};
    const UINT8 type = TypeOf(s, &value);
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    if (s.question_flags & EFI_IFR_FLAG_CALLBACK) {
      // CHANGING asks the driver and may be refused; CHANGED only informs it, so its status is not
      // checked. If the request from CHANGING closed the form set, CHANGED is not sent.
      const EFI_STATUS st = Call(s, EFI_BROWSER_ACTION_CHANGING, type, &value, &request);
      if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) return Fail("the driver refused the action: " + StatusName(st));
      if (!Honour(request)) return false;
      if (!open_) return true;
      request = EFI_BROWSER_ACTION_REQUEST_NONE;
      Call(s, EFI_BROWSER_ACTION_CHANGED, type, &value, &request);
    }
    return Honour(request);
  }
  if (s.kind != StatementKind::Ref) return Fail("\"" + Trim(prompt) + "\" cannot be pressed");
  if (s.question_flags & EFI_IFR_FLAG_CALLBACK) {
    EFI_IFR_TYPE_VALUE value = {};
    const UINT8 type = TypeOf(s, &value);
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    const EFI_STATUS st = Call(s, EFI_BROWSER_ACTION_CHANGING, type, &value, &request);
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) return Fail("the driver refused: " + StatusName(st));
    if (!Honour(request) || !open_) return false;
  }
  Place target = here_;
  // A ref_form of 3 or more names a form set, looked up by GUID in every package list; 1 or 2
  // names a form of the current form set; 0 has no target.
  if (s.ref_form >= 3) {
    const EFI_GUID zero = {};
    if (GuidEqual(s.ref_form_set, zero)) return Fail("\"" + Trim(prompt) + "\" leads nowhere");
    bool found = false;
    for (const MenuEntry &e : Menu())
      if (GuidEqual(e.form_set_guid, s.ref_form_set)) {
        target = {e.list, e.form_set_guid, s.ref_form_id};
        found = true;
        break;
      }
    if (!found) return Fail("form set " + GuidText(s.ref_form_set) + " is not registered");
  } else if (s.ref_form >= 1) {
    target.form_id = s.ref_form_id;
  } else {
    return Fail("\"" + Trim(prompt) + "\" has no target");
  }
  // Sent while here_ still names the form being left. The target was resolved above, so a
  // reference that leads nowhere returns before the driver hears of a close.
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  form_active_ = false;
  trail_.push_back(here_);
  if (target.list != here_.list || !GuidEqual(target.form_set, here_.form_set)) {
    std::vector<FormSet> sets;
    std::string why;
    if (!Load(target.list, &sets, &why)) return Fail(why);
    sets_ = sets;
    // Form id 0 means the form set's first form. here_ moves early because CurrentSet searches by
    // it.
    if (target.form_id == 0) {
      here_ = target;
      const FormSet *fs = CurrentSet();
      if (fs == nullptr || fs->forms.empty()) return Fail("target form set has no form");
      target.form_id = fs->forms[0].form_id;
    }
  }
  return EnterForm(target);
}

// Requests without a case, NONE among them, succeed with no effect. A failed submit returns before
// Back, so the form is not left.
bool FormBrowser::Honour(EFI_BROWSER_ACTION_REQUEST request) {
  switch (request) {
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
  if (!open_) return Fail("no form is open");
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  form_active_ = false;
  // This also covers a reset during FORM_CLOSE: Call has then closed the form set and emptied the
  // trail, and closing again does no harm.
  if (trail_.empty()) {
    Close();
    return true;
  }
  const Place previous = trail_.back();
  trail_.pop_back();
  // Comparing lists is enough, since sets_ holds all form sets of a list. The earlier form is
  // entered afresh, with its varstores extracted and FORM_OPEN sent again.
  if (previous.list != here_.list) {
    std::vector<FormSet> sets;
    std::string why;
    if (!Load(previous.list, &sets, &why)) return Fail(why);
    sets_ = sets;
  }
  return EnterForm(previous);
}

// Calls no driver; Back sends FORM_CLOSE itself beforehand. The error text and the reset state are
// kept for the front end to read afterwards.
void FormBrowser::Close() {
  open_ = false;
  form_active_ = false;
  stale_ = false;
  trail_.clear();
  sets_.clear();
  storage_.clear();
}

}  // namespace quna
