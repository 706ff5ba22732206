// The package builders checked against hand-written IFR and string-package
// bytes at compile time, so that both the host and the image compiler
// evaluate them. Nothing here reaches the object code.
#include "support/hii_forms/packages.h"

// The packages are written as they nest: a scope's opcodes one level in.
// clang-format off

namespace {

template <UINTN N, UINTN M>
constexpr bool SameBytes(const ByteArray<N> &Built, const UINT8 (&Expected)[M]) {
  if (N != M) return false;
  for (UINTN i = 0; i < N; ++i)
    if (Built.Bytes[i] != Expected[i]) return false;
  return true;
}

constexpr EFI_GUID TestGuid = {0x03020100, 0x0504, 0x0706, {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}};
#define TEST_GUID_BYTES 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F
#define PLATFORM_SETUP_BYTES \
  0x71, 0x99, 0x03, 0x93, 0x45, 0x85, 0x04, 0x4B, 0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E
#define LABEL_GUID_BYTES 0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41, 0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE

// Form set: opcode, 39 with scope, GUID, title 2, help 3, one class GUID.
constexpr UINT8 FormSetBytes[] = {0x0E, 0x80 | 39, TEST_GUID_BYTES, 0x02, 0x00, 0x03, 0x00, 0x01,
                                  PLATFORM_SETUP_BYTES};
static_assert(SameBytes(FormSet(TestGuid, 2, 3, EfiHiiPlatformSetupFormsetGuid), FormSetBytes));

constexpr UINT8 BareFormSetBytes[] = {0x0E, 0x80 | 23, TEST_GUID_BYTES, 0x02, 0x00, 0x03, 0x00, 0x00};
static_assert(SameBytes(FormSet(TestGuid, 2, 3), BareFormSetBytes));

// Varstore: GUID, id 1, size 104, "VlanNvData" with its terminator.
constexpr UINT8 VarStoreBytes[] = {0x24, 33, TEST_GUID_BYTES, 0x01, 0x00, 0x68, 0x00,
                                   'V', 'l', 'a', 'n', 'N', 'v', 'D', 'a', 't', 'a', 0x00};
static_assert(SameBytes(VarStore(TestGuid, 1, 104, "VlanNvData"), VarStoreBytes));

// Numeric with 2-byte values: question header (prompt 7, help 8, id 1,
// varstore 1, offset 0, flags 0), flags 0x11, min 0, max 4094, step 0.
constexpr UINT8 NumericBytes[] = {0x07, 0x80 | 20, 0x07, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
                                  0x00, 0x11, 0x00, 0x00, 0xFE, 0x0F, 0x00, 0x00};
static_assert(SameBytes(Numeric<EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC>({7, 8, 1, 1, 0, 0}, 0, 4094, 0),
                        NumericBytes));
static_assert(sizeof(Numeric<EFI_IFR_NUMERIC_SIZE_1>({}, 0, 0, 0)) == 17);
static_assert(sizeof(Numeric<EFI_IFR_NUMERIC_SIZE_4>({}, 0, 0, 0)) == 26);
static_assert(sizeof(OneOf<EFI_IFR_NUMERIC_SIZE_8>({}, 0, 0, 0)) == 38);

// One-of with 4-byte values, as the run-time builder writes it.
constexpr UINT8 OneOfBytes[] = {0x05, 0x9A, 0x07, 0x00, 0x08, 0x00, 0x02, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00,
                                0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
static_assert(SameBytes(OneOf<EFI_IFR_NUMERIC_SIZE_4>({7, 8, 2, 1, 32, 0}, 0, 0, 0), OneOfBytes));

// Goto to form 1, no scope: prompt 18, help 19, id 0x3000, varstore 0,
// varstore info 0xFFFF, callback.
constexpr UINT8 RefBytes[] = {0x0F, 15, 0x12, 0x00, 0x13, 0x00, 0x00, 0x30, 0x00, 0x00, 0xFF, 0xFF, 0x04, 0x01, 0x00};
static_assert(SameBytes(Ref({18, 19, 0x3000, 0, 0xFFFF, EFI_IFR_FLAG_CALLBACK}, 1), RefBytes));
static_assert(sizeof(Ref({})) == 13 && sizeof(Ref({}, 1, 2)) == 17 && sizeof(Ref({}, 1, 2, TestGuid)) == 33 &&
              sizeof(Ref({}, 1, 2, TestGuid, 4)) == 35);
constexpr UINT8 Ref4Tail[] = {0x01, 0x00, 0x02, 0x00, TEST_GUID_BYTES, 0x04, 0x00};
constexpr bool EndsWith(const ByteArray<35> &Built, const UINT8 (&Tail)[22]) {
  for (UINTN i = 0; i < 22; ++i)
    if (Built.Bytes[13 + i] != Tail[i]) return false;
  return Built.Bytes[0] == 0x0F && Built.Bytes[1] == 35;
}
static_assert(EndsWith(Ref({}, 1, 2, TestGuid, 4), Ref4Tail));

// Label 0x2000: GUID opcode, no scope, label GUID, extension 0, number.
constexpr UINT8 LabelBytes[] = {0x5F, 21, LABEL_GUID_BYTES, 0x00, 0x00, 0x20};
static_assert(SameBytes(Label(0x2000), LabelBytes));

// Read-only string question with sizes 0 and 16.
constexpr UINT8 StringBytes[] = {0x1C, 0x80 | 16, 0x05, 0x00, 0x06, 0x00, 0x01, 0x00,
                                 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00};
static_assert(SameBytes(String({5, 6, 1, 1, 0, EFI_IFR_FLAG_READ_ONLY}, 0, 16, 0), StringBytes));

constexpr UINT8 ActionBytes[] = {0x0C, 0x80 | 15, 0x0B, 0x00, 0x0C, 0x00, 0x00, 0x10,
                                 0x00, 0x00, 0xFF, 0xFF, 0x04, 0x00, 0x00};
static_assert(SameBytes(Action({11, 12, 0x1000, 0, 0xFFFF, EFI_IFR_FLAG_CALLBACK}, 0), ActionBytes));

constexpr UINT8 OptionBytes[] = {0x09, 10, 0x07, 0x00, 0x10, 0x02, 0x78, 0x56, 0x34, 0x12};
static_assert(SameBytes(OneOfOption<EFI_IFR_TYPE_NUM_SIZE_32>(7, EFI_IFR_OPTION_DEFAULT, 0x12345678), OptionBytes));

constexpr UINT8 SmallBytes[] = {0x02, 0x87, 0x06, 0x00, 0x00, 0x00, 0x00,  // subtitle
                                0x03, 0x08, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00,  // text
                                0x01, 0x86, 0x01, 0x00, 0x04, 0x00,  // form
                                0x5C, 0x06, 0x00, 0x00, 0x01, 0x00,  // default store
                                0x06, 0x8E, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00,
                                0x0A, 0x82, 0x46, 0x02, 0x29, 0x02};  // checkbox, suppress-if, true, end
static_assert(SameBytes(Concat(Subtitle(6, 0, 0), Text(1, 2, 3), Form(1, 4), DefaultStore(0, 1),
                               Checkbox({1, 2, 3, 1, 3, 0}, 0), SuppressIf(), True(), End()),
                        SmallBytes));

// A strings package: header (length, type 4), header size and string
// information offset 52, a zero language window, language name 1, "en-US";
// then "Hi", a skip of one id, "ç" and the end block.
constexpr UINT8 StringsBytes[] = {
    0x44, 0x00, 0x00, 0x04, 0x34, 0x00, 0x00, 0x00, 0x34, 0x00, 0x00, 0x00,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // language window
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x01, 0x00, 'e', 'n', '-', 'U', 'S', 0x00,
    0x14, 'H', 0x00, 'i', 0x00, 0x00, 0x00, 0x21, 0x01, 0x00, 0x14, 0xE7, 0x00, 0x00, 0x00, 0x00};
static_assert(SameBytes(StringsPackage("en-US", 1, Ucs2String(u"Hi"), Skip2(1), Ucs2String(u"\u00e7"), EndBlock()),
                        StringsBytes));

// A package array: the total length, then the package with its header.
constexpr UINT8 ArrayBytes[] = {0x0A, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x29, 0x02};
static_assert(SameBytes(PackageArrayOf(FormsPackage(End())), ArrayBytes));

}  // namespace
// clang-format on
