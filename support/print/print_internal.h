// The stages of the print engine, shared by its files only.
//
// FormatCore (format_core.cpp) runs one round per directive, line end or run
// of other ordinary characters: the parser (parse.cpp) reads a directive's
// flags, width and precision; a converter (convert.cpp) turns the directive
// and its argument into an Item; the writer (write.cpp) pads and writes the
// item, or the run as it is, into the output buffer.
#pragma once

#include "support/uefi/base.h"

namespace print_internal {

// Characters of a format, 8 or 16 bits each. Read byte by byte, so a UCS-2
// format needs no particular alignment.
struct FormatReader {
  const UINT8 *At;
  UINTN Bytes;  // 1 or 2 per character

  UINT32 Peek() const { return Bytes == 1 ? At[0] : static_cast<UINT32>(At[0] | (At[1] << 8)); }
  VOID Advance() { At += Bytes; }
};

// Characters that a run of ordinary characters can hold: all but the
// terminator, '%' and the line ends, which each need a round of their own.
// All four lie at or below '%'.
inline bool InRun(UINT32 Character) {
  return Character > '%' || (Character != 0 && Character != '%' && Character != '\r' && Character != '\n');
}

// The argument slots. Past the last one every read gives 0 and reads nothing.
struct ArgumentReader {
  const UINT64 *Slots;
  UINTN Count;
  UINTN Next;

  UINT64 Take() { return Next < Count ? Slots[Next++] : 0; }
};

// Per-directive flags; every round of the main loop starts with none.
enum : UINT32 {
  FLAG_LEFT_JUSTIFY = 1u << 0,
  FLAG_SIGN = 1u << 1,       // "+"
  FLAG_BLANK = 1u << 2,      // " "
  FLAG_THOUSANDS = 1u << 3,  // ","
  FLAG_LONG = 1u << 4,       // "l", "L": the whole 64-bit slot
  FLAG_ZERO_PAD = 1u << 5,
  FLAG_HEX = 1u << 6,
  FLAG_WIDTH_GIVEN = 1u << 7,
  FLAG_PRECISION_GIVEN = 1u << 8,  // "." seen
  FLAG_UNSIGNED = 1u << 9,
};

struct Directive {
  UINT32 Flags = 0;
  UINT64 Width = 0;
  UINT64 Precision = 1;
};

// Scratch space of one round: the digits of a 64-bit value, a single
// character, or a GUID, time or status text.
constexpr UINTN SCRATCH_CHARACTERS = 38;
struct Scratch {
  CHAR8 Text[SCRATCH_CHARACTERS];
};

// What one round writes: a terminated text of 8- or 16-bit characters, or a
// number (its digits, a sign character and thousands separators).
struct Item {
  const UINT8 *Text = nullptr;
  bool WideText = false;
  bool Number = false;
  CHAR8 Sign = 0;           // numbers: 0, '+', ' ' or '-'
  bool Separators = false;  // numbers: a ',' after every third digit from the right
  UINTN Digits = 0;         // numbers: digits in Text
  UINT64 Length = 0;        // numbers: digits, separators and sign; texts: set by the writer
};

// Characters before the terminator of an 8-bit string, looking at no more
// than Maximum of them.
UINTN NarrowLengthBounded(const UINT8 *String, UINTN Maximum);

// Parses the directive after a '%' up to and including its conversion
// character, which it returns; 0 when the format ends first (the reader then
// stays at the terminator).
UINT32 ParseDirective(FormatReader &Format, ArgumentReader &Arguments, Directive &Parsed);

// The item of a conversion character; may adjust the directive (numbers change
// flags and precision) and consume the character after a line end.
Item Convert(UINT32 Conversion, Directive &Parsed, FormatReader &Format, ArgumentReader &Arguments, Scratch &Space);

// The item of an ordinary format character (not '%').
Item ConvertOrdinary(UINT32 Character, FormatReader &Format, Scratch &Space);

// The output buffer: Size characters of 8 or 16 bits, the last kept for the
// terminator.
class OutputWriter {
 public:
  OutputWriter(VOID *Buffer, UINTN Size, bool Wide)
      : Buffer_(static_cast<UINT8 *>(Buffer)), Last_(Size - 1), Position_(0), Wide_(Wide) {}
  bool Full() const { return Position_ >= Last_; }
  // Writes one character, or drops it when only the terminator's place is left.
  VOID Put(UINT32 Character);
  // Writes Count copies (none when Count is not positive), stopping when full.
  VOID Repeat(UINT32 Character, INT64 Count);
  // Writes up to Count characters of Text (CharacterBytes 1 or 2 each, read
  // byte by byte), in order, stopping at its terminator or when full; returns
  // the number written.
  UINTN PutText(const UINT8 *Text, UINTN CharacterBytes, UINT64 Count);
  // Writes the run of ordinary characters at Format, stopping when full, and
  // moves Format past those written.
  VOID PutRun(FormatReader &Format);
  // Writes the terminator and returns the number of characters before it.
  UINTN Terminate();

 private:
  VOID Store(UINTN At, UINT32 Character);
  // Characters that still fit before the terminator's place, at most Count.
  UINTN Room(UINT64 Count) const {
    const UINTN Left = Full() ? 0 : Last_ - Position_;
    return Count < Left ? static_cast<UINTN>(Count) : Left;
  }
  UINT8 *Buffer_;
  UINTN Last_;
  UINTN Position_;
  bool Wide_;
};

// Pads and writes one item as the directive asks.
VOID WriteItem(OutputWriter &Output, const Directive &Parsed, Item &Written);

}  // namespace print_internal
