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
  uint16_t text = 0;
  uint8_t flags = 0;
  uint8_t type = 0;
  uint64_t value = 0;
};

struct Statement {
  StatementKind kind = StatementKind::Text;
  uint16_t prompt = 0;
  uint16_t help = 0;
  uint16_t text_two = 0;    // text
  uint8_t flags = 0;        // subtitle flags, or the question's own flags byte
  bool suppressed = false;  // inside a suppress-if whose condition is true
  // Questions.
  bool is_question = false;
  uint16_t question_id = 0;
  uint16_t var_store_id = 0;
  uint16_t var_offset = 0;  // VarStoreInfo
  uint8_t question_flags = 0;
  // The bytes the question takes in its varstore: a number's size, or a
  // string's maximum in UCS-2 characters twice (up to 510).
  uint16_t width = 0;
  // Numeric and one-of: range; numeric display.
  uint64_t minimum = 0, maximum = 0, step = 0;
  uint8_t display = 0;  // EFI_IFR_DISPLAY_INT_DEC, _UINT_DEC or _UINT_HEX
  std::vector<OneOfOption> options;
  // The value of its standard default opcode, when it has one (a one-of's
  // option and a check box may declare one through their flags instead).
  std::optional<uint64_t> default_value;
  // String questions.
  uint8_t min_size = 0, max_size = 0;
  // References: which of the four forms, and their targets.
  int ref_form = 0;  // 0 question only, 1 form, 2 + question, 3 + form set, 4 + device path
  uint16_t ref_form_id = 0, ref_question_id = 0, ref_device_path = 0;
  EFI_GUID ref_form_set = {};
  // Labels.
  uint16_t label_number = 0;
};

struct Form {
  uint16_t form_id = 0;
  uint16_t title = 0;
  std::vector<Statement> statements;
};

struct VarStore {
  uint16_t var_store_id = 0;
  EFI_GUID guid = {};
  uint16_t size = 0;
  std::string name;
};

struct FormSet {
  EFI_GUID guid = {};
  uint16_t title = 0;
  uint16_t help = 0;
  std::vector<EFI_GUID> class_guids;
  std::vector<VarStore> var_stores;
  std::vector<uint16_t> default_stores;
  std::vector<Form> forms;
};

// The value a question takes when its standard defaults are loaded: its
// default opcode's, else its default option's or its check box flag's;
// nullopt for a question that declares none.
std::optional<uint64_t> StandardDefault(const Statement &s);

// Parses one EFI_HII_PACKAGE_FORMS package (header included). A malformed
// package gives false and a message naming the offset and the fault.
bool ParseFormsPackage(const uint8_t *package, size_t size, std::vector<FormSet> *form_sets, std::string *error);

}  // namespace quna
