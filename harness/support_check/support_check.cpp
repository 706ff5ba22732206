// The support library as the images build it, run on the emulated processor:
// the boot harness loads this image like a PEI module and calls its entry
// point. It hashes messages with SHA-384 on each round path, moves and
// compares bytes with the memory primitives and formats values with the print
// engine, and writes every result to the debug console; the test driver
// computes what each line must say (OpenSSL's digests, Python's formatting
// and byte moves) and compares.
#include "support/cpu/cpu.h"
#include "support/crypto/sha384.h"
#include "support/print/print.h"
#include "support/strings/strings.h"
#include "support/uefi/pi_pei.h"

#define DEBUG_CONSOLE_PORT 0xE9

template <typename... Arguments>
static void Say(const CHAR8 *Format, Arguments... Values) {
  CHAR8 Line[512];
  NarrowFormat(Line, sizeof(Line), Format, Values...);
  for (const CHAR8 *p = Line; *p != 0; ++p) CpuIoWrite8(DEBUG_CONSOLE_PORT, static_cast<UINT8>(*p));
  CpuIoWrite8(DEBUG_CONSOLE_PORT, '\n');
}

// A digest in hexadecimal, terminated.
static void Hex(CHAR8 (&Out)[2 * SHA384_DIGEST_SIZE + 1], const UINT8 (&Digest)[SHA384_DIGEST_SIZE]) {
  static const CHAR8 Digits[] = "0123456789abcdef";
  for (UINTN i = 0; i < SHA384_DIGEST_SIZE; ++i) {
    Out[2 * i] = Digits[Digest[i] >> 4];
    Out[2 * i + 1] = Digits[Digest[i] & 0xF];
  }
  Out[2 * SHA384_DIGEST_SIZE] = 0;
}

// The messages: byte i of the pattern is (i * 167 + 13) mod 256, hashed from
// an offset (the compression function takes any alignment) for each length:
// the padding's edges (111, 112, 127, 128 and 129 bytes), several blocks.
#define MESSAGE_MAX 4096
#define MESSAGE_SIZE (MESSAGE_MAX + 8)
static const UINTN Lengths[] = {0, 1, 3, 111, 112, 127, 128, 129, 255, 256, 1000, MESSAGE_MAX};

static void HashAll(const UINT8 *Message, const CHAR8 *Rounds) {
  for (UINTN Offset = 0; Offset < 2; ++Offset) {
    for (UINTN Length : Lengths) {
      UINT8 Digest[SHA384_DIGEST_SIZE];
      Sha384HashAll(Message + Offset, Length, Digest);
      CHAR8 Text[2 * SHA384_DIGEST_SIZE + 1];
      Hex(Text, Digest);
      Say("support: sha384 rounds=%a offset=%d length=%d digest=%a", Rounds, Offset, Length, Text);
    }
  }
}

// Moves within one buffer (CopyBytes must handle overlap either way), fills
// and comparisons, at sizes around the widths a loop takes at once and around
// 2048 bytes, from where the images copy and fill with string instructions
// (code that only the image build has). Each result is shown as the SHA-384
// of the whole buffer, whose baseline rounds the digest lines check.
#define BUFFER_SIZE 4400
static void Pattern(UINT8 *Buffer) {
  for (UINTN i = 0; i < BUFFER_SIZE; ++i) Buffer[i] = static_cast<UINT8>(i * 7 + 1 + (i >> 8) * 13);
}

static void ShowBuffer(const CHAR8 *What, UINTN A, UINTN B, UINTN Size, const UINT8 *Buffer) {
  UINT8 Digest[SHA384_DIGEST_SIZE];
  Sha384HashAll(Buffer, BUFFER_SIZE, Digest);
  CHAR8 Text[2 * SHA384_DIGEST_SIZE + 1];
  Hex(Text, Digest);
  Say("support: %a a=%d b=%d size=%d buffer-sha384=%a", What, A, B, Size, Text);
}

