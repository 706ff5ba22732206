// UCS-2 and 8-bit string primitives.
#include "support/strings/strings.h"

UINTN WideLengthBounded(const CHAR16 *String, UINTN Maximum) {
  if (String == nullptr || Maximum == 0) return 0;
  // Never looks past index Maximum - 1.
  for (UINTN Index = 0;; ++Index) {
    if (String[Index] == 0) return Index;
    if (Index == Maximum - 1) return Maximum;
  }
}

UINTN WideLength(const CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) ++Length;
  return Length;
}

// True when the byte ranges [D, D + DBytes) and [S, S + SBytes) share a byte.
static bool RegionsOverlap(const VOID *D, UINTN DBytes, const VOID *S, UINTN SBytes) {
  const uintptr_t DAt = reinterpret_cast<uintptr_t>(D);
  const uintptr_t SAt = reinterpret_cast<uintptr_t>(S);
  if (DAt < SAt) return SAt < DAt + DBytes;
  return DAt < SAt + SBytes;
}

// Writes Length characters of Source and a terminator at Destination. The
// callers have shown that the regions do not overlap.
static VOID CopyTerminated(CHAR16 *Destination, const CHAR16 *Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) Destination[Index] = Source[Index];
  Destination[Length] = 0;
}

EFI_STATUS WideCopyChecked(CHAR16 *Destination, UINTN DestinationSize, const CHAR16 *Source) {
  if (DestinationSize == 0 || DestinationSize > WIDE_STRING_MAX) return EFI_INVALID_PARAMETER;
  if (Source == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN SourceLength = WideLengthBounded(Source, DestinationSize);
  if (SourceLength >= DestinationSize) return EFI_BUFFER_TOO_SMALL;
  // The whole destination buffer counts, not only the part that would be
  // written, so a source anywhere inside it is refused.
  if (RegionsOverlap(Destination, DestinationSize * sizeof(CHAR16), Source, (SourceLength + 1) * sizeof(CHAR16)))
    return EFI_ACCESS_DENIED;
  CopyTerminated(Destination, Source, SourceLength);
  return EFI_SUCCESS;
}

EFI_STATUS WideAppendChecked(CHAR16 *Destination, UINTN DestinationSize, const CHAR16 *Source) {
  if (DestinationSize == 0 || DestinationSize > WIDE_STRING_MAX) return EFI_INVALID_PARAMETER;
  if (Source == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN DestinationLength = WideLengthBounded(Destination, DestinationSize);
  if (DestinationLength == DestinationSize) return EFI_BAD_BUFFER_SIZE;
  const UINTN Room = DestinationSize - DestinationLength;
  const UINTN SourceLength = WideLengthBounded(Source, Room);
  if (SourceLength >= Room) return EFI_BUFFER_TOO_SMALL;
  if (RegionsOverlap(Destination, DestinationSize * sizeof(CHAR16), Source, (SourceLength + 1) * sizeof(CHAR16)))
    return EFI_ACCESS_DENIED;
  CopyTerminated(Destination + DestinationLength, Source, SourceLength);
  return EFI_SUCCESS;
}

const CHAR16 *WideFind(const CHAR16 *String, const CHAR16 *Pattern) {
  if (Pattern[0] == 0) return String;
  for (const CHAR16 *At = String; *At != 0; ++At) {
    UINTN Index = 0;
    while (Pattern[Index] != 0 && At[Index] == Pattern[Index]) ++Index;
    if (Pattern[Index] == 0) return At;
    // The string ended inside a partial match: no later position can match.
    if (At[Index] == 0) return nullptr;
  }
  return nullptr;
}

BOOLEAN WideSpanEqual(const CHAR16 *A, const CHAR16 *B, const CHAR16 *Start, const CHAR16 *End) {
  const CHAR16 *StartA = WideFind(A, Start);
  const CHAR16 *StartB = WideFind(B, Start);
  if (StartA == nullptr || StartB == nullptr) return FALSE;
  // The end marker is searched from the start marker, so the span includes it.
  const CHAR16 *EndA = WideFind(StartA, End);
  const CHAR16 *EndB = WideFind(StartB, End);
  if (EndA == nullptr || EndB == nullptr) return FALSE;
  const UINTN Length = static_cast<UINTN>(EndA - StartA);
  if (Length != static_cast<UINTN>(EndB - StartB)) return FALSE;
  for (UINTN Index = 0; Index < Length; ++Index)
    if (StartA[Index] != StartB[Index]) return FALSE;
  return TRUE;
}

INTN NarrowCompareBounded(const CHAR8 *A, const CHAR8 *B, UINTN Maximum) {
  if (Maximum == 0) return 0;
  UINTN Index = 0;
  // Stops at A's terminator, at B's terminator, at the first difference or
  // at the last allowed index; the pair there decides.
  while (A[Index] != 0 && B[Index] != 0 && A[Index] == B[Index] && Index != Maximum - 1) ++Index;
  return static_cast<INTN>(static_cast<INT8>(A[Index])) - static_cast<INTN>(static_cast<INT8>(B[Index]));
}
