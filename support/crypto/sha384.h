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

// The round paths: the x86-64 baseline, and one that uses BMI1 and BMI2
// (rorx, andn) where the processor has them, both in assembly; and the
// rounds in C++, the reference that the tests compare the others with.
#define SHA384_ROUNDS_BASELINE 0
#define SHA384_ROUNDS_BMI 1
#define SHA384_ROUNDS_REFERENCE 2

// CPUID leaf 7 (structured extended features), sub-leaf 0, EBX bits.
#define CPUID_STRUCTURED_FEATURES 7
#define CPUID_7_EBX_BMI1 (1u << 3)
#define CPUID_7_EBX_BMI2 (1u << 8)

// Asks the processor (CPUID leaf 7) and uses the BMI path when it has both
// BMI1 and BMI2, else the baseline; returns the path chosen. Until it is
// called, the baseline runs.
UINT32 EFIAPI Sha384ChooseRounds(VOID);

// Uses the given path (tests and benchmarks force each in turn).
VOID EFIAPI Sha384UseRounds(UINT32 Path);

// The path in use, for the tests of the modules that choose one.
UINT32 EFIAPI Sha384RoundsInUse(VOID);
