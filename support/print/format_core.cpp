// FormatCore: validation and the main loop of the print engine.
#include "support/print/print.h"
#include "support/print/print_internal.h"
#include "support/strings/strings.h"

using namespace print_internal;

UINTN print_internal::NarrowLengthBounded(const UINT8 *String, UINTN Maximum) {
  // Four characters per bound check; each is read only after the one before
  // it was found not to be the terminator.
  UINTN Length = 0;
  for (; Maximum - Length >= 4; Length += 4) {
    if (String[Length] == 0) return Length;
    if (String[Length + 1] == 0) return Length + 1;
    if (String[Length + 2] == 0) return Length + 2;
    if (String[Length + 3] == 0) return Length + 3;
  }
  while (Length < Maximum && String[Length] != 0) ++Length;
  return Length;
}

UINTN FormatCore(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, const UINT64 *Arguments,
                 UINTN ArgumentCount) {
  const bool WideOutput = (Mode & OUTPUT_WIDE) != 0;
  const bool WideFormat = (Mode & FORMAT_WIDE) != 0;

  // Validation, in this order; a null format is never read.
  if (BufferSize != 0 && (Buffer == nullptr || Format == nullptr)) return 0;
  if (BufferSize > WIDE_STRING_MAX) return 0;
  if (Format != nullptr) {
    const UINTN FormatLength = WideFormat
                                   ? WideLengthBounded(static_cast<const CHAR16 *>(Format), WIDE_STRING_MAX + 1)
                                   : NarrowLengthBounded(static_cast<const UINT8 *>(Format), WIDE_STRING_MAX + 1);
    if (FormatLength > WIDE_STRING_MAX) return 0;
  }
  if (BufferSize == 0) return 0;

  OutputWriter Output(Buffer, BufferSize, WideOutput);
  FormatReader Reader{static_cast<const UINT8 *>(Format), WideFormat ? 2u : 1u};
  ArgumentReader Slots{Arguments, Arguments != nullptr ? ArgumentCount : 0, 0};
  Scratch Space;

  for (;;) {
    const UINT32 Character = Reader.Peek();
    if (Character == 0 || Output.Full()) break;
    if (InRun(Character)) {
      // A run of ordinary characters takes one round.
      Output.PutRun(Reader);
      continue;
    }
    Reader.Advance();
    // Every round starts with cleared flags, width 0 and precision 1.
    Directive Parsed;
    Item Written;
    if (Character == '%') {
      const UINT32 Conversion = ParseDirective(Reader, Slots, Parsed);
      // A format that ends inside a directive writes nothing for it.
      if (Conversion == 0) break;
      Written = Convert(Conversion, Parsed, Reader, Slots, Space);
    } else {
      Written = ConvertOrdinary(Character, Reader, Space);
    }
    WriteItem(Output, Parsed, Written);
  }
  return Output.Terminate();
}
