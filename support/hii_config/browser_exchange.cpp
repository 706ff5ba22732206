// Moving a varstore's block between the form browser and a plain buffer. The
// browser's results carry no configuration header: the placeholder header is
// put in front of them for the routing converters, and taken off again before
// a response goes back to the browser.
#include "support/hii_config/hii_config.h"
#include "support/print/print.h"
#include "support/strings/strings.h"

namespace {

constexpr UINTN PlaceholderLength = sizeof(PLACEHOLDER_HEADER) / sizeof(CHAR16) - 1;
static_assert(PlaceholderLength == 55, "placeholder header");

// The form browser, located on first use and kept.
EFI_FORM_BROWSER2_PROTOCOL *FormBrowser() {
  if (DxeFormBrowser == nullptr && DxeBootServices != nullptr) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(DxeBootServices->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr, &Interface)))
      DxeFormBrowser = static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(Interface);
  }
  return DxeFormBrowser;
}

}  // namespace

CHAR16 *BrowserResultsGet(const EFI_GUID *Guid, const CHAR16 *Name) {
  EFI_FORM_BROWSER2_PROTOCOL *Browser = FormBrowser();
  if (Browser == nullptr) return nullptr;
  CHAR16 Scratch[1] = {0};
  UINTN Size = 0;
  EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, Scratch, TRUE, Guid, Name);
  if (Status == EFI_SUCCESS) return static_cast<CHAR16 *>(PoolAllocZero(sizeof(CHAR16)));
  if (Status != EFI_BUFFER_TOO_SMALL || Size > WIDE_STRING_MAX * sizeof(CHAR16)) return nullptr;
  CHAR16 *Results = PoolAllocWideText(Size);
  if (Results == nullptr) return nullptr;
  if (EFI_ERROR(Browser->BrowserCallback(Browser, &Size, Results, TRUE, Guid, Name))) {
    PoolFree(Results);
    return nullptr;
  }
  return Results;
}

CHAR16 *BrowserResultsSet(const EFI_GUID *Guid, const CHAR16 *Name, CHAR16 *Results) {
  EFI_FORM_BROWSER2_PROTOCOL *Browser = FormBrowser();
  if (Browser == nullptr) return nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(Browser->BrowserCallback(Browser, &Size, Results, FALSE, Guid, Name))) return nullptr;
  return Results;
}

BOOLEAN BrowserBlockRead(const EFI_GUID *Guid, const CHAR16 *Name, VOID *Block, UINTN Size) {
  if (DxeHiiConfigRouting == nullptr) return FALSE;
  CHAR16 *Results = BrowserResultsGet(Guid, Name);
  if (Results == nullptr) return FALSE;
  UINTN ResponseSize = (PlaceholderLength + WideLength(Results) + 2) * sizeof(CHAR16);
  CHAR16 *Response = static_cast<CHAR16 *>(PoolAllocZero(ResponseSize));
  if (Response != nullptr) WideFormat(Response, ResponseSize, u"%s&%s", PLACEHOLDER_HEADER, Results);
  PoolFree(Results);
  if (Response == nullptr) return FALSE;
  UINTN BlockSize = Size;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = DxeHiiConfigRouting->ConfigToBlock(DxeHiiConfigRouting, Response, static_cast<UINT8 *>(Block),
                                                         &BlockSize, &Progress);
  PoolFree(Response);
  return !EFI_ERROR(Status);
}

VOID BrowserBlockWrite(const EFI_GUID *Guid, const CHAR16 *Name, const VOID *Block, UINTN Size) {
  if (DxeHiiConfigRouting == nullptr) return;
  CHAR16 *Request = BlockRequestBuild(PLACEHOLDER_HEADER, Size);
  if (Request == nullptr) return;
  EFI_STRING Response = nullptr;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = DxeHiiConfigRouting->BlockToConfig(DxeHiiConfigRouting, Request,
                                                         static_cast<const UINT8 *>(Block), Size, &Response, &Progress);
  PoolFree(Request);
  if (EFI_ERROR(Status) || Response == nullptr) return;
  // The browser gets the OFFSET, WIDTH and VALUE parts only; a response that
  // does not start with our header and "&" is not ours to cut.
  if (WideLengthBounded(Response, PlaceholderLength + 1) == PlaceholderLength + 1 &&
      CompareBytes(Response, PLACEHOLDER_HEADER, PlaceholderLength * sizeof(CHAR16)) == 0 &&
      Response[PlaceholderLength] == u'&') {
    BrowserResultsSet(Guid, Name, Response + PlaceholderLength + 1);
  }
  PoolFree(Response);
}
