// The form browser of the simulated platform. It reads the form sets that
// drivers registered in the HII database and behaves towards their drivers as
// a UEFI form browser does: it fills each varstore through the driver's
// config access when a form set opens, calls Callback for callback questions
// (FORM_OPEN, FORM_CLOSE, CHANGING, CHANGED), answers BrowserCallback, honours
// the action requests, checks numeric ranges before a value reaches a driver,
// and submits changes through RouteConfig. It never trusts a driver's IFR:
// a malformed package is reported, not shown.
//
// A front end (the setup menu of quna-sim, tests) drives it through the
// methods below and shows Screen().
//
// Tests of driver code use this browser, never one of their own. Its hooks
// record every BrowserCallback and make it misbehave as a faulty browser
// would; each fault lasts until ClearCallbackFaults():
//
//   quna::DxeCore core;
//   quna::FormBrowser browser(core);       // installs EFI_FORM_BROWSER2_PROTOCOL
//   ... the driver registers its forms ...
//   browser.Open("VLAN Configuration");    // extracts the varstores, FORM_OPEN
//   auto *values = browser.VarStoreBytes(VlanFormSetGuid, "VlanNvData");
//   values->at(0) = 100;                   // values no question of the form could give
//   ... call the driver's Callback: its BrowserCallback reads and writes *values ...
//   browser.CallbackCalls();               // each call: retrieve or store, text, status
//
//   // Code that exchanges a varstore without a form set of its own:
//   browser.HoldVarStore(Guid, "VlanNvData", 6);  // 6 zero bytes, as if a form showed them
//
//   quna::BrowserCallbackFaults f;
//   f.probe_size = 0x20000;                // the size probe reports this size
//   f.retrieve_status = EFI_DEVICE_ERROR;  // the sized retrieval then fails
//   f.rewrite = [](const std::u16string &) { return u"OFFSET=0&WIDTH=1&VALUE=07"; };
//   browser.SetCallbackFaults(f);
//
// A form set closed (Close(), Back() from its first form) answers every call
// with EFI_UNSUPPORTED, as no form is shown.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/browser/ifr_model.h"
#include "host/dxe/dxe_core.h"

namespace quna {

// One line of the current form as a setup screen lists it.
struct ScreenLine {
  StatementKind kind;
  std::string prompt;
  std::string value;  // empty for statements without one
  std::string help;
  bool read_only = false;
  bool selectable = false;           // a question the user can change or press
  std::vector<std::string> options;  // a one-of's choices
  std::string range;                 // a number's range, "0 to 4094"
};

// A form set that can be opened from the menu.
struct MenuEntry {
  EFI_HII_HANDLE list = nullptr;
  EFI_GUID form_set_guid = {};
  std::string title;
  // Of the platform-setup class: shown in the setup menu. The others are
  // reached through references (a driver's own configuration forms).
  bool setup_class = false;
};

// One BrowserCallback as a driver made it.
struct BrowserCallbackCall {
  bool retrieve = false;
  std::string variable;   // the varstore name asked for (UTF-8), empty for null
  UINTN size_given = 0;   // *ResultsDataSize on entry (0 for a null pointer)
  std::u16string stored;  // the results a store handed in
  EFI_STATUS status = EFI_SUCCESS;
};

// How BrowserCallback misbehaves. The faults apply where the browser would
// answer (a form open, the arguments and the varstore found); the defaults
// change nothing.
struct BrowserCallbackFaults {
  // The size probe (a retrieval into a buffer too small for the results):
  // returns probe_status instead of EFI_BUFFER_TOO_SMALL, leaving the size
  // alone; with EFI_BUFFER_TOO_SMALL it reports probe_size bytes as needed
  // when set (a smaller size makes the sized retrieval too small again).
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  std::optional<UINTN> probe_size;
  // A retrieval into a large enough buffer, and a store, return these
  // without doing anything when they are not EFI_SUCCESS.
  EFI_STATUS retrieve_status = EFI_SUCCESS;
  EFI_STATUS store_status = EFI_SUCCESS;
  // The results handed out: rewrite(the results built from the varstore).
  std::function<std::u16string(const std::u16string &built)> rewrite;
  // The results fill the size reported with no terminator.
  bool unterminated = false;
  // The size reported counts this many bytes past the text (and its
  // terminator), filled with 'x'.
  UINTN extra_reported = 0;
};

class FormBrowser {
 public:
  // Installs the browser's EFI_FORM_BROWSER2_PROTOCOL in core.
  explicit FormBrowser(DxeCore &core);
  ~FormBrowser();
  FormBrowser(const FormBrowser &) = delete;
  FormBrowser &operator=(const FormBrowser &) = delete;

  // Every form set of every package list, in registration order. Package
  // lists whose forms do not parse are left out and named in Problems().
  std::vector<MenuEntry> Menu();
  const std::vector<std::string> &Problems() const { return problems_; }

  // Opens a form set (its first form) by menu title (a platform-setup form
  // set first) or entry. False with a message in Error() when it cannot.
  bool Open(const std::string &title);
  bool Open(const MenuEntry &entry);
  bool IsOpen() const { return open_; }
  // On the form set's first form: Back from here closes the form set.
  bool AtFirstForm() const { return trail_.empty(); }
  // How many forms lie behind the current one (0 on the first form).
  size_t FormDepth() const { return trail_.size(); }

  // The current form.
  std::string FormTitle();
  std::vector<ScreenLine> Screen();

