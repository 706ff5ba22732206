// The parser: flags, width and precision of one directive.
#include "support/print/print_internal.h"

namespace print_internal {

static bool IsDigit(UINT32 Character) { return Character >= '0' && Character <= '9'; }

UINT32 ParseDirective(FormatReader &Format, ArgumentReader &Arguments, Directive &Parsed) {
  for (;;) {
    const UINT32 Character = Format.Peek();
    if (Character == 0) return 0;
    Format.Advance();
    switch (Character) {
      case '-': Parsed.Flags |= FLAG_LEFT_JUSTIFY; break;
      case '+': Parsed.Flags |= FLAG_SIGN; break;
      case ' ': Parsed.Flags |= FLAG_BLANK; break;
      case ',': Parsed.Flags |= FLAG_THOUSANDS; break;
      case '.': Parsed.Flags |= FLAG_PRECISION_GIVEN; break;
      case 'l':
      case 'L': Parsed.Flags |= FLAG_LONG; break;
      case '*': {
        // The whole slot, even without "l".
        const UINT64 Value = Arguments.Take();
        if (Parsed.Flags & FLAG_PRECISION_GIVEN) {
          Parsed.Precision = Value;
        } else {
          Parsed.Width = Value;
          Parsed.Flags |= FLAG_WIDTH_GIVEN;
        }
        break;
      }
      default: {
        if (!IsDigit(Character)) return Character;  // the conversion character
        // A leading "0" asks for zero-padding (not after ".") and is also
        // the first digit of the number.
        if (Character == '0' && !(Parsed.Flags & FLAG_PRECISION_GIVEN)) Parsed.Flags |= FLAG_ZERO_PAD;
        UINT64 Number = Character - '0';
        while (IsDigit(Format.Peek())) {
          Number = Number * 10 + (Format.Peek() - '0');
          Format.Advance();
        }
        if (Parsed.Flags & FLAG_PRECISION_GIVEN) {
          Parsed.Precision = Number;
        } else {
          Parsed.Width = Number;
          Parsed.Flags |= FLAG_WIDTH_GIVEN;
        }
        break;
      }
    }
  }
}

}  // namespace print_internal
