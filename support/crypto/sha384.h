// SHA-384 (FIPS 180-4) of one contiguous byte range, in a single call. The
// context lives on the caller's stack; nothing is allocated.
#pragma once

#include "support/uefi/base.h"

#define SHA384_DIGEST_SIZE 48
#define SHA512_BLOCK_SIZE 128

// Fills Digest (48 bytes) with the SHA-384 of Length bytes at Data. Data is
// only read; with Length 0 it is not read at all.
VOID EFIAPI Sha384HashAll(const VOID *Data, UINTN Length, UINT8 *Digest);

// Runs the SHA-512 compression function over Count consecutive 128-byte
// blocks at Blocks (message words big-endian, any alignment), updating the
// eight words of State in place.
VOID EFIAPI Sha512Compress(UINT64 *State, const UINT8 *Blocks, UINTN Count);
