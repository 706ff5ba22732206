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
  if (Count <= 0) return;
  const UINTN Fits = Room(static_cast<UINT64>(Count));
  if (Wide_) {
    for (UINTN Index = 0; Index < Fits; ++Index) Store(Position_ + Index, Character);
  } else {
    UINT8 *To = Buffer_ + Position_;
    for (UINTN Index = 0; Index < Fits; ++Index) To[Index] = static_cast<UINT8>(Character);
  }
  Position_ += Fits;
}

// Each character is read just before it is stored, and a terminator ends the
// text early, as one Put after the other would do; so the result is the same
// even for a text that lies in the output buffer.
UINTN OutputWriter::PutText(const UINT8 *Text, UINTN CharacterBytes, UINT64 Count) {
  const UINTN Fits = Room(Count);
  UINTN Index = 0;
  if (CharacterBytes == 1 && !Wide_) {
    UINT8 *To = Buffer_ + Position_;
    for (; Index < Fits && Text[Index] != 0; ++Index) To[Index] = Text[Index];
  } else if (CharacterBytes == 1) {
    for (; Index < Fits && Text[Index] != 0; ++Index) Store(Position_ + Index, Text[Index]);
  } else {
    for (; Index < Fits; ++Index) {
      const UINT32 Character = static_cast<UINT32>(Text[2 * Index] | (Text[2 * Index + 1] << 8));
      if (Character == 0) break;
      Store(Position_ + Index, Character);
    }
  }
  Position_ += Index;
  return Index;
}

// Ordinary characters carry no width or precision: each is written as it is.
// Each is read, and known to belong to the run, just before it is stored, as
// in one round per character.
VOID OutputWriter::PutRun(FormatReader &Format) {
  const UINTN Fits = Room(~UINT64{0});
  const UINT8 *At = Format.At;
  UINTN Index = 0;
  if (Format.Bytes == 1 && !Wide_) {
    UINT8 *To = Buffer_ + Position_;
    for (; Index < Fits && InRun(At[Index]); ++Index) To[Index] = At[Index];
  } else {
    for (; Index < Fits; ++Index) {
      const UINT32 Character =
          Format.Bytes == 1 ? At[Index] : static_cast<UINT32>(At[2 * Index] | (At[2 * Index + 1] << 8));
      if (!InRun(Character)) break;
      Store(Position_ + Index, Character);
    }
  }
  Position_ += Index;
  Format.At += Index * Format.Bytes;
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
  const bool Padded = (Parsed.Flags & FLAG_WIDTH_GIVEN) != 0;
  const bool Left = (Parsed.Flags & FLAG_LEFT_JUSTIFY) != 0;
  UINT64 Precision = Parsed.Precision;
  if (!Written.Number && Precision == 0 && !(Parsed.Flags & FLAG_PRECISION_GIVEN) && (Left || !Padded)) {
    // A whole string with nothing before it: its length is the number of
    // characters written, so it is measured while it is written. Should the
    // output fill up first, the padding after it is dropped anyway.
    Written.Length = Output.PutText(Written.Text, Written.WideText ? 2 : 1, ~UINT64{0});
    if (Padded) Output.Repeat(' ', static_cast<INT64>(Parsed.Width - Written.Length));
    return;
  }
  if (!Written.Number) {
    // A text's length stops at its terminator, and at the precision if one was given.
    const UINT64 Limit = (Parsed.Flags & FLAG_PRECISION_GIVEN) ? Precision : ~UINT64{0};
    const UINT8 *Text = Written.Text;
    UINT64 Length = 0;
    if (Written.WideText) {
      while (Length < Limit && (Text[2 * Length] | Text[2 * Length + 1]) != 0) ++Length;
    } else {
      Length = NarrowLengthBounded(Text, Limit);
    }
    Written.Length = Length;
  }
  const UINT64 Length = Written.Length;
  if (Precision < Length) Precision = Length;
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
  if (!Written.Separators) {
    // A text's length stops before its terminator, and a number's length is
    // its sign and digits.
    if (Index < Length) Output.PutText(Written.Text, Written.WideText ? 2 : 1, Length - Index);
    if (Padded && Left) Output.Repeat(' ', WidthPad);
    return;
  }
  // Digits written since the last separator: the first group is short when
  // the number of digits is not a multiple of 3.
  UINTN Group = (3 - Written.Digits % 3) % 3;
  for (UINT64 At = 0; Index < Length && TextAt(Written, At) != 0; ++At) {
    Output.Put(TextAt(Written, At));
    ++Index;
    if (++Group == 3) {
      Group = 0;
      ++Index;  // the separator's place in the length
      if (Index < Length) Output.Put(',');
    }
  }

  if (Padded && Left) Output.Repeat(' ', WidthPad);
}

}  // namespace print_internal
