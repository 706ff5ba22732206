// The form browser's view of a forms package: form sets, their varstores and
// forms, and each form's statements in order. Built by ParseFormsPackage from
// the IFR bytes a driver registered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/uefi/base.h"

namespace quna {

enum class StatementKind { Subtitle, Text, Numeric, CheckBox, OneOf, String, Action, Ref, Label };

struct OneOfOption {
  uint16_t Text = 0;
  uint8_t Flags = 0;
  uint8_t Type = 0;
  uint64_t Value = 0;
};

struct Statement {
  StatementKind Kind = StatementKind::Text;
  uint16_t Prompt = 0;
  uint16_t Help = 0;
  uint16_t TextTwo = 0;     // text
  uint8_t Flags = 0;        // subtitle flags, or the question's own flags byte
  bool Suppressed = false;  // inside a suppress-if whose condition is true
  // Questions.
  bool IsQuestion = false;
  uint16_t QuestionId = 0;
  uint16_t VarStoreId = 0;
  uint16_t VarOffset = 0;  // VarStoreInfo
  uint8_t QuestionFlags = 0;
  // The bytes the question takes in its varstore: a number's size, or a
  // string's maximum in UCS-2 characters twice (up to 510).
  uint16_t Width = 0;
  // Numeric and one-of: range; numeric display.
  uint64_t Minimum = 0, Maximum = 0, Step = 0;
  uint8_t Display = 0;  // EFI_IFR_DISPLAY_INT_DEC, _UINT_DEC or _UINT_HEX
  std::vector<OneOfOption> Options;
  // The value of its standard default opcode, when it has one (a one-of's
  // option and a check box may declare one through their flags instead).
  std::optional<uint64_t> Default;
  // String questions.
  uint8_t MinSize = 0, MaxSize = 0;
  // References: which of the four forms, and their targets.
  int RefForm = 0;  // 0 question only, 1 form, 2 + question, 3 + form set, 4 + device path
  uint16_t RefFormId = 0, RefQuestionId = 0, RefDevicePath = 0;
  EFI_GUID RefFormSet = {};
  // Labels.
  uint16_t LabelNumber = 0;
};

struct Form {
  uint16_t FormId = 0;
  uint16_t Title = 0;
  std::vector<Statement> Statements;
};

struct VarStore {
  uint16_t VarStoreId = 0;
  EFI_GUID Guid = {};
  uint16_t Size = 0;
  std::string Name;
};

struct FormSet {
  EFI_GUID Guid = {};
  uint16_t Title = 0;
  uint16_t Help = 0;
  std::vector<EFI_GUID> ClassGuids;
  std::vector<VarStore> VarStores;
  std::vector<uint16_t> DefaultStores;
  std::vector<Form> Forms;
};

// The value a question takes when its standard defaults are loaded: its
// default opcode's, else its default option's or its check box flag's;
// nullopt for a question that declares none.
std::optional<uint64_t> StandardDefault(const Statement &S);

// Parses one EFI_HII_PACKAGE_FORMS package (header included). A malformed
// package gives false and a message naming the offset and the fault.
bool ParseFormsPackage(const uint8_t *Package, size_t Size, std::vector<FormSet> *FormSets, std::string *Error);

}  // namespace quna
