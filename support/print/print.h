// The formatted print engine: one core, FormatCore, that turns a format and a
// list of argument slots into UCS-2 or 8-bit text in the caller's buffer;
// three entry points that choose the character widths and pack their
// arguments; and ValueToWideText, which writes one number as UCS-2 text.
//
// The engine allocates nothing, always terminates its output and silently
// drops what does not fit. Besides the usual integer conversions it prints
// UCS-2 ("%s", "%S") and 8-bit ("%a") strings, GUIDs ("%g"), EFI_TIME values
// ("%t") and EFI_STATUS codes by name ("%r"). Hexadecimal digits are always
// upper case.
#pragma once

#include "support/uefi/base.h"

// Mode flags of FormatCore: 16-bit output characters, 16-bit format characters.
#define OUTPUT_WIDE 0x40
#define FORMAT_WIDE 0x100

// ValueToWideText flags: hexadecimal, zero-padded to the width. 0 is decimal.
#define VALUE_TEXT_HEX_ZERO_PADDED 0xA0

// Formats into Buffer, which holds BufferSize characters of the output width
// (1 to WIDE_STRING_MAX). Arguments holds ArgumentCount 8-byte slots, one per
// argument; a directive past the last slot reads 0 (a string, GUID or time
// directive then prints its null text), and nothing beyond the list is read.
// Returns the number of characters written before the terminator; 0, with
// nothing written, for a null buffer or format (with a non-zero size), a size
// of 0 or above WIDE_STRING_MAX, or a format longer than WIDE_STRING_MAX
// characters. A null format is never read.
UINTN FormatCore(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, const UINT64 *Arguments,
                 UINTN ArgumentCount);

// Writes Value as UCS-2 text of Width characters and a terminator into Buffer
// (BufferSize bytes). Flags 0: decimal, the width lowered to the number of
// digits; VALUE_TEXT_HEX_ZERO_PADDED: hexadecimal with leading zeros up to the
// width. Digits beyond the width are cut, least significant first.
// EFI_INVALID_PARAMETER for a null buffer, a size above 2 * WIDE_STRING_MAX + 1
// bytes or any other flags; EFI_BUFFER_TOO_SMALL when the text and its
// terminator do not fit. Nothing is written on failure.
EFI_STATUS ValueToWideText(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, UINT64 Value, UINTN Width);

// How one argument of the entry points becomes a slot: signed integers are
// sign-extended and unsigned ones zero-extended to 64 bits, characters
// (char, char8_t, char16_t, char32_t) zero-extended, enumerations by their
// underlying type, pointers by their address. Anything else (floating point,
// records) does not compile.
namespace print_arguments {

constexpr UINT64 Slot(signed char Value) { return static_cast<UINT64>(static_cast<INT64>(Value)); }
constexpr UINT64 Slot(short Value) { return static_cast<UINT64>(static_cast<INT64>(Value)); }
constexpr UINT64 Slot(int Value) { return static_cast<UINT64>(static_cast<INT64>(Value)); }
constexpr UINT64 Slot(long Value) { return static_cast<UINT64>(static_cast<INT64>(Value)); }
constexpr UINT64 Slot(long long Value) { return static_cast<UINT64>(static_cast<INT64>(Value)); }
constexpr UINT64 Slot(unsigned char Value) { return Value; }
constexpr UINT64 Slot(unsigned short Value) { return Value; }
constexpr UINT64 Slot(unsigned int Value) { return Value; }
constexpr UINT64 Slot(unsigned long Value) { return Value; }
constexpr UINT64 Slot(unsigned long long Value) { return Value; }
constexpr UINT64 Slot(bool Value) { return Value ? 1 : 0; }
constexpr UINT64 Slot(char Value) { return static_cast<unsigned char>(Value); }
constexpr UINT64 Slot(char8_t Value) { return Value; }
constexpr UINT64 Slot(char16_t Value) { return Value; }
constexpr UINT64 Slot(char32_t Value) { return Value; }
constexpr UINT64 Slot(decltype(nullptr)) { return 0; }
template <typename T>
inline UINT64 Slot(T *Pointer) {
  return reinterpret_cast<UINTN>(Pointer);
}
template <typename T>
requires(__is_enum(T)) constexpr UINT64 Slot(T Value) { return Slot(static_cast<__underlying_type(T)>(Value)); }
UINT64 Slot(float) = delete;
UINT64 Slot(double) = delete;
UINT64 Slot(long double) = delete;

}  // namespace print_arguments

// The packing rules, checked by both compilers wherever this header is used.
static_assert(print_arguments::Slot(static_cast<INT8>(-1)) == 0xFFFFFFFFFFFFFFFFULL, "signed: sign-extended");
static_assert(print_arguments::Slot(static_cast<INT32>(-2)) == 0xFFFFFFFFFFFFFFFEULL, "signed: sign-extended");
static_assert(print_arguments::Slot(static_cast<UINT8>(0xFF)) == 0xFF, "unsigned: zero-extended");
static_assert(print_arguments::Slot(static_cast<UINT32>(0xFFFFFFFF)) == 0xFFFFFFFFULL, "unsigned: zero-extended");
static_assert(print_arguments::Slot(static_cast<CHAR8>(0xE9)) == 0xE9, "characters: zero-extended");
static_assert(print_arguments::Slot(static_cast<CHAR16>(0xFFFF)) == 0xFFFF, "characters: zero-extended");
static_assert(print_arguments::Slot(EFI_NOT_FOUND) == EFI_NOT_FOUND, "status codes: all 64 bits");

// The entry points. Sizes are in bytes; the result is FormatCore's. The slot
// array has one spare element so that it is never empty.

// UCS-2 output from a UCS-2 format.
template <typename... Arguments>
inline UINTN WideFormat(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, Arguments... Values) {
  const UINT64 Slots[sizeof...(Arguments) + 1] = {print_arguments::Slot(Values)..., 0};
  return FormatCore(Buffer, BufferSize / sizeof(CHAR16), OUTPUT_WIDE | FORMAT_WIDE, Format, Slots,
                    sizeof...(Arguments));
}

// UCS-2 output from an 8-bit format.
template <typename... Arguments>
inline UINTN WideFormatNarrowPattern(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, Arguments... Values) {
  const UINT64 Slots[sizeof...(Arguments) + 1] = {print_arguments::Slot(Values)..., 0};
  return FormatCore(Buffer, BufferSize / sizeof(CHAR16), OUTPUT_WIDE, Format, Slots, sizeof...(Arguments));
}

// 8-bit output from an 8-bit format.
template <typename... Arguments>
inline UINTN NarrowFormat(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, Arguments... Values) {
  const UINT64 Slots[sizeof...(Arguments) + 1] = {print_arguments::Slot(Values)..., 0};
  return FormatCore(Buffer, BufferSize, 0, Format, Slots, sizeof...(Arguments));
}
