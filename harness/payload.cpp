// The support library's image form on the emulated processor. First
// TdMeasure's own SHA-384, in the image and in the state its entry point left
// (the test driver names its address from the link map, in the fw_cfg file
// opt/quna/tdmeasure-sha384): outside a trust domain the module never asked
// the processor for its round path, so the baseline must run, and on a
// processor without BMI any other path stops at an invalid opcode. Then the
// SupportCheck image, built as the modules are, runs its checks.
#include "harness/harness.h"
#include "support/strings/strings.h"

typedef VOID(EFIAPI *HASH_ALL)(const VOID *Data, UINTN Length, UINT8 *Digest);

static UINT64 ReadNumber(const CHAR8 *File) {
  CHAR8 Text[24] = {};
  UINT16 Selector = 0;
  UINT32 Size = FwCfgFind(File, &Selector);
  if (Size == 0 || Size >= sizeof(Text))
    Fail("support: %a is missing or longer than %d characters", File, sizeof(Text) - 1);
  FwCfgRead(Selector, Text, Size);
  UINT64 Value = 0;
  for (const CHAR8 *p = Text; *p != 0; ++p) {
    UINT32 Digit = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : 16;
    if (Digit == 16) Fail("support: %a holds %a, not a hexadecimal number", File, Text);
    Value = Value * 16 + Digit;
  }
  return Value;
}

void RunSupportCheck(const LoadedImage &TdMeasure) {
  UINT64 Rva = ReadNumber("opt/quna/tdmeasure-sha384");
  if (Rva >= TdMeasure.Size) Fail("support: TdMeasure's SHA-384 at 0x%lx lies outside the image", Rva);
  auto HashAll = reinterpret_cast<HASH_ALL>(TdMeasure.Base + Rva);
  static const CHAR8 Abc[] = "abc";
  UINT8 Digest[48];
  HashAll(Abc, 3, Digest);
  CHAR8 Text[97];
  for (UINTN i = 0; i < sizeof(Digest); ++i) NarrowFormat(Text + 2 * i, 3, "%02x", Digest[i]);
  Say("support: tdmeasure-sha384 message=abc digest=%a", Text);

  LoadedImage Check = LoadImage("SupportCheck", HARNESS_IMAGE_SLOTS + 2 * HARNESS_IMAGE_SLOT_SIZE, FALSE);
  ServicesCaller(Check.Name);
  auto Entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(Check.Entry);
  EFI_STATUS Status = Entry(nullptr, ServicesPointer());
  ServicesCaller("harness");
  Say("entry: image=%a run=1 status=%a installed=0", Check.Name, StatusText(Status).Text);
}
