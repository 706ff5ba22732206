// The resolution list: the modes of the first graphics output whose modes can
// all be read, offered by a one-of inserted after the form's label.
#include "platform_setup/platform_setup.h"
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/print/print.h"

EFI_STATUS PlatformSetupBuildResolutionOneOf() {
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  IfrOpcodeBuffer *Start = CreateOpcodeBuffer();
  IfrOpcodeBuffer *Options = nullptr;
  if (Start != nullptr && AppendLabelOpcode(Start, PLATFORM_RESOLUTION_LABEL) != nullptr)
    Options = CreateOpcodeBuffer();
  if (Options != nullptr) {
    Status = EFI_SUCCESS;
    for (UINT64 Index = 0; Index < ResolutionCount && Status == EFI_SUCCESS; ++Index) {
      CHAR16 Text[PLATFORM_RESOLUTION_TEXT_SIZE];
      WideFormatNarrowPattern(Text, sizeof(Text), "%Ldx%Ld", (UINT64)ResolutionList[Index].Width,
                              (UINT64)ResolutionList[Index].Height);
      // 0: no language took the string.
      EFI_STRING_ID Option = StoreString(PlatformHiiHandle, 0, Text);
      if (Option == 0 || AppendOneOfOptionOpcode(Options, Option, (UINT32)Index) == nullptr)
        Status = EFI_OUT_OF_RESOURCES;
    }
    if (Status == EFI_SUCCESS &&
        AppendOneOfOpcode(Start, PLATFORM_QID_NEXT_RESOLUTION, PLATFORM_VARSTORE_ID,
                          offsetof(MainFormState, NextResolutionIndex), PLATFORM_STR_NEXT_PROMPT,
                          PLATFORM_STR_NEXT_HELP, 0, Options) == nullptr)
      Status = EFI_OUT_OF_RESOURCES;
    if (Status == EFI_SUCCESS)
      Status = ReplaceFormSection(PlatformHiiHandle, &PlatformSettingsGuid, PLATFORM_FORM_ID, Start, nullptr);
  }
  DestroyOpcodeBuffer(Options);
  DestroyOpcodeBuffer(Start);
  return Status;
}

namespace {

// TRUE when every mode of Output was read and the one-of is in the form;
// otherwise nothing of this output is kept.
BOOLEAN TryGraphicsOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL *Output) {
  ResolutionCount = 0;
  ResolutionList = nullptr;
  if (Output == nullptr || Output->Mode == nullptr || Output->Mode->MaxMode == 0) return FALSE;
  const UINT32 MaxMode = Output->Mode->MaxMode;
  auto *List = static_cast<ResolutionEntry *>(PoolAlloc((UINTN)MaxMode * sizeof(ResolutionEntry)));
  if (List == nullptr) return FALSE;
  for (UINT32 Mode = 0; Mode < MaxMode; ++Mode) {
    UINTN SizeOfInfo = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    if (EFI_ERROR(Output->QueryMode(Output, Mode, &SizeOfInfo, &Info)) || Info == nullptr) {
      PoolFree(List);
      return FALSE;
    }
    List[Mode].Width = Info->HorizontalResolution;
    List[Mode].Height = Info->VerticalResolution;
    PoolFree(Info);
  }
  ResolutionList = List;
  ResolutionCount = MaxMode;
  if (EFI_ERROR(PlatformSetupBuildResolutionOneOf())) {
    PoolFree(List);
    ResolutionList = nullptr;
    ResolutionCount = 0;
    return FALSE;
  }
  return TRUE;
}

// The registration only yields outputs installed after it was made; the
// ones that were there before start-up are found by a search.
BOOLEAN TryEarlierOutputs() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(
          DxeBootServices->LocateHandleBuffer(ByProtocol, &EfiGraphicsOutputProtocolGuid, nullptr, &Count, &Handles)) ||
      Handles == nullptr)
    return FALSE;
  BOOLEAN Built = FALSE;
  for (UINTN Index = 0; Index < Count && !Built; ++Index) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(DxeBootServices->HandleProtocol(Handles[Index], &EfiGraphicsOutputProtocolGuid, &Interface)))
      Built = TryGraphicsOutput(static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface));
  }
  PoolFree(Handles);
  return Built;
}

}  // namespace

VOID EFIAPI OnGraphicsOutputInstalled(EFI_EVENT Event, VOID *Context) {
  BOOLEAN Built = FALSE;
  if (!PlatformEarlierOutputsTried) {
    PlatformEarlierOutputsTried = TRUE;
    Built = TryEarlierOutputs();
  }
  while (!Built) {
    VOID *Interface = nullptr;
    // No further instance: stay armed for later installations.
    if (EFI_ERROR(DxeBootServices->LocateProtocol(&EfiGraphicsOutputProtocolGuid, PlatformGraphicsOutputRegistration,
                                                  &Interface)))
      return;
    Built = TryGraphicsOutput(static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface));
  }
  // The one-of is in the form: later outputs are not looked at.
  DxeBootServices->CloseEvent(PlatformGraphicsOutputEvent);
  PlatformGraphicsOutputEvent = nullptr;
  PlatformGraphicsOutputRegistration = nullptr;
}
