// The writer: padding, sign, zero fill, separators and the characters of one
// item, each dropped once only the terminator's place is left.
#include "support/print/print_internal.h"

namespace print_internal {

VOID OutputWriter::Store(UINTN At, UINT32 Character) {
  if (Wide_) {
    Buffer_[2 * At] = static_cast<UINT8>(Character & 0xFF);
    Buffer_[2 * At + 1] = static_cast<UINT8>((Character >> 8) & 0xFF);
  } else {
    // A UCS-2 character keeps only its low 8 bits.
    Buffer_[At] = static_cast<UINT8>(Character & 0xFF);
  }
}

VOID OutputWriter::Put(UINT32 Character) {
  if (Full()) return;
  Store(Position_++, Character);
}

VOID OutputWriter::Repeat(UINT32 Character, INT64 Count) {
  for (INT64 Index = 0; Index < Count && !Full(); ++Index) Store(Position_++, Character);
}

UINTN OutputWriter::Terminate() {
  Store(Position_, 0);
  return Position_;
}

// Character Index of an item's text; a UCS-2 character is the terminator only
// when both of its bytes are 0.
static UINT32 TextAt(const Item &Written, UINT64 Index) {
  if (!Written.WideText) return Written.Text[Index];
  return static_cast<UINT32>(Written.Text[2 * Index] | (Written.Text[2 * Index + 1] << 8));
}

VOID WriteItem(OutputWriter &Output, const Directive &Parsed, Item &Written) {
  UINT64 Precision = Parsed.Precision;
  if (!Written.Number) {
    // A text's length stops at its terminator, and at the precision if one was given.
    UINT64 Length = 0;
    while (TextAt(Written, Length) != 0 && (!(Parsed.Flags & FLAG_PRECISION_GIVEN) || Length < Precision)) ++Length;
    Written.Length = Length;
  }
  const UINT64 Length = Written.Length;
  if (Precision < Length) Precision = Length;

  const bool Padded = (Parsed.Flags & FLAG_WIDTH_GIVEN) != 0;
  const bool Left = (Parsed.Flags & FLAG_LEFT_JUSTIFY) != 0;
  // Width and precision may come from any 64-bit slot; the differences are
  // taken as signed counts, so a width below the precision pads nothing.
  const INT64 WidthPad = static_cast<INT64>(Parsed.Width - Precision);
  const INT64 PrecisionPad = static_cast<INT64>(Precision - Length);

  if (Padded && !Left) Output.Repeat(' ', WidthPad);
  if (Written.Number) {
    if (Written.Sign != 0) Output.Put(static_cast<UINT8>(Written.Sign));
    Output.Repeat('0', PrecisionPad);
  } else {
    Output.Repeat(' ', PrecisionPad);
  }

  // The sign, when there is one, counts as the length's first character.
  UINT64 Index = Written.Sign != 0 ? 1 : 0;
  // Digits written since the last separator: the first group is short when
  // the number of digits is not a multiple of 3.
  UINTN Group = (3 - Written.Digits % 3) % 3;
  for (UINT64 At = 0; Index < Length && TextAt(Written, At) != 0; ++At) {
    Output.Put(TextAt(Written, At));
    ++Index;
    if (Written.Separators && ++Group == 3) {
      Group = 0;
      ++Index;  // the separator's place in the length
      if (Index < Length) Output.Put(',');
    }
  }

  if (Padded && Left) Output.Repeat(' ', WidthPad);
}

}  // namespace print_internal