static void Memory(UINT8 *Buffer, UINT8 *Other) {
  // Destination offset, source offset, size.
  static const UINTN Moves[][3] = {{8, 0, 33},      {0, 8, 33},     {1, 0, 64},    {0, 1, 64},      {3, 5, 17},
                                   {5, 3, 17},      {16, 16, 9},    {2, 70, 0},    {0, 64, 16},     {0, 65, 65},
                                   {65, 0, 65},     {100, 0, 100},  {99, 0, 100},  {0, 100, 2047},  {0, 100, 2048},
                                   {100, 0, 2048},  {1, 0, 2049},   {0, 1, 4096},  {2047, 0, 2048}, {2048, 0, 2048},
                                   {0, 2047, 2048}, {3, 4099, 300}, {4099, 3, 300}};
  for (const auto &M : Moves) {
    Pattern(Buffer);
    CopyBytes(Buffer + M[0], Buffer + M[1], M[2]);
    ShowBuffer("copy", M[0], M[1], M[2], Buffer);
  }
  static const UINTN Fills[][2] = {{0, 80},  {1, 31},   {7, 1},    {9, 0},   {13, 64},
                                   {13, 65}, {5, 2047}, {5, 2048}, {3, 4000}};
  for (const auto &F : Fills) {
    Pattern(Buffer);
    FillBytes(Buffer + F[0], F[1], 0xA5);
    ShowBuffer("fill", F[0], 0xA5, F[1], Buffer);
    Pattern(Buffer);
    ClearBytes(Buffer + F[0], F[1]);
    ShowBuffer("clear", F[0], 0, F[1], Buffer);
  }
  // Comparisons: the first difference decides, as unsigned bytes.
  static const UINTN Differences[][2] = {{0, 80},  {79, 80},   {79, 79},   {8, 9},      {8, 8},
                                         {33, 64}, {127, 128}, {128, 128}, {200, 4000}, {3000, 4000}};
  for (const auto &D : Differences) {
    Pattern(Buffer);
    Pattern(Other);
    Other[D[0]] = static_cast<UINT8>(Buffer[D[0]] + 0x80);
    Say("support: compare at=%d size=%d result=%d", D[0], D[1], CompareBytes(Buffer, Other, D[1]));
  }
}

static void Print(VOID) {
  CHAR8 Text[128];
  const INT64 Low = -9223372036854775807LL - 1;
  struct {
    const CHAR8 *Format;
    UINT64 Value;
  } const Cases[] = {
      {"%d", 0},
      {"%d", static_cast<UINT64>(-1)},
      {"%ld", static_cast<UINT64>(Low)},
      {"%u", 4294967295ULL},
      {"%x", 0xDEADBEEF},
      {"%X", 0xDEADBEEF},
      {"%lx", 0xFEDCBA9876543210ULL},
      {"%016lx", 0x1234},
      {"%8d", 42},
      {"%-8d|", 42},
      {"%08X", 0xBEEF},
      {"%c", 'Q'},
  };
  UINTN i = 0;
  for (const auto &C : Cases) {
    UINTN Length = NarrowFormat(Text, sizeof(Text), C.Format, C.Value);
    Say("support: print case=%d length=%d text=[%a]", i++, Length, Text);
  }
  // A buffer one short of the text: cut, terminated.
  UINTN Length = NarrowFormat(Text, 6, "%a", "abcdef");
  Say("support: print case=cut length=%d text=[%a]", Length, Text);
}

extern "C" EFI_STATUS EFIAPI SupportCheckEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **Services) {
  // On the stack: an image that runs in place has no room for uninitialised
  // data between its sections.
  UINT8 Message[MESSAGE_SIZE];
  for (UINTN i = 0; i < sizeof(Message); ++i) Message[i] = static_cast<UINT8>(i * 167 + 13);
  UINT32 Leaf0[4], Leaf7[4] = {};
  CpuCpuid(0, 0, Leaf0);
  if (Leaf0[0] >= CPUID_STRUCTURED_FEATURES) CpuCpuid(CPUID_STRUCTURED_FEATURES, 0, Leaf7);
  Say("support: cpuid max-leaf=0x%x leaf7-ebx=0x%08x", Leaf0[0], Leaf7[1]);
  UINT8 Buffer[BUFFER_SIZE], Other[BUFFER_SIZE];
  Memory(Buffer, Other);
  Print();
  // Before anything asks the processor, the baseline runs: on a processor
  // without BMI the other path would stop at its first instruction.
  HashAll(Message, "unasked");
  UINT32 Chosen = Sha384ChooseRounds();
  Say("support: rounds chosen=%a", Chosen == SHA384_ROUNDS_BMI ? "bmi" : "baseline");
  HashAll(Message, "chosen");
  Sha384UseRounds(SHA384_ROUNDS_BASELINE);
  HashAll(Message, "baseline");
  Sha384UseRounds(SHA384_ROUNDS_REFERENCE);
  HashAll(Message, "reference");
  // The BMI path forced, where the processor lacks it too: there it must
  // fault with an invalid opcode, which shows the path holds BMI instructions.
  Say("support: forcing rounds=bmi");
  Sha384UseRounds(SHA384_ROUNDS_BMI);
  HashAll(Message, "bmi");
  Say("support: done");
  return EFI_SUCCESS;
}
