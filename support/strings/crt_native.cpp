// The C library functions that the compiler may call on its own in
// freestanding code (structure copies, zero initialisation, loops it
// recognises), defined from the memory primitives. Image build only: the host
// build keeps the C library's, and with it the sanitizers' interceptors.
#include "support/strings/strings.h"

#if QUNA_IMAGE_BUILD

extern "C" {

VOID *memcpy(VOID *Destination, const VOID *Source, size_t Size) { return CopyBytes(Destination, Source, Size); }

VOID *memmove(VOID *Destination, const VOID *Source, size_t Size) { return CopyBytes(Destination, Source, Size); }

VOID *memset(VOID *Buffer, int Value, size_t Size) { return FillBytes(Buffer, Size, static_cast<UINT8>(Value)); }

// CompareBytes returns a byte difference, -255 to 255, which an int holds.
int memcmp(const VOID *A, const VOID *B, size_t Size) { return static_cast<int>(CompareBytes(A, B, Size)); }

}  // extern "C"

#endif
