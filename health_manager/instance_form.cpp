// The instance form: one entry per record between the two labels, and what
// selecting an entry does.
#include "health_manager/health_manager.h"
#include "support/dxe_services/dxe_services.h"
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/strings/strings.h"

static const EFI_GUID ZeroGuid = {};

// The list comes from another driver: the walks check every length against
// its container before anything inside is read, and a malformed package or
// opcode ends its walk.
BOOLEAN FindDriverHealthFormSet(const UINT8 *List, UINTN ListSize, EFI_GUID *FormSetId) {
  *FormSetId = ZeroGuid;
  HiiWalk Packages = HiiPackageWalk(List, ListSize);
  const UINT8 *Package;
  UINTN PackageLength;
  UINT8 PackageType;
  while (HiiNextPackage(&Packages, &Package, &PackageLength, &PackageType) && PackageType != EFI_HII_PACKAGE_END) {
    if (PackageType != EFI_HII_PACKAGE_FORMS) continue;
    HiiWalk Opcodes = HiiOpcodeWalk(Package, PackageLength);
    const UINT8 *Opcode;
    UINTN OpLength;
    while (HiiNextOpcode(&Opcodes, &Opcode, &OpLength)) {
      if (Opcode[0] != EFI_IFR_FORM_SET_OP || OpLength < sizeof(EFI_IFR_FORM_SET)) continue;
      UINTN ClassCount = Opcode[offsetof(EFI_IFR_FORM_SET, Flags)] & EFI_IFR_FORM_SET_CLASS_GUID_COUNT;
      // A form set too short for the classes it claims is not read.
      if (OpLength < sizeof(EFI_IFR_FORM_SET) + ClassCount * sizeof(EFI_GUID)) continue;
      for (UINTN c = 0; c < ClassCount; ++c) {
        const UINT8 *Class = Opcode + sizeof(EFI_IFR_FORM_SET) + c * sizeof(EFI_GUID);
        if (CompareBytes(Class, &EfiHiiDriverHealthFormsetGuid, sizeof(EFI_GUID)) == 0) {
          CopyBytes(FormSetId, Opcode + offsetof(EFI_IFR_FORM_SET, Guid), sizeof(EFI_GUID));
          return TRUE;
        }
      }
    }
  }
  return FALSE;
}

// The form set and device path text that a goto to the driver's own
// configuration leads to. Without a form list, both stay zero: exporting a
// null handle would export every list of the database.
static VOID FindGotoTarget(const HealthInstance *Record, EFI_GUID *FormSetId, EFI_STRING_ID *DevicePath) {
  *FormSetId = ZeroGuid;
  *DevicePath = 0;
  if (Record->FormHiiHandle == nullptr) return;

  EFI_HANDLE Driver = nullptr;
  if (!EFI_ERROR(DxeHiiDatabase->GetPackageListHandle(DxeHiiDatabase, Record->FormHiiHandle, &Driver))) {
    CHAR16 *Text = HandleDevicePathText(Driver);
    if (Text != nullptr) {
      *DevicePath = StoreString(HealthManagerHiiHandle, 0, Text);
      PoolFree(Text);
    }
  }

  UINTN Size = 0;
  if (DxeHiiDatabase->ExportPackageLists(DxeHiiDatabase, Record->FormHiiHandle, &Size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return;
  EFI_HII_PACKAGE_LIST_HEADER *List = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(PoolAlloc(Size));
  if (List == nullptr) return;
  UINTN Exported = Size;
  if (!EFI_ERROR(DxeHiiDatabase->ExportPackageLists(DxeHiiDatabase, Record->FormHiiHandle, &Exported, List)))
    FindDriverHealthFormSet(reinterpret_cast<const UINT8 *>(List), Exported < Size ? Exported : Size, FormSetId);
  PoolFree(List);
}

VOID BuildInstanceForm(BOOLEAN NeedsConfigurationOnly) {
  RebuildInstanceList();

  IfrOpcodeBuffer *Start = CreateOpcodeBuffer();
  IfrOpcodeBuffer *End = CreateOpcodeBuffer();
  BOOLEAN Complete = Start != nullptr && End != nullptr &&
                     AppendLabelOpcode(Start, InstanceListStartLabel) != nullptr &&
                     AppendLabelOpcode(End, InstanceListEndLabel) != nullptr;

  for (UINTN i = 0; Complete && i < InstanceCount; ++i) {
    const HealthInstance *Record = &InstanceList[i];
    if (NeedsConfigurationOnly && Record->HealthStatus != EfiDriverHealthStatusConfigurationRequired) continue;
    EFI_STRING_ID NameLine, StateText;
    ComposeEntryTexts(Record, &NameLine, &StateText);
    switch (Record->HealthStatus) {
      case EfiDriverHealthStatusRepairRequired:
      case EfiDriverHealthStatusReconnectRequired:
      case EfiDriverHealthStatusRebootRequired:
        Complete = AppendActionOpcode(Start, (EFI_QUESTION_ID)(i + FirstInstanceQuestion), NameLine, StateText,
                                      EFI_IFR_FLAG_CALLBACK, 0) != nullptr;
        break;
      case EfiDriverHealthStatusConfigurationRequired: {
        EFI_GUID FormSetId;
        EFI_STRING_ID DevicePath;
        FindGotoTarget(Record, &FormSetId, &DevicePath);
        Complete = AppendGotoOpcode(Start, &FormSetId, 0, NameLine, StateText, 0, 0, 0, DevicePath) != nullptr;
        break;
      }
      default: Complete = AppendTextOpcode(Start, NameLine, 0, StateText) != nullptr; break;
    }
  }

  // A form with an entry missing is not published: the form keeps the
  // entries of an earlier build, whose question ids would name other records
  // of the new list, so no id names a record until a later build reaches
  // the form.
  if (!Complete ||
      EFI_ERROR(ReplaceFormSection(HealthManagerHiiHandle,
                                   NeedsConfigurationOnly ? &NeedsConfigurationFormSetGuid : &AllInstancesFormSetGuid,
                                   InstanceListFormId, Start, End)))
    FreeInstanceList();
  DestroyOpcodeBuffer(Start);
  DestroyOpcodeBuffer(End);
}

EFI_STATUS EFIAPI RepairProgressNotify(UINTN Value, UINTN Limit) { return EFI_SUCCESS; }

VOID RunEntryAction(EFI_QUESTION_ID QuestionId) {
  // The caller has checked that the id names a record of the current list.
  const HealthInstance *Record = &InstanceList[QuestionId - FirstInstanceQuestion];
  switch (Record->HealthStatus) {
    case EfiDriverHealthStatusReconnectRequired:
      if (!EFI_ERROR(DxeBootServices->DisconnectController(Record->ControllerHandle, nullptr, nullptr)))
        DxeBootServices->ConnectController(Record->ControllerHandle, nullptr, nullptr, TRUE);
      else DxeRuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      break;
    case EfiDriverHealthStatusRebootRequired:
      DxeRuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      break;
    case EfiDriverHealthStatusRepairRequired:
      Record->DriverHealth->Repair(Record->DriverHealth, Record->ControllerHandle, Record->ChildHandle,
                                   RepairProgressNotify);
      break;
    default: break;
  }
  BuildInstanceForm(FALSE);
}
