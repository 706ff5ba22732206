// The form browser's changes to questions: numbers (typed whole, or stepped
// with + and -), check boxes, options, text, and the form's defaults; each
// goes through the driver's CHANGING and CHANGED callbacks into the varstore.
#include "host/browser/browser.h"

#include "host/browser/browser_internal.h"
#include "host/common/text.h"
#include "support/uefi/ifr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quna {
namespace {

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

using browser_detail::NumberType;
using browser_detail::SignExtend;

bool FormBrowser::Change(const Statement &Target, uint64_t Value, const std::vector<uint8_t> *Bytes) {
  const Statement s = Target;  // the model may be re-read by a callback
  if (s.QuestionFlags & EFI_IFR_FLAG_READ_ONLY) return Fail("\"" + String(Here_.List, s.Prompt) + "\" is read-only");
  Storage *st = StorageOf(s.VarStoreId);
  if (s.VarStoreId != 0 && (st == nullptr || (size_t)s.VarOffset + s.Width > st->Current.size()))
    return Fail("\"" + String(Here_.List, s.Prompt) + "\" lies outside its varstore");
  EFI_IFR_TYPE_VALUE value = {};
  UINT8 type = TypeOf(s, &value);
  if (s.Kind == StatementKind::CheckBox) value.b = Value != 0;
  else if (s.Kind != StatementKind::String) value.u64 = Value;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (s.QuestionFlags & EFI_IFR_FLAG_CALLBACK) {
    const EFI_STATUS st1 = Call(s, EFI_BROWSER_ACTION_CHANGING, type, &value, &request);
    if (st1 != EFI_SUCCESS && st1 != EFI_UNSUPPORTED) return Fail("the driver refused the change: " + StatusName(st1));
  }
  st = StorageOf(s.VarStoreId);
  if (st != nullptr) {
    if (Bytes != nullptr) {
      memcpy(st->Current.data() + s.VarOffset, Bytes->data(), Bytes->size());
    } else {
      memcpy(st->Current.data() + s.VarOffset, &Value, s.Width < 8 ? s.Width : 8);
    }
  }
  if (s.QuestionFlags & EFI_IFR_FLAG_CALLBACK) {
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
  if (s->Display == EFI_IFR_DISPLAY_INT_DEC) {
    const int64_t sv = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    inRange = (negative ? magnitude <= (uint64_t)INT64_MAX : magnitude <= (uint64_t)INT64_MAX) &&
              sv >= SignExtend(s->Minimum, s->Width) && sv <= SignExtend(s->Maximum, s->Width);
  } else {
    inRange = !negative && v >= s->Minimum && v <= s->Maximum;
  }
  if (!inRange) {
    char range[96];
    if (s->Display == EFI_IFR_DISPLAY_INT_DEC)
      snprintf(range, sizeof range, "%lld to %lld", (long long)SignExtend(s->Minimum, s->Width),
               (long long)SignExtend(s->Maximum, s->Width));
    else snprintf(range, sizeof range, "%llu to %llu", (unsigned long long)s->Minimum, (unsigned long long)s->Maximum);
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
  if (s->Display == EFI_IFR_DISPLAY_INT_DEC) {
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
    if (!s.Suppressed && !(s.QuestionFlags & EFI_IFR_FLAG_READ_ONLY) && StandardDefault(s)) return true;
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
    if (s.Suppressed || (s.QuestionFlags & EFI_IFR_FLAG_READ_ONLY) || !value || ValueOf(s) == *value) continue;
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
      if (S.Display == EFI_IFR_DISPLAY_INT_DEC)
        return SignExtend(Value, S.Width) >= SignExtend(S.Minimum, S.Width) &&
               SignExtend(Value, S.Width) <= SignExtend(S.Maximum, S.Width);
      return Value >= S.Minimum && Value <= S.Maximum;
    case StatementKind::OneOf:
      for (const OneOfOption &o : S.Options)
        if (o.Value == Value) return true;
      return false;
    case StatementKind::CheckBox: return Value <= 1;
    default: return false;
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

}  // namespace quna
