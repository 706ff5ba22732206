// The check application's report: one line per step on the firmware's text
// console, each starting with REPORT_PREFIX so that the test driver can tell
// them from the firmware's own output.
#pragma once

#include "support/print/print.h"
#include "support/uefi/system_table.h"

#define REPORT_PREFIX "driver-check: "
#define REPORT_LINE_SIZE 256

// The two members of the text output protocol (UEFI 2.10, section 12.4)
// that the report uses; the rest of the table is not read.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
};

// Writes one line: the prefix, the formatted text, CR LF. A line longer than
// REPORT_LINE_SIZE characters is cut.
VOID ReportText(const CHAR16 *Text);

template <typename... Arguments>
VOID Report(const CHAR8 *Format, Arguments... Values) {
  CHAR16 Line[REPORT_LINE_SIZE];
  WideFormatNarrowPattern(Line, sizeof(Line), Format, Values...);
  ReportText(Line);
}
