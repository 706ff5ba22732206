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
size_t ReplacementCount(const std::u16string &text) { return std::count(text.begin(), text.end(), u'\uFFFD'); }
size_t ReplacementCount(const std::string &text) {
  size_t n = 0;
  for (size_t at = text.find("\xEF\xBF\xBD"); at != std::string::npos; at = text.find("\xEF\xBF\xBD", at + 3)) ++n;
  return n;
}

// A number as typed: the whole text is an optional minus and decimal digits,
// or an optional minus, 0x and hexadecimal digits. Nothing else counts: no
// blanks or plus sign, no octal, nothing after the digits (not even a NUL).
bool ParseNumberText(const std::string &text, bool *negative, uint64_t *magnitude) {
  size_t at = 0;
  *negative = !text.empty() && text[0] == '-';
  if (*negative) ++at;
  unsigned base = 10;
  if (text.size() - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) base = 16, at += 2;
  if (at == text.size()) return false;
  uint64_t v = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = (unsigned)(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = (unsigned)(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = (unsigned)(c - 'A' + 10);
    else return false;
    if (v > (UINT64_MAX - digit) / base) return false;
    v = v * base + digit;
  }
  *magnitude = v;
  return true;
}

// A token in double quotes for a message, its control characters (a NUL in a
// script line) written as \xHH so that they show.
std::string ShownToken(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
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

bool FormBrowser::Change(const Statement &target, uint64_t number, const std::vector<uint8_t> *bytes) {
  const Statement s = target;  // the model may be re-read by a callback
  if (s.question_flags & EFI_IFR_FLAG_READ_ONLY) return Fail("\"" + String(here_.list, s.prompt) + "\" is read-only");
  Storage *st = StorageOf(s.var_store_id);
  if (s.var_store_id != 0 && (st == nullptr || (size_t)s.var_offset + s.width > st->current.size()))
    return Fail("\"" + String(here_.list, s.prompt) + "\" lies outside its varstore");
  EFI_IFR_TYPE_VALUE value = {};
  UINT8 type = TypeOf(s, &value);
  if (s.kind == StatementKind::CheckBox) value.b = number != 0;
  else if (s.kind != StatementKind::String) value.u64 = number;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (s.question_flags & EFI_IFR_FLAG_CALLBACK) {
    const EFI_STATUS st1 = Call(s, EFI_BROWSER_ACTION_CHANGING, type, &value, &request);
    if (st1 != EFI_SUCCESS && st1 != EFI_UNSUPPORTED) return Fail("the driver refused the change: " + StatusName(st1));
  }
  st = StorageOf(s.var_store_id);
  if (st != nullptr) {
    if (bytes != nullptr) {
      memcpy(st->current.data() + s.var_offset, bytes->data(), bytes->size());
    } else {
      memcpy(st->current.data() + s.var_offset, &number, s.width < 8 ? s.width : 8);
    }
  }
  if (s.question_flags & EFI_IFR_FLAG_CALLBACK) {
    request = EFI_BROWSER_ACTION_REQUEST_NONE;
    Call(s, EFI_BROWSER_ACTION_CHANGED, type, &value, &request);
  }
  return Honour(request);
}

bool FormBrowser::SetNumber(const std::string &prompt, const std::string &text) {
  const Statement *s = Find(prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(prompt) + "\" on this form");
  if (s->kind != StatementKind::Numeric) return Fail("\"" + Trim(prompt) + "\" is not a number");
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ParseNumberText(text, &negative, &magnitude)) return Fail(ShownToken(text) + " is not a number");
  const std::string t = ShownToken(text);
  negative = negative && magnitude != 0;  // -0 is 0
  bool in_range;
  uint64_t v = negative ? (uint64_t)(-(int64_t)magnitude) : magnitude;
  if (s->display == EFI_IFR_DISPLAY_INT_DEC) {
    const int64_t sv = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    in_range = (negative ? magnitude <= (uint64_t)INT64_MAX : magnitude <= (uint64_t)INT64_MAX) &&
               sv >= SignExtend(s->minimum, s->width) && sv <= SignExtend(s->maximum, s->width);
  } else {
    in_range = !negative && v >= s->minimum && v <= s->maximum;
  }
  if (!in_range) {
    char range[96];
    if (s->display == EFI_IFR_DISPLAY_INT_DEC)
      snprintf(range, sizeof range, "%lld to %lld", (long long)SignExtend(s->minimum, s->width),
               (long long)SignExtend(s->maximum, s->width));
    else snprintf(range, sizeof range, "%llu to %llu", (unsigned long long)s->minimum, (unsigned long long)s->maximum);
    return Fail(t + " is outside the range " + range);
  }
  if (s->step > 1 && ((v - s->minimum) % s->step) != 0)
    return Fail(t + " is not a step of " + std::to_string(s->step) + " from the minimum");
  return Change(*s, v);
}

bool FormBrowser::Adjust(const std::string &prompt, int direction) {
  const Statement *s = Find(prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(prompt) + "\" on this form");
  const uint64_t v = ValueOf(*s);
  if (s->kind == StatementKind::OneOf) {
    if (s->options.empty()) return Fail("\"" + Trim(prompt) + "\" has no options");
    size_t at = 0;
    while (at < s->options.size() && s->options[at].value != v) ++at;
    if (at == s->options.size()) return Change(*s, s->options[direction > 0 ? 0 : s->options.size() - 1].value);
    if ((direction > 0 && at + 1 == s->options.size()) || (direction < 0 && at == 0)) return true;
    return Change(*s, s->options[direction > 0 ? at + 1 : at - 1].value);
  }
  if (s->kind != StatementKind::Numeric) return Fail("\"" + Trim(prompt) + "\" is not a number or a list of options");
  const uint64_t step = s->step == 0 ? 1 : s->step;
  if (s->display == EFI_IFR_DISPLAY_INT_DEC) {
    const int64_t value = SignExtend(v, s->width), low = SignExtend(s->minimum, s->width),
                  high = SignExtend(s->maximum, s->width);
    // A stored value outside the range comes to its nearer bound.
    if (value < low || value > high) return Change(*s, value < low ? s->minimum : s->maximum);
    // The distance to the bound, unsigned: a step never passes it, even at the ends of 64 bits.
    const uint64_t room = direction > 0 ? (uint64_t)high - (uint64_t)value : (uint64_t)value - (uint64_t)low;
    if (room < step) return true;
    return Change(*s, direction > 0 ? v + step : v - step);
  }
  if (v < s->minimum || v > s->maximum) return Change(*s, v < s->minimum ? s->minimum : s->maximum);
  const uint64_t room = direction > 0 ? s->maximum - v : v - s->minimum;
  if (room < step) return true;
  return Change(*s, direction > 0 ? v + step : v - step);
}

bool FormBrowser::HasDefaults() {
  const Form *form = CurrentForm();
  if (form == nullptr) return false;
  for (const Statement &s : form->statements)
    if (!s.suppressed && !(s.question_flags & EFI_IFR_FLAG_READ_ONLY) && StandardDefault(s)) return true;
  return false;
}

bool FormBrowser::LoadDefaults() {
  const Form *form = CurrentForm();
  if (form == nullptr) return Fail("no form is open");
  // Copy: a callback may update the form and so the parsed model.
  const std::vector<Statement> statements = form->statements;
  std::string refused;
  for (const Statement &s : statements) {
    const std::optional<uint64_t> value = StandardDefault(s);
    if (s.suppressed || (s.question_flags & EFI_IFR_FLAG_READ_ONLY) || !value || ValueOf(s) == *value) continue;
    // The driver's form is not trusted: a default its question could not take is not loaded.
    if (!Takes(s, *value)) {
      refused += (refused.empty() ? "\"" : ", \"") + String(here_.list, s.prompt) + "\"";
      continue;
    }
    if (!Change(s, *value)) return false;
    if (!open_) return true;  // a driver's answer closed the form
  }
  return refused.empty() ? true : Fail("the defaults of " + refused + " are not values they can take");
}

// Whether the question could be set to `value`: a number within its range, one of its options, or a check box's 0 or 1.
bool FormBrowser::Takes(const Statement &s, uint64_t value) {
  switch (s.kind) {
    case StatementKind::Numeric:
      if (s.display == EFI_IFR_DISPLAY_INT_DEC)
        return SignExtend(value, s.width) >= SignExtend(s.minimum, s.width) &&
               SignExtend(value, s.width) <= SignExtend(s.maximum, s.width);
      return value >= s.minimum && value <= s.maximum;
    case StatementKind::OneOf:
      for (const OneOfOption &o : s.options)
        if (o.value == value) return true;
      return false;
    case StatementKind::CheckBox: return value <= 1;
    default: return false;
  }
}

bool FormBrowser::SetCheck(const std::string &prompt, bool on) {
  const Statement *s = Find(prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(prompt) + "\" on this form");
  if (s->kind != StatementKind::CheckBox) return Fail("\"" + Trim(prompt) + "\" is not a check box");
  return Change(*s, on ? 1 : 0);
}

bool FormBrowser::Choose(const std::string &prompt, const std::string &option) {
  const Statement *s = Find(prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(prompt) + "\" on this form");
  if (s->kind != StatementKind::OneOf) return Fail("\"" + Trim(prompt) + "\" is not a list of options");
  for (const OneOfOption &o : s->options)
    if (Trim(String(here_.list, o.text)) == Trim(option)) return Change(*s, o.value);
  return Fail("\"" + Trim(prompt) + "\" has no option \"" + Trim(option) + "\"");
}

bool FormBrowser::SetText(const std::string &prompt, const std::string &typed) {
  const Statement *s = Find(prompt);
  if (s == nullptr) return Fail("no statement \"" + Trim(prompt) + "\" on this form");
  if (s->kind != StatementKind::String) return Fail("\"" + Trim(prompt) + "\" is not a text field");
  // The field holds UCS-2 characters, one 16-bit unit each, and its bounds
  // count those, not the bytes of the UTF-8 typed.
  const std::u16string text = Ucs2FromUtf8(typed);
  if (ReplacementCount(text) != ReplacementCount(typed))
    return Fail("\"" + typed + "\" is not UTF-8 text of characters a text field can hold (U+0000 to U+FFFF)");
  if (text.size() < s->min_size || text.size() > s->max_size)
    return Fail("\"" + typed + "\" must have " + std::to_string(s->min_size) + " to " + std::to_string(s->max_size) +
                " characters");
  std::vector<uint8_t> bytes(s->width, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = (uint8_t)(text[i] & 0xFF);
    bytes[2 * i + 1] = (uint8_t)(text[i] >> 8);
  }
  return Change(*s, 0, &bytes);
}

}  // namespace quna
