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

std::string FormBrowser::Language(EFI_HII_HANDLE List) {
  EFI_HII_STRING_PROTOCOL *hs = Core_.HiiString();
  UINTN size = 0;
  char probe[1];
  std::string languages;
  if (hs->GetLanguages(hs, List, probe, &size) == EFI_BUFFER_TOO_SMALL) {
    std::vector<char> buffer(size + 1, 0);
    if (hs->GetLanguages(hs, List, buffer.data(), &size) == EFI_SUCCESS) languages = buffer.data();
  }
  std::vector<UINT8> platform;
  if (Core_.GetVariable(u"PlatformLang", EfiGlobalVariableGuid, &platform)) {
    const std::string wanted(platform.begin(), std::find(platform.begin(), platform.end(), 0));
    for (size_t at = 0; at <= languages.size();) {
      size_t end = languages.find(';', at);
      if (end == std::string::npos) end = languages.size();
      if (languages.substr(at, end - at) == wanted) return wanted;
      at = end + 1;
    }
  }
  return languages.substr(0, languages.find(';'));
}

std::string FormBrowser::String(EFI_HII_HANDLE List, uint16_t Id) {
  if (Id == 0) return std::string();
  EFI_HII_STRING_PROTOCOL *hs = Core_.HiiString();
  const std::string language = Language(List);
  UINTN size = 0;
  CHAR16 probe[1];
  if (hs->GetString(hs, language.c_str(), List, Id, probe, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return "<string " + std::to_string(Id) + ">";
  std::vector<CHAR16> text(size / 2 + 1, 0);
  if (hs->GetString(hs, language.c_str(), List, Id, text.data(), &size, nullptr) != EFI_SUCCESS)
    return "<string " + std::to_string(Id) + ">";
  return DxeUtf8(text.data());
}

std::string FormBrowser::FormTitle() {
  const Form *form = CurrentForm();
  return form == nullptr ? std::string() : String(Here_.List, form->Title);
}

std::vector<ScreenLine> FormBrowser::Screen() {
  std::vector<ScreenLine> lines;
  const Form *form = CurrentForm();
  if (form == nullptr) return lines;
  for (const Statement &s : form->Statements) {
    if (s.Suppressed || s.Kind == StatementKind::Label) continue;
    ScreenLine line{s.Kind, String(Here_.List, s.Prompt), "", String(Here_.List, s.Help)};
    line.ReadOnly = s.IsQuestion && (s.QuestionFlags & EFI_IFR_FLAG_READ_ONLY);
    line.Selectable = s.IsQuestion && !line.ReadOnly;
    const uint64_t v = ValueOf(s);
    char text[40];
    switch (s.Kind) {
      case StatementKind::Text: line.Value = String(Here_.List, s.TextTwo); break;
      case StatementKind::Numeric:
        if (s.Display == EFI_IFR_DISPLAY_UINT_HEX) snprintf(text, sizeof text, "0x%llX", (unsigned long long)v);
        else if (s.Display == EFI_IFR_DISPLAY_INT_DEC)
          snprintf(text, sizeof text, "%lld", (long long)SignExtend(v, s.Width));
        else snprintf(text, sizeof text, "%llu", (unsigned long long)v);
        line.Value = text;
        line.Range = s.Display == EFI_IFR_DISPLAY_INT_DEC
                         ? std::to_string(SignExtend(s.Minimum, s.Width)) + " to " +
                               std::to_string(SignExtend(s.Maximum, s.Width))
                         : std::to_string(s.Minimum) + " to " + std::to_string(s.Maximum);
        break;
      case StatementKind::CheckBox: line.Value = v ? "[X]" : "[ ]"; break;
      case StatementKind::OneOf:
        line.Value = "<" + std::to_string(v) + ">";
        for (const OneOfOption &o : s.Options) {
          line.Options.push_back(String(Here_.List, o.Text));
          if (o.Value == v) line.Value = line.Options.back();
        }
        break;
      case StatementKind::String: {
        Storage *st = StorageOf(s.VarStoreId);
        std::u16string w;
        for (size_t i = 0; st && i + 1 < (size_t)s.Width && s.VarOffset + i + 1 < st->Current.size(); i += 2) {
          const char16_t c = (char16_t)(st->Current[s.VarOffset + i] | st->Current[s.VarOffset + i + 1] << 8);
          if (c == 0) break;
          w.push_back(c);
        }
        line.Value = DxeUtf8(w.c_str());
        break;
      }
      default: break;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace quna