  // Acting on the statement whose prompt is `prompt` (blanks trimmed). Each
  // returns false with a message in Error() when the statement does not
  // exist, cannot take the action, or a driver refused.
  bool SetNumber(const std::string &prompt, const std::string &value);
  bool SetCheck(const std::string &prompt, bool on);
  bool Choose(const std::string &prompt, const std::string &option);
  bool SetText(const std::string &prompt, const std::string &typed);
  bool Press(const std::string &prompt);  // an action or a reference
  // A number one step up (direction 1) or down (-1), staying in its range;
  // a one-of's next or previous option. At the end of the range or the list
  // nothing changes.
  bool Adjust(const std::string &prompt, int direction);
  // The current form's questions that declare a standard default (a default
  // opcode, a default option, a check box's default flag) take it, each as
  // if the user had set it; read-only and hidden questions keep theirs.
  bool HasDefaults();
  bool LoadDefaults();

  // Leaving: Back closes the form (and the form set at its first form),
  // Save submits every change and stays, Discard drops them.
  bool Back();
  bool Save();
  bool Discard();
  void Close();  // closes the form set without saving

  bool HasUnsavedChanges() const;
  const std::string &Error() const { return error_; }
  // A driver called ResetSystem from one of its callbacks: the platform is
  // resetting, and the form set was closed.
  bool ResetRequested() const { return reset_; }
  // The prompt of the statement whose callback reset the platform.
  const std::string &ResetBy() const { return reset_by_; }

  // ---- Hooks for tests (see the top of this file) ----
  // Every BrowserCallback since the browser was made or the record cleared.
  const std::vector<BrowserCallbackCall> &CallbackCalls() const { return calls_; }
  void ClearCallbackCalls() { calls_.clear(); }
  void SetCallbackFaults(const BrowserCallbackFaults &faults) { faults_ = faults; }
  void ClearCallbackFaults() { faults_ = BrowserCallbackFaults(); }
  // The uncommitted bytes of a varstore of the open form set (or the held
  // one), which questions change and BrowserCallback reads and writes; null
  // when no such varstore is open.
  std::vector<uint8_t> *VarStoreBytes(const EFI_GUID &guid, const std::string &name);
  // Closes any form set and answers BrowserCallback for one buffer varstore
  // of `size` zero bytes, as while a form that uses it is shown, without a
  // form set or a driver behind it. Close() ends it.
  void HoldVarStore(const EFI_GUID &guid, const std::string &name, uint16_t size);

  // Called by the protocol thunk.
  EFI_STATUS BrowserCallback(UINTN *results_data_size, EFI_STRING results_data, BOOLEAN retrieve_data,
                             const EFI_GUID *variable_guid, const CHAR16 *variable_name);

 private:
  struct Storage {
    VarStore store;
    std::vector<uint8_t> current, saved;
  };
  // A varstore is its form set's: the form set's GUID and the varstore's id in it.
  struct StorageKey {
    EFI_GUID form_set;
    uint16_t var_store_id;
    bool operator<(const StorageKey &other) const {
      const int order = memcmp(&form_set, &other.form_set, sizeof form_set);
      return order != 0 ? order < 0 : var_store_id < other.var_store_id;
    }
  };
  struct Place {
    EFI_HII_HANDLE list;
    EFI_GUID form_set;
    uint16_t form_id;
  };

  bool Fail(const std::string &message);
  EFI_STATUS Answer(UINTN *results_data_size, EFI_STRING results_data, BOOLEAN retrieve_data,
                    const EFI_GUID *variable_guid, const CHAR16 *variable_name);
  bool Load(EFI_HII_HANDLE list, std::vector<FormSet> *sets, std::string *why);
  std::string Language(EFI_HII_HANDLE list);
  std::string String(EFI_HII_HANDLE list, uint16_t id);
  const FormSet *CurrentSet();
  const Form *CurrentForm();
  const Statement *Find(const std::string &prompt);
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access();
  std::string Header(const VarStore &store);
  StorageKey KeyOf(uint16_t var_store_id) const { return {here_.form_set, var_store_id}; }
  Storage *StorageOf(uint16_t var_store_id);
  bool ExtractAll();
  bool Submit();
  UINT8 TypeOf(const Statement &s, EFI_IFR_TYPE_VALUE *value);
  uint64_t ValueOf(const Statement &s);
  static bool Takes(const Statement &s, uint64_t value);
  bool Change(const Statement &target, uint64_t number, const std::vector<uint8_t> *bytes = nullptr);
  EFI_STATUS Call(const Statement &s, EFI_BROWSER_ACTION action, UINT8 type, EFI_IFR_TYPE_VALUE *value,
                  EFI_BROWSER_ACTION_REQUEST *request);
  bool Honour(EFI_BROWSER_ACTION_REQUEST request);
  void FormCallbacks(EFI_BROWSER_ACTION action);
  bool EnterForm(const Place &where);
  void Refresh();

  DxeCore &core_;
  void *self_ = nullptr;  // the installed protocol instance, which points back here
  int listener_ = -1;
  std::vector<std::string> problems_;
  std::string error_;

  bool open_ = false;
  bool reset_ = false;
  std::string reset_by_;
  bool form_active_ = false;  // between FORM_OPEN and FORM_CLOSE: BrowserCallback answers
  bool stale_ = false;        // the open list changed: parse it again before use
  Place here_ = {};
  std::vector<Place> trail_;  // forms to go back to
  std::vector<FormSet> sets_;
  std::map<StorageKey, Storage> storage_;
  std::vector<BrowserCallbackCall> calls_;
  BrowserCallbackFaults faults_;
};

}  // namespace quna
