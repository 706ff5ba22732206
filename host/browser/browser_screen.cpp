// What the form browser shows of the current form: its title and each
// statement's prompt, value, help, options and range, in the platform's language.
#include "host/browser/browser.h"

#include "host/browser/browser_internal.h"
#include "host/common/text.h"
#include "support/uefi/ifr.h"

#include <algorithm>
#include <cstdio>

namespace quna {

using browser_detail::SignExtend;

// Picks the language for GetString from those the package list supports. PlatformLang wins when it
// names one of them exactly; otherwise the first in the list is used, or an empty string if the
// languages cannot be read.
std::string FormBrowser::Language(EFI_HII_HANDLE list) {
  EFI_HII_STRING_PROTOCOL *hs = core_.HiiString();
  UINTN size = 0;
  char probe[1];
  std::string languages;
  if (hs->GetLanguages(hs, list, probe, &size) == EFI_BUFFER_TOO_SMALL) {
    std::vector<char> buffer(size + 1, 0);
    if (hs->GetLanguages(hs, list, buffer.data(), &size) == EFI_SUCCESS) languages = buffer.data();
  }
  std::vector<UINT8> platform;
  if (core_.GetVariable(u"PlatformLang", EfiGlobalVariableGuid, &platform)) {
    const std::string wanted(platform.begin(), std::find(platform.begin(), platform.end(), 0));
    // Walks the semicolon separated list piece by piece: with "fr-FR;en-US" and wanted "en-US",
    // the piece [0,5) differs, at becomes 6 and [6,11) matches. Comparing whole pieces keeps "en"
    // from matching "en-US".
    for (size_t at = 0; at <= languages.size();) {
      size_t end = languages.find(';', at);
      if (end == std::string::npos) end = languages.size();
      if (languages.substr(at, end - at) == wanted) return wanted;
      at = end + 1;
    }
  }
  return languages.substr(0, languages.find(';'));
}

// Id 0 means no string and gives empty text. An id that cannot be read becomes a marker such as
// "<string 7>".
std::string FormBrowser::String(EFI_HII_HANDLE list, uint16_t id) {
  if (id == 0) return std::string();
  EFI_HII_STRING_PROTOCOL *hs = core_.HiiString();
  const std::string language = Language(list);
  UINTN size = 0;
  CHAR16 probe[1];
  if (hs->GetString(hs, language.c_str(), list, id, probe, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return "<string " + std::to_string(id) + ">";
  std::vector<CHAR16> text(size / 2 + 1, 0);
  if (hs->GetString(hs, language.c_str(), list, id, text.data(), &size, nullptr) != EFI_SUCCESS)
    return "<string " + std::to_string(id) + ">";
  return DxeUtf8(text.data());
}

std::string FormBrowser::FormTitle() {
  const Form *form = CurrentForm();
  return form == nullptr ? std::string() : String(here_.list, form->title);
}

// Builds the lines afresh from the form and the varstores' current bytes, so changes not yet saved
// show. Suppressed statements and labels give no line, so an index here is not an index into the
// form's statements.
std::vector<ScreenLine> FormBrowser::Screen() {
  std::vector<ScreenLine> lines;
  const Form *form = CurrentForm();
  if (form == nullptr) return lines;
  for (const Statement &s : form->statements) {
    if (s.suppressed || s.kind == StatementKind::Label) continue;
    ScreenLine line{s.kind, String(here_.list, s.prompt), "", String(here_.list, s.help)};
    line.read_only = s.is_question && (s.question_flags & EFI_IFR_FLAG_READ_ONLY);
    line.selectable = s.is_question && !line.read_only;
    const uint64_t v = ValueOf(s);
    char text[40];
    switch (s.kind) {
      case StatementKind::Text: line.value = String(here_.list, s.text_two); break;
      case StatementKind::Numeric:
        if (s.display == EFI_IFR_DISPLAY_UINT_HEX) snprintf(text, sizeof text, "0x%llX", (unsigned long long)v);
        else if (s.display == EFI_IFR_DISPLAY_INT_DEC)
          snprintf(text, sizeof text, "%lld", (long long)SignExtend(v, s.width));
        else snprintf(text, sizeof text, "%llu", (unsigned long long)v);
        line.value = text;
        // Signed display needs the bounds extended from the question's width as well: a one-byte
        // 0xFD reads as -3 and not as 253.
        line.range = s.display == EFI_IFR_DISPLAY_INT_DEC
                         ? std::to_string(SignExtend(s.minimum, s.width)) + " to " +
                               std::to_string(SignExtend(s.maximum, s.width))
                         : std::to_string(s.minimum) + " to " + std::to_string(s.maximum);
        break;
      case StatementKind::CheckBox: line.value = v ? "[X]" : "[ ]"; break;
      case StatementKind::OneOf:
        // The raw number stays as the value when no option matches, for example "<9>" with options
        // 2 and 3.
        line.value = "<" + std::to_string(v) + ">";
        for (const OneOfOption &o : s.options) {
          line.options.push_back(String(here_.list, o.text));
          if (o.value == v) line.value = line.options.back();
        }
        break;
      case StatementKind::String: {
        Storage *st = StorageOf(s.var_store_id);
        std::u16string w;
        // Reads UTF-16, low byte first, until a null, the question's width in bytes or the end of
        // the varstore. Both bytes of a character must lie inside, and a missing varstore gives
        // empty text.
        for (size_t i = 0; st && i + 1 < (size_t)s.width && s.var_offset + i + 1 < st->current.size(); i += 2) {
          const char16_t c = (char16_t)(st->current[s.var_offset + i] | st->current[s.var_offset + i + 1] << 8);
          if (c == 0) break;
          w.push_back(c);
        }
        line.value = DxeUtf8(w.c_str());
        break;
      }
      default: break;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace quna
