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
//   f.ProbeSize = 0x20000;                 // the size probe reports this size
//   f.RetrieveStatus = EFI_DEVICE_ERROR;   // the sized retrieval then fails
//   f.Rewrite = [](const std::u16string &) { return u"OFFSET=0&WIDTH=1&VALUE=07"; };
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
  StatementKind Kind;
  std::string Prompt;
  std::string Value;  // empty for statements without one
  std::string Help;
  bool ReadOnly = false;
  bool Selectable = false;           // a question the user can change or press
  std::vector<std::string> Options;  // a one-of's choices
  std::string Range;                 // a number's range, "0 to 4094"
};

// A form set that can be opened from the menu.
struct MenuEntry {
  EFI_HII_HANDLE List = nullptr;
  EFI_GUID FormSetGuid = {};
  std::string Title;
  // Of the platform-setup class: shown in the setup menu. The others are
  // reached through references (a driver's own configuration forms).
  bool SetupClass = false;
};

// One BrowserCallback as a driver made it.
struct BrowserCallbackCall {
  bool Retrieve = false;
  std::string Variable;   // the varstore name asked for (UTF-8), empty for null
  UINTN SizeGiven = 0;    // *ResultsDataSize on entry (0 for a null pointer)
  std::u16string Stored;  // the results a store handed in
  EFI_STATUS Status = EFI_SUCCESS;
};

// How BrowserCallback misbehaves. The faults apply where the browser would
// answer (a form open, the arguments and the varstore found); the defaults
// change nothing.
struct BrowserCallbackFaults {
  // The size probe (a retrieval into a buffer too small for the results):
  // returns ProbeStatus instead of EFI_BUFFER_TOO_SMALL, leaving the size
  // alone; with EFI_BUFFER_TOO_SMALL it reports ProbeSize bytes as needed
  // when set (a smaller size makes the sized retrieval too small again).
  EFI_STATUS ProbeStatus = EFI_BUFFER_TOO_SMALL;
  std::optional<UINTN> ProbeSize;
  // A retrieval into a large enough buffer, and a store, return these
  // without doing anything when they are not EFI_SUCCESS.
  EFI_STATUS RetrieveStatus = EFI_SUCCESS;
  EFI_STATUS StoreStatus = EFI_SUCCESS;
  // The results handed out: Rewrite(the results built from the varstore).
  std::function<std::u16string(const std::u16string &Built)> Rewrite;
  // The results fill the size reported with no terminator.
  bool Unterminated = false;
  // The size reported counts this many bytes past the text (and its
  // terminator), filled with 'x'.
  UINTN ExtraReported = 0;
};

class FormBrowser {
 public:
  // Installs the browser's EFI_FORM_BROWSER2_PROTOCOL in Core.
  explicit FormBrowser(DxeCore &Core);
  ~FormBrowser();
  FormBrowser(const FormBrowser &) = delete;
  FormBrowser &operator=(const FormBrowser &) = delete;

  // Every form set of every package list, in registration order. Package
  // lists whose forms do not parse are left out and named in Problems().
  std::vector<MenuEntry> Menu();
  const std::vector<std::string> &Problems() const { return Problems_; }

  // Opens a form set (its first form) by menu title (a platform-setup form
  // set first) or entry. False with a message in Error() when it cannot.
  bool Open(const std::string &Title);
  bool Open(const MenuEntry &Entry);
  bool IsOpen() const { return Open_; }
  // On the form set's first form: Back from here closes the form set.
  bool AtFirstForm() const { return Trail_.empty(); }
  // How many forms lie behind the current one (0 on the first form).
  size_t FormDepth() const { return Trail_.size(); }

  // The current form.
  std::string FormTitle();
  std::vector<ScreenLine> Screen();

  // Acting on the statement whose prompt is Prompt (blanks trimmed). Each
  // returns false with a message in Error() when the statement does not
  // exist, cannot take the action, or a driver refused.
  bool SetNumber(const std::string &Prompt, const std::string &Value);
  bool SetCheck(const std::string &Prompt, bool On);
  bool Choose(const std::string &Prompt, const std::string &Option);
  bool SetText(const std::string &Prompt, const std::string &Text);
  bool Press(const std::string &Prompt);  // an action or a reference
  // A number one step up (Direction 1) or down (-1), staying in its range;
  // a one-of's next or previous option. At the end of the range or the list
  // nothing changes.
  bool Adjust(const std::string &Prompt, int Direction);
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
  const std::string &Error() const { return Error_; }
  // A driver called ResetSystem from one of its callbacks: the platform is
  // resetting, and the form set was closed.
  bool ResetRequested() const { return Reset_; }
  // The prompt of the statement whose callback reset the platform.
  const std::string &ResetBy() const { return ResetBy_; }

