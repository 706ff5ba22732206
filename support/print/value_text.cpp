// ValueToWideText: one number as UCS-2 text of a given width.
#include "support/print/print.h"
#include "support/strings/strings.h"

EFI_STATUS ValueToWideText(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, UINT64 Value, UINTN Width) {
  if (Buffer == nullptr || BufferSize > 2 * WIDE_STRING_MAX + 1) return EFI_INVALID_PARAMETER;
  if (Flags != 0 && Flags != VALUE_TEXT_HEX_ZERO_PADDED) return EFI_INVALID_PARAMETER;
  const bool Hex = Flags == VALUE_TEXT_HEX_ZERO_PADDED;
  const UINT64 Radix = Hex ? 16 : 10;

  // Digits, most significant first (20 at most).
  CHAR8 Digits[20];
  UINTN Count = 0;
  for (UINT64 Rest = Value;; Rest /= Radix) {
    ++Count;
    if (Rest < Radix) break;
  }
  UINT64 Rest = Value;
  for (UINTN Index = Count; Index > 0; --Index, Rest /= Radix) Digits[Index - 1] = "0123456789ABCDEF"[Rest % Radix];

  // Decimal text is never padded.
  if (!Hex && Width > Count) Width = Count;
  // The text and its terminator: (Width + 1) * 2 bytes, compared without overflow.
  if (Width >= BufferSize / sizeof(CHAR16)) return EFI_BUFFER_TOO_SMALL;

  UINTN Position = 0;
  if (Hex)
    for (; Position + Count < Width; ++Position) Buffer[Position] = u'0';
  for (UINTN Index = 0; Position < Width; ++Index, ++Position) Buffer[Position] = static_cast<CHAR16>(Digits[Index]);
  Buffer[Width] = 0;
  return EFI_SUCCESS;
}
