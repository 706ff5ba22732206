// The check application's console lines.
#include "harness/uboot/report.h"

#include "support/dxe_services/dxe_services.h"
#include "support/strings/strings.h"

VOID ReportText(const CHAR16 *Text) {
  if (DxeSystemTable == nullptr || DxeSystemTable->ConOut == nullptr) return;
  CHAR16 Line[REPORT_LINE_SIZE + 32];
  WideFormatNarrowPattern(Line, sizeof(Line), REPORT_PREFIX "%s\r\n", Text);
  DxeSystemTable->ConOut->OutputString(DxeSystemTable->ConOut, Line);
}
