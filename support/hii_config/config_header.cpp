// Configuration headers of a varstore, header matching and block requests.
#include "support/hii_config/hii_config.h"
#include "support/print/print.h"
#include "support/strings/strings.h"

namespace {

// The characters of a literal, without its terminator.
template <UINTN N>
constexpr UINTN LiteralLength(const CHAR16 (&)[N]) {
  return N - 1;
}

// Hex digits of a 64-bit width.
constexpr UINTN WidthDigits = 16;

// Appends the Width hex digits of Value at *Position of Text (Capacity
// characters), moving *Position past what was written.
VOID AppendHex(CHAR16 *Text, UINTN Capacity, UINTN *Position, UINT64 Value, UINTN Width) {
  UINTN Left = Capacity - *Position;
  ValueToWideText(Text + *Position, Left * sizeof(CHAR16), VALUE_TEXT_HEX_ZERO_PADDED, Value, Width);
  *Position += WideLengthBounded(Text + *Position, Left);
}

// The print engine writes upper-case digits; configuration values are lower
// case, while the keywords GUID, NAME and PATH stay as they are.
VOID LowerCaseValues(CHAR16 *Text) {
  bool InValue = false;
  for (; *Text != 0; ++Text) {
    if (*Text == u'=') {
      InValue = true;
    } else if (*Text == u'&') {
      InValue = false;
    } else if (InValue && *Text >= u'A' && *Text <= u'F') {
      *Text = (CHAR16)(*Text - u'A' + u'a');
    }
  }
}

}  // namespace

CHAR16 *ConfigHeaderBuild(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE Handle) {
  if (Guid == nullptr || Name == nullptr) return nullptr;
  UINTN NameLength = WideLength(Name);
  const UINT8 *Path = nullptr;
  UINTN PathSize = 0;
  if (Handle != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = HandleDevicePath(Handle);
    if (DevicePath == nullptr || DxeDevicePathUtilities == nullptr) return nullptr;
    Path = reinterpret_cast<const UINT8 *>(DevicePath);
    PathSize = DxeDevicePathUtilities->GetDevicePathSize(DevicePath);
  }
  // Two digits per GUID byte, four per name unit and two per path byte, and
  // the terminator.
  UINTN Capacity = LiteralLength(u"GUID=") + 2 * sizeof(EFI_GUID) + LiteralLength(u"&NAME=") + 4 * NameLength +
                   LiteralLength(u"&PATH=") + 2 * PathSize + 1;
  CHAR16 *Text = static_cast<CHAR16 *>(PoolAllocZero(Capacity * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;

  UINTN Position = 0;
  WideCopyChecked(Text, Capacity, u"GUID=");
  Position = WideLength(Text);
  const UINT8 *GuidBytes = reinterpret_cast<const UINT8 *>(Guid);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) AppendHex(Text, Capacity, &Position, GuidBytes[i], 2);
  WideAppendChecked(Text, Capacity, u"&NAME=");
  Position = WideLength(Text);
  for (UINTN i = 0; i < NameLength; ++i) AppendHex(Text, Capacity, &Position, Name[i], 4);
  WideAppendChecked(Text, Capacity, u"&PATH=");
  Position = WideLength(Text);
  for (UINTN i = 0; i < PathSize; ++i) AppendHex(Text, Capacity, &Position, Path[i], 2);
  Text[Position] = 0;
  LowerCaseValues(Text);
  return Text;
}

BOOLEAN ConfigHeaderMatch(const CHAR16 *Text, const EFI_GUID *Guid, const CHAR16 *Name) {
  if (Text == nullptr) return FALSE;
  CHAR16 *Reference = ConfigHeaderBuild(Guid, Name, nullptr);
  if (Reference == nullptr) return FALSE;
  BOOLEAN Match =
      WideSpanEqual(Text, Reference, u"GUID=", u"&NAME=") && WideSpanEqual(Text, Reference, u"&NAME=", u"&PATH=");
  PoolFree(Reference);
  return Match;
}

CHAR16 *BlockRequestBuild(const CHAR16 *Header, UINTN Size) {
  if (Header == nullptr) return nullptr;
  UINTN BufferSize = (WideLength(Header) + LiteralLength(u"&OFFSET=0&WIDTH=") + WidthDigits + 1) * sizeof(CHAR16);
  CHAR16 *Request = static_cast<CHAR16 *>(PoolAllocZero(BufferSize));
  if (Request == nullptr) return nullptr;
  WideFormat(Request, BufferSize, u"%s&OFFSET=0&WIDTH=%016LX", Header, (UINT64)Size);
  return Request;
}
