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
uint64_t UN(const uint8_t *p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// What each scope on the stack belongs to, so END knows what it closes.
enum class Scope { FormSet, Form, Question, SuppressIf, Other };

class Parser {
 public:
  Parser(const uint8_t *p, size_t n, std::vector<FormSet> *out, std::string *error)
      : Bytes(p), Size(n), Out(out), Error(error) {}

  bool Run() {
    if (Size < 4) return Fail(0, "package shorter than its header");
    const uint32_t length = Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16;
    if (Bytes[3] != EFI_HII_PACKAGE_FORMS) return Fail(0, "not a forms package");
    if (length < 4 || length > Size) return Fail(0, "package length passes the data");
    // The bounded walk hands out only opcodes that fit in the package.
    HiiWalk walk = HiiOpcodeWalk(Bytes, length);
    const UINT8 *op = nullptr;
    UINTN len = 0;
    while (HiiNextOpcode(&walk, &op, &len))
      if (!Opcode(op - Bytes, op[0], op, (uint8_t)len, (op[1] & EFI_IFR_SCOPE_BIT) != 0)) return false;
    switch (walk.Fault) {
      case HiiWalkNoFault: break;
      case HiiWalkTruncatedHeader: return Fail(walk.Next, "opcode header truncated");
      case HiiWalkShortItem: return Fail(walk.Next, "opcode length shorter than its header");
      default: return Fail(walk.Next, "opcode length passes the package");
    }
    if (!Stack.empty()) return Fail(length, "scopes left open at the end of the package");
    return true;
  }

 private:
  bool Fail(size_t at, const char *what) {
    char text[160];
    snprintf(text, sizeof text, "forms package offset %zu: %s", at, what);
    *Error = text;
    return false;
  }

  bool Need(size_t at, uint8_t len, uint8_t need, const char *name) {
    if (len >= need) return true;
    char text[96];
    snprintf(text, sizeof text, "%s opcode shorter than %u bytes", name, need);
    return Fail(at, text);
  }

  FormSet *CurrentFormSet() { return Out->empty() || !InFormSet ? nullptr : &Out->back(); }
  Form *CurrentForm() { return InForm && CurrentFormSet() ? &CurrentFormSet()->Forms.back() : nullptr; }

  bool Suppressed() const { return SuppressDepth > 0; }

  void Push(Scope s) { Stack.push_back(s); }

  bool AddStatement(size_t at, Statement s, bool scope) {
    Form *form = CurrentForm();
    if (form == nullptr) return Fail(at, "statement outside a form");
    s.Suppressed = Suppressed();
    form->Statements.push_back(s);
    if (scope) Push(s.IsQuestion ? Scope::Question : Scope::Other);
    return true;
  }

  static void ReadQuestion(const uint8_t *p, Statement *s) {
    s->Prompt = U16(p + 2);
    s->Help = U16(p + 4);
    s->IsQuestion = true;
    s->QuestionId = U16(p + 6);
    s->VarStoreId = U16(p + 8);
    s->VarOffset = U16(p + 10);
    s->QuestionFlags = p[12];
  }

  bool Opcode(size_t at, uint8_t op, const uint8_t *p, uint8_t len, bool scope) {
    // The first opcode inside a suppress-if is its condition.
    if (AwaitingCondition) {
      AwaitingCondition = false;
      if (op != kTrue && op != kFalse) return Fail(at, "unsupported suppress-if condition");
      if (op == kTrue) ++SuppressDepth, SuppressCounted.back() = true;
      if (scope) Push(Scope::Other);
      return true;
    }
    Statement s;
    switch (op) {
      case kFormSet: {
        if (!Need(at, len, 23, "form set")) return false;
        const int classes = p[22] & 0x03;
        if (len < 23 + 16 * classes) return Fail(at, "form set opcode shorter than its class GUIDs");
        if (InFormSet) return Fail(at, "form set nested in a form set");
        FormSet fs;
        memcpy(&fs.Guid, p + 2, 16);
        fs.Title = U16(p + 18);
        fs.Help = U16(p + 20);
        for (int i = 0; i < classes; ++i) {
          EFI_GUID g;
          memcpy(&g, p + 23 + 16 * i, 16);
          fs.ClassGuids.push_back(g);
        }
        Out->push_back(fs);
        InFormSet = true;
        if (!scope) return Fail(at, "form set without a scope");
        Push(Scope::FormSet);
        return true;
      }
      case kForm: {
        if (!Need(at, len, 6, "form")) return false;
        if (!CurrentFormSet()) return Fail(at, "form outside a form set");
        if (InForm) return Fail(at, "form nested in a form");
        Form f;
        f.FormId = U16(p + 2);
        f.Title = U16(p + 4);
        CurrentFormSet()->Forms.push_back(f);
        InForm = true;
        if (!scope) return Fail(at, "form without a scope");
        Push(Scope::Form);
        return true;
      }
      case kVarStore: {
        if (!Need(at, len, 22, "varstore")) return false;
        if (!CurrentFormSet()) return Fail(at, "varstore outside a form set");
        VarStore v;
        memcpy(&v.Guid, p + 2, 16);
        v.VarStoreId = U16(p + 18);
        v.Size = U16(p + 20);
        const char *name = reinterpret_cast<const char *>(p + 22);
        v.Name.assign(name, strnlen(name, len - 22));
        CurrentFormSet()->VarStores.push_back(v);
        if (scope) Push(Scope::Other);
        return true;
      }
      case kDefaultStore:
        if (!Need(at, len, 6, "default store")) return false;
        if (!CurrentFormSet()) return Fail(at, "default store outside a form set");
        CurrentFormSet()->DefaultStores.push_back(U16(p + 4));
        if (scope) Push(Scope::Other);
        return true;
      case kSubtitle:
        if (!Need(at, len, 7, "subtitle")) return false;
        s.Kind = StatementKind::Subtitle;
        s.Prompt = U16(p + 2);
        s.Help = U16(p + 4);
        s.Flags = p[6];
        return AddStatement(at, s, scope);
      case kText:
        if (!Need(at, len, 8, "text")) return false;
        s.Kind = StatementKind::Text;
        s.Prompt = U16(p + 2);
        s.Help = U16(p + 4);
        s.TextTwo = U16(p + 6);
        return AddStatement(at, s, scope);
      case kNumeric:
      case kOneOf: {
        if (!Need(at, len, 14, op == kNumeric ? "numeric" : "one-of")) return false;
        s.Kind = op == kNumeric ? StatementKind::Numeric : StatementKind::OneOf;
        ReadQuestion(p, &s);
        s.Flags = p[13];
        s.Width = (uint16_t)(1u << (s.Flags & EFI_IFR_NUMERIC_SIZE));
        s.Display = s.Flags & EFI_IFR_DISPLAY;
        if (len < 14 + 3 * s.Width) return Fail(at, "numeric range shorter than its size");
        s.Minimum = UN(p + 14, s.Width);
        s.Maximum = UN(p + 14 + s.Width, s.Width);
        s.Step = UN(p + 14 + 2 * s.Width, s.Width);
        return AddStatement(at, s, scope);
      }
      case kCheckBox:
        if (!Need(at, len, 14, "check box")) return false;
        s.Kind = StatementKind::CheckBox;
        ReadQuestion(p, &s);
        s.Flags = p[13];
        s.Width = 1;
        return AddStatement(at, s, scope);
      case kString:
        if (!Need(at, len, 16, "string")) return false;
        s.Kind = StatementKind::String;
        ReadQuestion(p, &s);
        s.MinSize = p[13];
        s.MaxSize = p[14];
        s.Flags = p[15];
        s.Width = (uint16_t)(2 * s.MaxSize);
        return AddStatement(at, s, scope);
      case kAction:
        if (!Need(at, len, 13, "action")) return false;
        s.Kind = StatementKind::Action;
        ReadQuestion(p, &s);
        return AddStatement(at, s, scope);
      case kRef:
        if (!Need(at, len, 13, "reference")) return false;
        s.Kind = StatementKind::Ref;
        ReadQuestion(p, &s);
        if (len >= 15) s.RefForm = 1, s.RefFormId = U16(p + 13);
        if (len >= 17) s.RefForm = 2, s.RefQuestionId = U16(p + 15);
        if (len >= 33) s.RefForm = 3, memcpy(&s.RefFormSet, p + 17, 16);
        if (len >= 35) s.RefForm = 4, s.RefDevicePath = U16(p + 33);
        if (len != 13 && len != 15 && len != 17 && len != 33 && len != 35)
          return Fail(at, "reference opcode of no known length");
        return AddStatement(at, s, scope);
      case kOneOfOption: {
        if (!Need(at, len, 7, "one-of option")) return false;
        Form *form = CurrentForm();
        if (Stack.empty() || Stack.back() != Scope::Question || form == nullptr || form->Statements.empty() ||
            form->Statements.back().Kind != StatementKind::OneOf)
          return Fail(at, "one-of option outside a one-of");
        OneOfOption o;
        o.Text = U16(p + 2);
        o.Flags = p[4];
        o.Type = p[5];
        const int width = o.Type <= EFI_IFR_TYPE_NUM_SIZE_64 ? 1 << o.Type : 1;
        if (len < 6 + width) return Fail(at, "one-of option shorter than its value");
        o.Value = UN(p + 6, width);
        form->Statements.back().Options.push_back(o);
        if (scope) Push(Scope::Other);
        return true;
      }
      case kSuppressIf:
        if (!scope) return Fail(at, "suppress-if without a scope");
        Push(Scope::SuppressIf);
        SuppressCounted.push_back(false);
        AwaitingCondition = true;
        return true;
      case kGuid: {
        if (!Need(at, len, 18, "GUID")) return false;
        EFI_GUID g;
        memcpy(&g, p + 2, 16);
        if (GuidEqual(g, LabelGuid) && len >= 21 && p[18] == EFI_IFR_EXTEND_OP_LABEL) {
          s.Kind = StatementKind::Label;
          s.LabelNumber = U16(p + 19);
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
        if (!scope && type <= EFI_IFR_TYPE_BOOLEAN && U16(p + 2) == EFI_HII_DEFAULT_CLASS_STANDARD && !Stack.empty() &&
            Stack.back() == Scope::Question && form != nullptr && !form->Statements.empty()) {
          const int width = type <= EFI_IFR_TYPE_NUM_SIZE_64 ? 1 << type : 1;
          if (len < 5 + width) return Fail(at, "default shorter than its value");
          form->Statements.back().Default = UN(p + 5, width);
        }
        if (scope) Push(Scope::Other);
        return true;
      }
      case kTrue:
      case kFalse: return Fail(at, "expression outside a condition");
      case kEnd: return End(at);
      default: {
        char text[64];
        snprintf(text, sizeof text, "unknown opcode 0x%02X", op);
        return Fail(at, text);
      }
    }
  }

  bool End(size_t at) {
    if (Stack.empty()) return Fail(at, "end without an open scope");
    const Scope s = Stack.back();
    Stack.pop_back();
    if (s == Scope::FormSet) InFormSet = false;
    if (s == Scope::Form) InForm = false;
    if (s == Scope::SuppressIf) {
      if (SuppressCounted.back()) --SuppressDepth;
      SuppressCounted.pop_back();
    }
    return true;
  }

  const uint8_t *Bytes;
  size_t Size;
  std::vector<FormSet> *Out;
  std::string *Error;
  std::vector<Scope> Stack;
  std::vector<bool> SuppressCounted;
  int SuppressDepth = 0;
  bool AwaitingCondition = false;
  bool InFormSet = false;
  bool InForm = false;
};

}  // namespace

std::optional<uint64_t> StandardDefault(const Statement &S) {
  if (S.Default) return S.Default;
  if (S.Kind == StatementKind::OneOf)
    for (const OneOfOption &o : S.Options)
      if (o.Flags & EFI_IFR_OPTION_DEFAULT) return o.Value;
  if (S.Kind == StatementKind::CheckBox && (S.Flags & EFI_IFR_CHECKBOX_DEFAULT)) return 1;
  return std::nullopt;
}

bool ParseFormsPackage(const uint8_t *Package, size_t Size, std::vector<FormSet> *FormSets, std::string *Error) {
  FormSets->clear();
  Parser parser(Package, Size, FormSets, Error);
  return parser.Run();
}

}  // namespace quna
