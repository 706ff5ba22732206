// The converters: one per family of conversion characters. Each turns a
// directive and its argument slot into an Item for the writer.
#include "support/print/print.h"
#include "support/print/print_internal.h"
#include "support/strings/strings.h"
#include "support/uefi/system_table.h"

namespace print_internal {

namespace {

const CHAR8 DIGITS[] = "0123456789ABCDEF";

// "00" to "99", so that decimal digits come two per division.
struct DigitPairs {
  CHAR8 Text[200];
  constexpr DigitPairs() : Text() {
    for (int Pair = 0; Pair < 100; ++Pair) {
      Text[2 * Pair] = static_cast<CHAR8>('0' + Pair / 10);
      Text[2 * Pair + 1] = static_cast<CHAR8>('0' + Pair % 10);
    }
  }
};
constexpr DigitPairs DIGIT_PAIRS;

const CHAR8 NULL_STRING_TEXT[] = "<null string>";
const CHAR8 NULL_GUID_TEXT[] = "<null guid>";
const CHAR8 NULL_TIME_TEXT[] = "<null time>";

// Names of the warning codes 0 to 7.
const CHAR8 *const WARNING_NAMES[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};

// Names of the error codes 1 to 35 (the top bit set).
const CHAR8 *const ERROR_NAMES[] = {
    "Load Error",           "Invalid Parameter",  "Unsupported",
    "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
    "Device Error",         "Write Protected",    "Out of Resources",
    "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",        "Not Found",          "Access Denied",
    "No Response",          "No mapping",         "Time out",
    "Not started",          "Already started",    "Aborted",
    "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",         "Reserved (29)",      "Reserved (30)",
    "End of File",          "Invalid Language",   "Compromised Data",
    "IP Address Conflict",  "HTTP Error",
};
static_assert(sizeof(WARNING_NAMES) / sizeof(WARNING_NAMES[0]) == 8, "warnings 0 to 7");
static_assert(sizeof(ERROR_NAMES) / sizeof(ERROR_NAMES[0]) == 35, "errors 1 to 35");

Item NarrowText(const CHAR8 *Text) {
  Item Result;
  Result.Text = reinterpret_cast<const UINT8 *>(Text);
  return Result;
}

Item WideText(const VOID *Text) {
  Item Result;
  Result.Text = static_cast<const UINT8 *>(Text);
  Result.WideText = true;
  return Result;
}

// One 16-bit character and its terminator, kept in the scratch space.
Item Character(UINT32 Value, Scratch &Space) {
  Space.Text[0] = static_cast<CHAR8>(Value & 0xFF);
  Space.Text[1] = static_cast<CHAR8>((Value >> 8) & 0xFF);
  Space.Text[2] = 0;
  Space.Text[3] = 0;
  return WideText(Space.Text);
}

// "\r" followed by "\n" and "\n" followed by "\r" are one line end; either
// character alone is "\r" or "\r\n".
Item LineEnd(UINT32 Character, FormatReader &Format) {
  if (Character == '\r') {
    if (Format.Peek() != '\n') return NarrowText("\r");
  } else if (Format.Peek() != '\r') {
    return NarrowText("\r\n");
  }
  Format.Advance();
  return NarrowText("\r\n");
}

Item Number(UINT32 Conversion, Directive &Parsed, UINT64 Slot, Scratch &Space) {
  UINT32 Flags = Parsed.Flags;
  switch (Conversion) {
    case 'p':
      // A pointer: all 64 bits, zero-padded hexadecimal, never a sign.
      Flags &= ~(FLAG_SIGN | FLAG_BLANK);
      Flags |= FLAG_LONG | FLAG_ZERO_PAD | FLAG_HEX;
      break;
    case 'X': Flags |= FLAG_ZERO_PAD | FLAG_HEX; break;
    case 'x': Flags |= FLAG_HEX; break;
    case 'u':
      Flags &= ~FLAG_SIGN;
      Flags |= FLAG_UNSIGNED;
      break;
    default: break;  // 'd'
  }

  // Without "l" the slot is an int: its low 32 bits, sign-extended.
  const INT64 Value = (Flags & FLAG_LONG) ? static_cast<INT64>(Slot) : static_cast<INT64>(static_cast<INT32>(Slot));
  Item Result;
  Result.Number = true;
  Result.Sign = (Flags & FLAG_SIGN) ? '+' : (Flags & FLAG_BLANK) ? ' ' : 0;
  UINT64 Magnitude = static_cast<UINT64>(Value);
  UINT32 Radix = 10;
  if (Flags & FLAG_HEX) {
    Radix = 16;
    if (!(Flags & FLAG_LONG)) Magnitude = static_cast<UINT32>(Value);
  } else {
    if (Flags & FLAG_THOUSANDS) {
      Result.Separators = true;
      Parsed.Precision = 1;
      Flags &= ~FLAG_ZERO_PAD;
    }
    if (Value < 0 && !(Flags & FLAG_UNSIGNED)) {
      Result.Sign = '-';
      Magnitude = 0 - static_cast<UINT64>(Value);
    } else if ((Flags & FLAG_UNSIGNED) && !(Flags & FLAG_LONG)) {
      Magnitude = static_cast<UINT32>(Value);
    }
  }

  // Digits, most significant first, end at the scratch space's last byte.
  CHAR8 *const End = Space.Text + SCRATCH_CHARACTERS - 1;
  *End = 0;
  CHAR8 *First = End;
  // Separate loops for the two radixes, so that each divides by a constant
  // (a shift, or a multiplication) instead of by a variable; decimal digits
  // come in pairs, which halves the chain of divisions.
  if (Magnitude != 0 || Parsed.Precision != 0) {
    if (Radix == 16) {
      do {
        *--First = DIGITS[Magnitude & 15];
        Magnitude >>= 4;
      } while (Magnitude != 0);
    } else {
      for (; Magnitude >= 100; Magnitude /= 100) {
        First -= 2;
        First[0] = DIGIT_PAIRS.Text[2 * (Magnitude % 100)];
        First[1] = DIGIT_PAIRS.Text[2 * (Magnitude % 100) + 1];
      }
      if (Magnitude >= 10) {
        First -= 2;
        First[0] = DIGIT_PAIRS.Text[2 * Magnitude];
        First[1] = DIGIT_PAIRS.Text[2 * Magnitude + 1];
      } else {
        *--First = DIGITS[Magnitude];
      }
    }
  }
  Result.Text = reinterpret_cast<const UINT8 *>(First);
  Result.Digits = static_cast<UINTN>(End - First);
  Result.Length = Result.Digits;
  if (Result.Separators && Result.Digits != 0) Result.Length += (Result.Digits - 1) / 3;
  if (Result.Sign != 0) {
    ++Result.Length;
    ++Parsed.Precision;
  }
  if ((Flags & FLAG_ZERO_PAD) && (Flags & FLAG_WIDTH_GIVEN) && !(Flags & (FLAG_LEFT_JUSTIFY | FLAG_PRECISION_GIVEN)))
    Parsed.Precision = Parsed.Width;
  return Result;
}

// A GUID's fields are read through a copy, so the pointer needs no alignment.
Item Guid(UINT64 Slot, Scratch &Space) {
  const VOID *Pointer = reinterpret_cast<const VOID *>(static_cast<UINTN>(Slot));
  if (Pointer == nullptr) return NarrowText(NULL_GUID_TEXT);
  EFI_GUID Value;
  CopyBytes(&Value, Pointer, sizeof(Value));
  NarrowFormat(Space.Text, SCRATCH_CHARACTERS, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Value.Data1,
               Value.Data2, Value.Data3, Value.Data4[0], Value.Data4[1], Value.Data4[2], Value.Data4[3], Value.Data4[4],
               Value.Data4[5], Value.Data4[6], Value.Data4[7]);
  return NarrowText(Space.Text);
}

Item Time(UINT64 Slot, Scratch &Space) {
  const VOID *Pointer = reinterpret_cast<const VOID *>(static_cast<UINTN>(Slot));
  if (Pointer == nullptr) return NarrowText(NULL_TIME_TEXT);
  EFI_TIME Value;
  CopyBytes(&Value, Pointer, sizeof(Value));
  NarrowFormat(Space.Text, SCRATCH_CHARACTERS, "%02d/%02d/%04d  %02d:%02d", Value.Month, Value.Day, Value.Year,
               Value.Hour, Value.Minute);
  return NarrowText(Space.Text);
}

Item Status(UINT64 Slot, Scratch &Space) {
  if (Slot & EFI_ERROR_BIT) {
    const UINT64 Code = Slot & ~EFI_ERROR_BIT;
    if (Code >= 1 && Code <= 35) return NarrowText(ERROR_NAMES[Code - 1]);
  } else if (Slot <= 7) {
    return NarrowText(WARNING_NAMES[Slot]);
  }
  // Any other code: its low 32 bits in hexadecimal.
  NarrowFormat(Space.Text, SCRATCH_CHARACTERS, "%08X", Slot);
  return NarrowText(Space.Text);
}

Item String(UINT32 Conversion, Directive &Parsed, UINT64 Slot) {
  // Strings print in full unless a precision was given.
  if (!(Parsed.Flags & FLAG_PRECISION_GIVEN)) Parsed.Precision = 0;
  const VOID *Pointer = reinterpret_cast<const VOID *>(static_cast<UINTN>(Slot));
  if (Pointer == nullptr) return NarrowText(NULL_STRING_TEXT);
  return Conversion == 'a' ? NarrowText(static_cast<const CHAR8 *>(Pointer)) : WideText(Pointer);
}

}  // namespace

Item Convert(UINT32 Conversion, Directive &Parsed, FormatReader &Format, ArgumentReader &Arguments, Scratch &Space) {
  switch (Conversion) {
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p': return Number(Conversion, Parsed, Arguments.Take(), Space);
    case 'c': return Character(static_cast<UINT32>(Arguments.Take() & 0xFFFF), Space);
    case 's':
    case 'S':
    case 'a': return String(Conversion, Parsed, Arguments.Take());
    case 'g': return Guid(Arguments.Take(), Space);
    case 't': return Time(Arguments.Take(), Space);
    case 'r': return Status(Arguments.Take(), Space);
    case '\r':
    case '\n': return LineEnd(Conversion, Format);
    default: return Character(Conversion, Space);  // "%%" and anything unknown print themselves
  }
}

Item ConvertOrdinary(UINT32 Ordinary, FormatReader &Format, Scratch &Space) {
  if (Ordinary == '\r' || Ordinary == '\n') return LineEnd(Ordinary, Format);
  return Character(Ordinary, Space);
}

}  // namespace print_internal