  // ---- Hooks for tests (see the top of this file) ----
  // Every BrowserCallback since the browser was made or the record cleared.
  const std::vector<BrowserCallbackCall> &CallbackCalls() const { return Calls_; }
  void ClearCallbackCalls() { Calls_.clear(); }
  void SetCallbackFaults(const BrowserCallbackFaults &Faults) { Faults_ = Faults; }
  void ClearCallbackFaults() { Faults_ = BrowserCallbackFaults(); }
  // The uncommitted bytes of a varstore of the open form set (or the held
  // one), which questions change and BrowserCallback reads and writes; null
  // when no such varstore is open.
  std::vector<uint8_t> *VarStoreBytes(const EFI_GUID &Guid, const std::string &Name);
  // Closes any form set and answers BrowserCallback for one buffer varstore
  // of Size zero bytes, as while a form that uses it is shown, without a
  // form set or a driver behind it. Close() ends it.
  void HoldVarStore(const EFI_GUID &Guid, const std::string &Name, uint16_t Size);

  // Called by the protocol thunk.
  EFI_STATUS BrowserCallback(UINTN *ResultsDataSize, EFI_STRING ResultsData, BOOLEAN RetrieveData,
                             const EFI_GUID *VariableGuid, const CHAR16 *VariableName);

 private:
  struct Storage {
    VarStore Store;
    std::vector<uint8_t> Current, Saved;
  };
  // A varstore is its form set's: the form set's GUID and the varstore's id in it.
  struct StorageKey {
    EFI_GUID FormSet;
    uint16_t VarStoreId;
    bool operator<(const StorageKey &Other) const {
      const int order = memcmp(&FormSet, &Other.FormSet, sizeof FormSet);
      return order != 0 ? order < 0 : VarStoreId < Other.VarStoreId;
    }
  };
  struct Place {
    EFI_HII_HANDLE List;
    EFI_GUID FormSet;
    uint16_t FormId;
  };

  bool Fail(const std::string &Message);
  EFI_STATUS Answer(UINTN *ResultsDataSize, EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                    const CHAR16 *VariableName);
  bool Load(EFI_HII_HANDLE List, std::vector<FormSet> *Sets, std::string *Why);
  std::string Language(EFI_HII_HANDLE List);
  std::string String(EFI_HII_HANDLE List, uint16_t Id);
  const FormSet *CurrentSet();
  const Form *CurrentForm();
  const Statement *Find(const std::string &Prompt);
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access();
  std::string Header(const VarStore &Store);
  StorageKey KeyOf(uint16_t VarStoreId) const { return {Here_.FormSet, VarStoreId}; }
  Storage *StorageOf(uint16_t VarStoreId);
  bool ExtractAll();
  bool Submit();
  UINT8 TypeOf(const Statement &S, EFI_IFR_TYPE_VALUE *Value);
  uint64_t ValueOf(const Statement &S);
  static bool Takes(const Statement &S, uint64_t Value);
  bool Change(const Statement &S, uint64_t Value, const std::vector<uint8_t> *Text = nullptr);
  EFI_STATUS Call(const Statement &S, EFI_BROWSER_ACTION Action, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                  EFI_BROWSER_ACTION_REQUEST *Request);
  bool Honour(EFI_BROWSER_ACTION_REQUEST Request);
  void FormCallbacks(EFI_BROWSER_ACTION Action);
  bool EnterForm(const Place &Where);
  void Refresh();

  DxeCore &Core_;
  void *Self_ = nullptr;  // the installed protocol instance, which points back here
  int Listener_ = -1;
  std::vector<std::string> Problems_;
  std::string Error_;

  bool Open_ = false;
  bool Reset_ = false;
  std::string ResetBy_;
  bool FormActive_ = false;  // between FORM_OPEN and FORM_CLOSE: BrowserCallback answers
  bool Stale_ = false;       // the open list changed: parse it again before use
  Place Here_ = {};
  std::vector<Place> Trail_;  // forms to go back to
  std::vector<FormSet> Sets_;
  std::map<StorageKey, Storage> Storage_;
  std::vector<BrowserCallbackCall> Calls_;
  BrowserCallbackFaults Faults_;
};

}  // namespace quna
