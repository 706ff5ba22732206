/*
 * Turns the bytes of one forms package into form sets in a single forward pass. The entry function
 * clears the output and runs a Parser, which checks the package header, walks the opcodes and
 * appends each form set, form, statement or option to the last element of its parent. A stack of
 * open scopes runs alongside, because an END opcode does not say what it closes, and the current
 * form set, form and suppression all depend on that. The first fault stops the walk with a message
 * and leaves what was already read in the output. Default lookup is separate and works on a
 * finished statement.
 */
#include <cstdio>
#include <cstring>

#include "host/browser/ifr_model.h"
#include "support/hii_forms/hii_forms.h"
#include "support/hii_forms/hii_walk.h"
#include "support/uefi/ifr.h"

namespace quna {
namespace {

// The opcodes the browser reads, from the interface's definitions.
enum : uint8_t {
  kForm = EFI_IFR_FORM_OP,
  kSubtitle = EFI_IFR_SUBTITLE_OP,
  kText = EFI_IFR_TEXT_OP,
  kOneOf = EFI_IFR_ONE_OF_OP,
  kCheckBox = EFI_IFR_CHECKBOX_OP,
  kNumeric = EFI_IFR_NUMERIC_OP,
  kOneOfOption = EFI_IFR_ONE_OF_OPTION_OP,
  kSuppressIf = EFI_IFR_SUPPRESS_IF_OP,
  kAction = EFI_IFR_ACTION_OP,
  kFormSet = EFI_IFR_FORM_SET_OP,
  kRef = EFI_IFR_REF_OP,
  kString = EFI_IFR_STRING_OP,
  kVarStore = EFI_IFR_VARSTORE_OP,
  kEnd = EFI_IFR_END_OP,
  kTrue = EFI_IFR_TRUE_OP,
  kFalse = EFI_IFR_FALSE_OP,
  kDefault = EFI_IFR_DEFAULT_OP,
  kDefaultStore = EFI_IFR_DEFAULTSTORE_OP,
  kGuid = EFI_IFR_GUID_OP,
};

uint16_t U16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
// Reads little-endian from the highest byte down: 2A 01 with width 2 gives 0x01, then 0x012A. The
// caller must have checked that width bytes are there.
uint64_t UN(const uint8_t *p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// What each scope on the stack belongs to, so END knows what it closes.
enum class Scope { FormSet, Form, Question, SuppressIf, Other };

// Holds the state of one pass. Run does not reset it, so each package needs a new Parser, and the
// three pointers it is given must stay valid until Run returns.
class Parser {
 public:
  Parser(const uint8_t *p, size_t n, std::vector<FormSet> *out, std::string *error)
      : bytes_(p), size_(n), out_(out), error_(error) {}

  bool Run() {
    if (size_ < 4) return Fail(0, "package shorter than its header");
    // The length is 24 bits, little-endian, and the type byte follows it.
    const uint32_t length = bytes_[0] | bytes_[1] << 8 | bytes_[2] << 16;
    if (bytes_[3] != EFI_HII_PACKAGE_FORMS) return Fail(0, "not a forms package");
    // A length below the data size is accepted; the walk is bounded by the length, so bytes after
    // the package are ignored.
    if (length < 4 || length > size_) return Fail(0, "package length passes the data");
    // The bounded walk hands out only opcodes that fit in the package.
    HiiWalk walk = HiiOpcodeWalk(bytes_, length);
    const UINT8 *op = nullptr;
    UINTN len = 0;
    // Offsets count from the package header, so the first opcode is at 4. The scope bit shares the
    // second byte with the length and is passed on separately.
    while (HiiNextOpcode(&walk, &op, &len))
      if (!Opcode(op - bytes_, op[0], op, (uint8_t)len, (op[1] & EFI_IFR_SCOPE_BIT) != 0)) return false;
    // The loop ends in the same way at the end of the package and at a damaged opcode; only the
    // walk's fault tells them apart.
    switch (walk.Fault) {
      case HiiWalkNoFault: break;
      case HiiWalkTruncatedHeader: return Fail(walk.Next, "opcode header truncated");
      case HiiWalkShortItem: return Fail(walk.Next, "opcode length shorter than its header");
      default: return Fail(walk.Next, "opcode length passes the package");
    }
    // This also catches a suppress-if still waiting for its condition, as its scope was pushed
    // when it was read.
    if (!stack_.empty()) return Fail(length, "scopes left open at the end of the package");
    return true;
  }

 private:
  // Returns false so that callers can report and leave in one statement.
  bool Fail(size_t at, const char *what) {
    char text[160];
    snprintf(text, sizeof text, "forms package offset %zu: %s", at, what);
    *error_ = text;
    return false;
  }

  bool Need(size_t at, uint8_t len, uint8_t need, const char *name) {
    if (len >= need) return true;
    char text[96];
    snprintf(text, sizeof text, "%s opcode shorter than %u bytes", name, need);
    return Fail(at, text);
  }

  // Null between form sets, even when earlier ones are in the output. The pointer goes stale once
  // another form set is appended.
  FormSet *CurrentFormSet() { return out_->empty() || !in_form_set_ ? nullptr : &out_->back(); }
  // Taking the last form is valid because in_form_ is set only after a form has been appended, and
  // scopes close innermost first.
  Form *CurrentForm() { return in_form_ && CurrentFormSet() ? &CurrentFormSet()->forms.back() : nullptr; }

  bool Suppressed() const { return suppress_depth_ > 0; }

  void Push(Scope s) { stack_.push_back(s); }

  // The suppressed flag is fixed here, from the suppress-ifs open at this moment. A scoped
  // question pushes Question, which lets options and defaults inside attach to it; other
  // statements push Other.
  bool AddStatement(size_t at, Statement s, bool scope) {
    Form *form = CurrentForm();
    if (form == nullptr) return Fail(at, "statement outside a form");
    s.suppressed = Suppressed();
    form->statements.push_back(s);
    if (scope) Push(s.is_question ? Scope::Question : Scope::Other);
    return true;
  }

  // Reads up to byte 12, so callers first check for at least 13 bytes.
  static void ReadQuestion(const uint8_t *p, Statement *s) {
    s->prompt = U16(p + 2);
    s->help = U16(p + 4);
    s->is_question = true;
    s->question_id = U16(p + 6);
    s->var_store_id = U16(p + 8);
    s->var_offset = U16(p + 10);
    s->question_flags = p[12];
  }

  bool Opcode(size_t at, uint8_t op, const uint8_t *p, uint8_t len, bool scope) {
    // The first opcode inside a suppress-if is its condition.
    if (awaiting_condition_) {
      // Cleared before the checks, since the condition is exactly one opcode and the next one is
      // ordinary content.
      awaiting_condition_ = false;
      if (op != kTrue && op != kFalse) return Fail(at, "unsupported suppress-if condition");
      // The mark records that this suppress-if raised the depth, so that its END lowers it again;
      // a false condition leaves both alone.
      if (op == kTrue) ++suppress_depth_, suppress_counted_.back() = true;
      if (scope) Push(Scope::Other);
      return true;
    }
    Statement s;
    switch (op) {
      case kFormSet: {
        if (!Need(at, len, 23, "form set")) return false;
        const int classes = p[22] & 0x03;
        // The fixed part is 23 bytes and each class adds 16, so two classes need 55.
        if (len < 23 + 16 * classes) return Fail(at, "form set opcode shorter than its class GUIDs");
        if (in_form_set_) return Fail(at, "form set nested in a form set");
        FormSet fs;
        memcpy(&fs.guid, p + 2, 16);
        fs.title = U16(p + 18);
        fs.help = U16(p + 20);
        for (int i = 0; i < classes; ++i) {
          EFI_GUID g;
          memcpy(&g, p + 23 + 16 * i, 16);
          fs.class_guids.push_back(g);
        }
        out_->push_back(fs);
        in_form_set_ = true;
        // Only the END of this scope clears in_form_set_, so without a scope the form set could
        // not be closed.
        if (!scope) return Fail(at, "form set without a scope");
        Push(Scope::FormSet);
        return true;
      }
      case kForm: {
        if (!Need(at, len, 6, "form")) return false;
        if (!CurrentFormSet()) return Fail(at, "form outside a form set");
        if (in_form_) return Fail(at, "form nested in a form");
        Form f;
        f.form_id = U16(p + 2);
        f.title = U16(p + 4);
        CurrentFormSet()->forms.push_back(f);
        in_form_ = true;
        if (!scope) return Fail(at, "form without a scope");
        Push(Scope::Form);
        return true;
      }
      case kVarStore: {
        if (!Need(at, len, 22, "varstore")) return false;
        if (!CurrentFormSet()) return Fail(at, "varstore outside a form set");
        VarStore v;
        memcpy(&v.guid, p + 2, 16);
        v.var_store_id = U16(p + 18);
        v.size = U16(p + 20);
        const char *name = reinterpret_cast<const char *>(p + 22);
        // The name is bounded by the opcode as well as by its terminator: a 22-byte opcode gives
        // an empty name, and an unterminated one stops at the opcode's end.
        v.name.assign(name, strnlen(name, len - 22));
        CurrentFormSet()->var_stores.push_back(v);
        if (scope) Push(Scope::Other);
        return true;
      }
      case kDefaultStore:
        if (!Need(at, len, 6, "default store")) return false;
        if (!CurrentFormSet()) return Fail(at, "default store outside a form set");
        CurrentFormSet()->default_stores.push_back(U16(p + 4));
        if (scope) Push(Scope::Other);
        return true;
      case kSubtitle:
        if (!Need(at, len, 7, "subtitle")) return false;
        s.kind = StatementKind::Subtitle;
        s.prompt = U16(p + 2);
        s.help = U16(p + 4);
        s.flags = p[6];
        return AddStatement(at, s, scope);
      case kText:
        if (!Need(at, len, 8, "text")) return false;
        s.kind = StatementKind::Text;
        s.prompt = U16(p + 2);
        s.help = U16(p + 4);
        s.text_two = U16(p + 6);
        return AddStatement(at, s, scope);
      case kNumeric:
      case kOneOf: {
        if (!Need(at, len, 14, op == kNumeric ? "numeric" : "one-of")) return false;
        s.kind = op == kNumeric ? StatementKind::Numeric : StatementKind::OneOf;
        ReadQuestion(p, &s);
        s.flags = p[13];
        // The size bits hold 0 to 3, giving 1, 2, 4 or 8 bytes. Flags of 0x11 give 2.
        s.width = (uint16_t)(1u << (s.flags & EFI_IFR_NUMERIC_SIZE));
        s.display = s.flags & EFI_IFR_DISPLAY;
        // Minimum, maximum and step follow one another at that width, so a 2-byte question needs
        // 14 + 6 = 20 bytes.
        if (len < 14 + 3 * s.width) return Fail(at, "numeric range shorter than its size");
        s.minimum = UN(p + 14, s.width);
        s.maximum = UN(p + 14 + s.width, s.width);
        s.step = UN(p + 14 + 2 * s.width, s.width);
        return AddStatement(at, s, scope);
      }
      case kCheckBox:
        if (!Need(at, len, 14, "check box")) return false;
        s.kind = StatementKind::CheckBox;
        ReadQuestion(p, &s);
        s.flags = p[13];
        s.width = 1;
        return AddStatement(at, s, scope);
      case kString:
        if (!Need(at, len, 16, "string")) return false;
        s.kind = StatementKind::String;
        ReadQuestion(p, &s);
        s.min_size = p[13];
        s.max_size = p[14];
        s.flags = p[15];
        s.width = (uint16_t)(2 * s.max_size);
        return AddStatement(at, s, scope);
      case kAction:
        // Only the question header is read; further bytes are accepted and ignored.
        if (!Need(at, len, 13, "action")) return false;
        s.kind = StatementKind::Action;
        ReadQuestion(p, &s);
        return AddStatement(at, s, scope);
      case kRef:
        if (!Need(at, len, 13, "reference")) return false;
        s.kind = StatementKind::Ref;
        ReadQuestion(p, &s);
        // The tests build on each other, and the last one that holds sets the form: 33 bytes
        // passes the first three and ends as form 3. In-between lengths, such as 16, are refused
        // below before the statement is added.
        if (len >= 15) s.ref_form = 1, s.ref_form_id = U16(p + 13);
        if (len >= 17) s.ref_form = 2, s.ref_question_id = U16(p + 15);
        if (len >= 33) s.ref_form = 3, memcpy(&s.ref_form_set, p + 17, 16);
        if (len >= 35) s.ref_form = 4, s.ref_device_path = U16(p + 33);
        if (len != 13 && len != 15 && len != 17 && len != 33 && len != 35)
          return Fail(at, "reference opcode of no known length");
        return AddStatement(at, s, scope);
      case kOneOfOption: {
        if (!Need(at, len, 7, "one-of option")) return false;
        Form *form = CurrentForm();
        // The option is appended to the form's last statement, so that must be a one-of and the
        // innermost scope a question's. An option wrapped in a suppress-if is therefore refused.
        if (stack_.empty() || stack_.back() != Scope::Question || form == nullptr || form->statements.empty() ||
            form->statements.back().kind != StatementKind::OneOf)
          return Fail(at, "one-of option outside a one-of");
        OneOfOption o;
        o.text = U16(p + 2);
        o.flags = p[4];
        o.type = p[5];
        // The numeric types 0 to 3 take 1, 2, 4 or 8 bytes; for other types one byte is read.
        const int width = o.type <= EFI_IFR_TYPE_NUM_SIZE_64 ? 1 << o.type : 1;
        if (len < 6 + width) return Fail(at, "one-of option shorter than its value");
        o.value = UN(p + 6, width);
        form->statements.back().options.push_back(o);
        if (scope) Push(Scope::Other);
        return true;
      }
      case kSuppressIf:
        // The scope is required because its END is what stops the suppression.
        if (!scope) return Fail(at, "suppress-if without a scope");
        Push(Scope::SuppressIf);
        // Pushed before the condition is read, which then marks this last entry if it is true.
        suppress_counted_.push_back(false);
        awaiting_condition_ = true;
        return true;
      case kGuid: {
        if (!Need(at, len, 18, "GUID")) return false;
        EFI_GUID g;
        memcpy(&g, p + 2, 16);
        // A label needs 18 bytes for header and GUID, one for the extended opcode and two for its
        // number. It is kept as a statement, so it holds its place among the others.
        if (GuidEqual(g, LabelGuid) && len >= 21 && p[18] == EFI_IFR_EXTEND_OP_LABEL) {
          s.kind = StatementKind::Label;
          s.label_number = U16(p + 19);
          return AddStatement(at, s, scope);
        }
        if (scope) Push(Scope::Other);
        return true;  // other GUID extensions carry nothing the browser shows
      }
      case kDefault: {
        // The header, the default class, the value's type, then the value.
        if (!Need(at, len, 5, "default")) return false;
        const uint8_t type = p[4];
        Form *form = CurrentForm();
        // A default in a scope of its own gives its value as an expression,
        // which the browser does not evaluate; other classes (manufacturing)
        // and types (strings, dates) are not loaded either.
        if (!scope && type <= EFI_IFR_TYPE_BOOLEAN && U16(p + 2) == EFI_HII_DEFAULT_CLASS_STANDARD && !stack_.empty() &&
            stack_.back() == Scope::Question && form != nullptr && !form->statements.empty()) {
          // The width follows the same rule as for options. If several standard defaults match,
          // the last one read wins.
          const int width = type <= EFI_IFR_TYPE_NUM_SIZE_64 ? 1 << type : 1;
          if (len < 5 + width) return Fail(at, "default shorter than its value");
          form->statements.back().default_value = UN(p + 5, width);
        }
        if (scope) Push(Scope::Other);
        return true;
      }
      case kTrue:
      case kFalse: return Fail(at, "expression outside a condition");
      case kEnd: return End(at);
      // An opcode not listed above fails the whole package, rather than being skipped by its
      // length.
      default: {
        char text[64];
        snprintf(text, sizeof text, "unknown opcode 0x%02X", op);
        return Fail(at, text);
      }
    }
  }

  bool End(size_t at) {
    if (stack_.empty()) return Fail(at, "end without an open scope");
    const Scope s = stack_.back();
    stack_.pop_back();
    if (s == Scope::FormSet) in_form_set_ = false;
    if (s == Scope::Form) in_form_ = false;
    if (s == Scope::SuppressIf) {
      // Lowers the depth only if this suppress-if raised it, so an outer true one still applies
      // after an inner false one ends.
      if (suppress_counted_.back()) --suppress_depth_;
      suppress_counted_.pop_back();
    }
    return true;
  }

  const uint8_t *bytes_;
  size_t size_;
  std::vector<FormSet> *out_;
  std::string *error_;
  // Open scopes, innermost last; each opcode with the scope bit adds one and each END removes one.
  std::vector<Scope> stack_;
  // One entry for each SuppressIf on the stack, in the same order: whether it raised
  // suppress_depth_.
  std::vector<bool> suppress_counted_;
  int suppress_depth_ = 0;
  bool awaiting_condition_ = false;
  bool in_form_set_ = false;
  bool in_form_ = false;
};

}  // namespace

std::optional<uint64_t> StandardDefault(const Statement &s) {
  // Tests for presence, not for a nonzero value, so a declared default of 0 counts.
  if (s.default_value) return s.default_value;
  // The first option flagged as default wins. A check box without the flag falls through to
  // nullopt, not to 0.
  if (s.kind == StatementKind::OneOf)
    for (const OneOfOption &o : s.options)
      if (o.flags & EFI_IFR_OPTION_DEFAULT) return o.value;
  if (s.kind == StatementKind::CheckBox && (s.flags & EFI_IFR_CHECKBOX_DEFAULT)) return 1;
  return std::nullopt;
}

bool ParseFormsPackage(const uint8_t *package, size_t size, std::vector<FormSet> *form_sets, std::string *error) {
  // Earlier contents are dropped even if parsing then fails; the error string is written only on
  // failure.
  form_sets->clear();
  Parser parser(package, size, form_sets, error);
  return parser.Run();
}

}  // namespace quna
