// FormatCore: validation and the main loop of the print engine.
#include "support/print/print.h"
#include "support/print/print_internal.h"
#include "support/strings/strings.h"

using namespace print_internal;

// Characters before the terminator of an 8-bit string, looking at no more
// than Maximum of them.
static UINTN NarrowLengthBounded(const CHAR8 *String, UINTN Maximum) {
  UINTN Length = 0;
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
    const UINTN FormatLength = WideFormat ? WideLengthBounded(static_cast<const CHAR16 *>(Format), WIDE_STRING_MAX + 1)
                                          : NarrowLengthBounded(static_cast<const CHAR8 *>(Format), WIDE_STRING_MAX + 1);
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
