// The form's configuration access: MainFormState is rebuilt from
// "PlatformConfig" and the resolution list on every call, and a submitted
// index is stored as the chosen mode's width and height.
#include "platform_setup/platform_setup.h"
#include "support/hii_config/hii_config.h"
#include "support/print/print.h"
#include "support/strings/strings.h"

// Both extract and route start from this. A missing or short variable is a normal state and gives
// "Unset" with index 0; other load errors go back to the caller.
EFI_STATUS FillFormStateFromStorage(MainFormState *State) {
  // Extract hands out the whole structure, so the characters after the text and an index that is
  // never set must be zero, not stack contents.
  ClearBytes(State, sizeof(*State));
  PlatformSettingsRecord Record;
  UINT64 Flags = 0;
  EFI_STATUS Status = LoadPlatformSettings(&Record, &Flags);
  if (Status != EFI_SUCCESS && Status != EFI_NOT_FOUND) return Status;
  // A value under 8 bytes loads with success but without the flag, so both conditions are needed
  // before Record may be used.
  if (Status == EFI_NOT_FOUND || (Flags & SETTINGS_HAS_RESOLUTION) == 0) {
    WideFormatNarrowPattern(State->CurrentResolutionText, sizeof(State->CurrentResolutionText), "Unset");
    return EFI_SUCCESS;
  }
  // The size passed is in bytes, 32 for 16 characters. The 32-bit fields are widened to match the
  // L in the format.
  WideFormatNarrowPattern(State->CurrentResolutionText, sizeof(State->CurrentResolutionText), "%Ldx%Ld",
                          (UINT64)Record.PreferredWidth, (UINT64)Record.PreferredHeight);
  // The first match wins if two modes share a size. With modes 640x480, 800x600 and 1024x768, a
  // stored 800x600 gives index 1; a size not listed leaves 0. Before a list is built the count is
  // 0 and the null list is not touched.
  for (UINT64 Index = 0; Index < ResolutionCount; ++Index) {
    if (ResolutionList[Index].Width == Record.PreferredWidth &&
        ResolutionList[Index].Height == Record.PreferredHeight) {
      State->NextResolutionIndex = (UINT32)Index;
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformSetupExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                             EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<CHAR16 *>(Request);
  // A null request skips the header check and is answered with the whole storage.
  if (Request != nullptr && !ConfigHeaderMatch(Request, &PlatformSettingsGuid, MAIN_FORM_STATE_NAME))
    return EFI_NOT_FOUND;

  MainFormState State;
  EFI_STATUS Status = FillFormStateFromStorage(&State);
  if (EFI_ERROR(Status)) return Status;

  // Without an OFFSET the request names the whole storage.
  const BOOLEAN WholeStorage = Request == nullptr || WideFind(Request, u"OFFSET") == nullptr;
  // Stays null when the caller's own request is used, which is how the end of the function knows
  // whether there is a string to free.
  CHAR16 *BuiltRequest = nullptr;
  if (WholeStorage) {
    CHAR16 *Header = ConfigHeaderBuild(&PlatformSettingsGuid, MAIN_FORM_STATE_NAME, PlatformDriverHandle);
    if (Header == nullptr) return EFI_OUT_OF_RESOURCES;
    // Covers all 36 bytes of the structure. The result is a string of its own, so the header can
    // be freed right after.
    BuiltRequest = BlockRequestBuild(Header, sizeof(State));
    PoolFree(Header);
    if (BuiltRequest == nullptr) return EFI_OUT_OF_RESOURCES;
  }

  // This call sets Progress within whichever request string it was given, so a built request needs
  // the correction below before it is freed.
  Status =
      DxeHiiConfigRouting->BlockToConfig(DxeHiiConfigRouting, WholeStorage ? BuiltRequest : Request,
                                         reinterpret_cast<const UINT8 *>(&State), sizeof(State), Results, Progress);
  // Progress must never point into the request built here.
  if (Request == nullptr) *Progress = nullptr;
  else if (WholeStorage) *Progress = const_cast<CHAR16 *>(EFI_ERROR(Status) ? Request : Request + WideLength(Request));

  if (BuiltRequest != nullptr) PoolFree(BuiltRequest);
  return Status;
}

EFI_STATUS EFIAPI PlatformSetupRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                           EFI_STRING *Progress) {
  if (Progress == nullptr || Configuration == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<CHAR16 *>(Configuration);
  if (!ConfigHeaderMatch(Configuration, &PlatformSettingsGuid, MAIN_FORM_STATE_NAME)) return EFI_NOT_FOUND;

  // The configuration is applied on top of what is stored.
  MainFormState State;
  // Fields the configuration leaves out keep these values, so a submission without an index saves
  // the mode that matches the stored preference, or mode 0 if none does.
  EFI_STATUS Status = FillFormStateFromStorage(&State);
  if (EFI_ERROR(Status)) return Status;

  UINTN Size = sizeof(State);
  Status = DxeHiiConfigRouting->ConfigToBlock(DxeHiiConfigRouting, Configuration, reinterpret_cast<UINT8 *>(&State),
                                              &Size, Progress);
  if (EFI_ERROR(Status)) return Status;

  // Also covers the time before a list exists: with a count of 0 every index is refused and the
  // null list is never read.
  if (State.NextResolutionIndex >= ResolutionCount) {
    *Progress = const_cast<CHAR16 *>(Configuration);
    return EFI_INVALID_PARAMETER;
  }
  PlatformSettingsRecord Record;
  ClearBytes(&Record, sizeof(Record));
  // The index only has meaning for the list of this boot, so the size is what gets saved. Text
  // submitted for the current resolution is ignored.
  Record.PreferredWidth = ResolutionList[State.NextResolutionIndex].Width;
  Record.PreferredHeight = ResolutionList[State.NextResolutionIndex].Height;
  Status = SavePlatformSettings(&Record);
  // ConfigToBlock has already moved Progress on, so a failed save sets it back to the start to
  // report that nothing was applied.
  if (EFI_ERROR(Status)) {
    *Progress = const_cast<CHAR16 *>(Configuration);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformSetupCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                        EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                        EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  // Commit and discard answer through the request; without one there is no answer.
  if (ActionRequest == nullptr && (QuestionId == PLATFORM_QID_COMMIT || QuestionId == PLATFORM_QID_DISCARD))
    return EFI_INVALID_PARAMETER;
  // Nothing is saved here: the request tells the browser to submit the form, and the submission
  // arrives through PlatformSetupRouteConfig. Other questions succeed with the request left as it
  // was.
  if (QuestionId == PLATFORM_QID_COMMIT) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
  else if (QuestionId == PLATFORM_QID_DISCARD) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
  return EFI_SUCCESS;
}
