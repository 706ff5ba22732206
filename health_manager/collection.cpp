// Gathering the driver health instances of the system, and the two texts
// shown for each: the name line and the state with its messages.
#include "health_manager/health_manager.h"
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/print/print.h"
#include "support/strings/strings.h"
#include "support/uefi/driver_model.h"

HealthInstance *InstanceList = nullptr;
UINTN InstanceCount = 0;

// Where each text is formatted before it is stored: 1024 bytes.
static constexpr UINTN TextBufferCharacters = 512;
static CHAR16 TextBuffer[TextBufferCharacters];

VOID FreeInstanceList() {
  for (UINTN i = 0; i < InstanceCount; ++i)
    if (InstanceList[i].MessageList != nullptr) PoolFree(InstanceList[i].MessageList);
  if (InstanceList != nullptr) PoolFree(InstanceList);
  InstanceList = nullptr;
  InstanceCount = 0;
}

// Grows the array by one record. When memory runs out the old array stays
// and the record is dropped; the record owns its message list, so that goes
// too.
static VOID AppendRecord(const HealthInstance &Record) {
  HealthInstance *Grown = static_cast<HealthInstance *>(PoolAllocZero((InstanceCount + 1) * sizeof(HealthInstance)));
  if (Grown == nullptr) {
    if (Record.MessageList != nullptr) PoolFree(Record.MessageList);
    return;
  }
  if (InstanceCount > 0) CopyBytes(Grown, InstanceList, InstanceCount * sizeof(HealthInstance));
  Grown[InstanceCount] = Record;
  if (InstanceList != nullptr) PoolFree(InstanceList);
  InstanceList = Grown;
  ++InstanceCount;
}

HealthProbeResult ProbeHealthInstance(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(DxeBootServices->HandleProtocol(DriverHandle, &EfiDriverHealthProtocolGuid, &Interface)) ||
      Interface == nullptr)
    return PROBE_FAILED;
  EFI_DRIVER_HEALTH_PROTOCOL *DriverHealth = static_cast<EFI_DRIVER_HEALTH_PROTOCOL *>(Interface);

  HealthInstance Record = {};
  Record.DriverHealth = DriverHealth;
  Record.DriverHandle = DriverHandle;
  Record.HealthStatus = EfiDriverHealthStatusHealthy;

  if (ControllerHandle == nullptr) {
    if (EFI_ERROR(
            DriverHealth->GetHealthStatus(DriverHealth, nullptr, nullptr, &Record.HealthStatus, nullptr, nullptr)))
      return PROBE_FAILED;
    if (Record.HealthStatus != EfiDriverHealthStatusHealthy) return PROBE_ANSWERED;
    AppendRecord(Record);
    return PROBE_DRIVER_HEALTHY;
  }

  Record.ControllerHandle = ControllerHandle;
  Record.ChildHandle = ChildHandle;
  if (EFI_ERROR(DriverHealth->GetHealthStatus(DriverHealth, ControllerHandle, ChildHandle, &Record.HealthStatus,
                                              &Record.MessageList, &Record.FormHiiHandle)))
    return PROBE_FAILED;
  AppendRecord(Record);
  return PROBE_ANSWERED;
}

VOID RebuildInstanceList() {
  FreeInstanceList();

  UINTN DriverCount = 0;
  EFI_HANDLE *Drivers = nullptr;
  if (EFI_ERROR(DxeBootServices->LocateHandleBuffer(ByProtocol, &EfiDriverHealthProtocolGuid, nullptr, &DriverCount,
                                                    &Drivers)))
    return;

  // Fetched once, and only when some driver is not healthy as a whole.
  BOOLEAN AllFetched = FALSE;
  UINTN AllCount = 0;
  EFI_HANDLE *All = nullptr;

  for (UINTN d = 0; d < DriverCount; ++d) {
    EFI_HANDLE Driver = Drivers[d];
    if (ProbeHealthInstance(Driver, nullptr, nullptr) != PROBE_ANSWERED) continue;
    if (!AllFetched) {
      AllFetched = TRUE;
      if (EFI_ERROR(DxeBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &AllCount, &All))) {
        All = nullptr;
        AllCount = 0;
      }
    }
    for (UINTN x = 0; x < AllCount; ++x) {
      if (ProbeHealthInstance(Driver, All[x], nullptr) != PROBE_ANSWERED) continue;
      for (UINTN y = 0; y < AllCount; ++y) ProbeHealthInstance(Driver, All[x], All[y]);
    }
  }

  if (All != nullptr) PoolFree(All);
  if (Drivers != nullptr) PoolFree(Drivers);
}

// The driver's name protocol P (EFI_COMPONENT_NAME_PROTOCOL, which speaks
// ISO 639-2, or EFI_COMPONENT_NAME2_PROTOCOL, RFC 4646) and the language to
// ask it in (a new pool string), preferring the one in "Lang" or
// "PlatformLang", else English. A protocol without a language list offers
// none (ChooseLanguage chooses nothing from it).
template <typename P>
static EFI_STATUS OpenNameProtocol(EFI_HANDLE DriverHandle, const EFI_GUID &Protocol, P **Names, CHAR8 **Language) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = DxeBootServices->OpenProtocol(DriverHandle, &Protocol, &Interface, nullptr, nullptr,
                                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  *Names = static_cast<P *>(Interface);

  BOOLEAN Iso639 = GuidEqual(Protocol, EfiComponentNameProtocolGuid);
  VOID *Preferred = nullptr;
  ReadGlobalVariable(Iso639 ? u"Lang" : u"PlatformLang", &Preferred, nullptr);
  *Language = ChooseLanguage((*Names)->SupportedLanguages, Iso639,
                             Preferred != nullptr ? static_cast<const CHAR8 *>(Preferred) : "",
                             Iso639 ? "eng" : "en-US", static_cast<const CHAR8 *>(nullptr));
  if (Preferred != nullptr) PoolFree(Preferred);
  return *Language != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The driver's name or, with a controller, the controller's, through one
// name protocol: a copy of the driver's own string. Null when the protocol
// is missing, offers no language we can use, refuses, or answers with a null
// name.
template <typename P>
static CHAR16 *NameThrough(const EFI_GUID &Protocol, const HealthInstance *Record, BOOLEAN ForController) {
  P *Names = nullptr;
  CHAR8 *Language = nullptr;
  if (EFI_ERROR(OpenNameProtocol(Record->DriverHandle, Protocol, &Names, &Language))) return nullptr;
  CHAR16 *Name = nullptr;
  EFI_STATUS Status =
      ForController ? Names->GetControllerName(Names, Record->ControllerHandle, Record->ChildHandle, Language, &Name)
                    : Names->GetDriverName(Names, Language, &Name);
  PoolFree(Language);
  if (EFI_ERROR(Status) || Name == nullptr) return nullptr;
  return static_cast<CHAR16 *>(PoolAllocCopy((WideLength(Name) + 1) * sizeof(CHAR16), Name));
}

CHAR16 *HandleDevicePathText(EFI_HANDLE Handle) {
  if (Handle == nullptr || HealthDevicePathToText == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handle);
  if (Path == nullptr) return nullptr;
  return HealthDevicePathToText->ConvertDevicePathToText(Path, FALSE, TRUE);
}

static CHAR16 *DisplayName(const HealthInstance *Record, BOOLEAN ForController) {
  CHAR16 *Name = NameThrough<EFI_COMPONENT_NAME2_PROTOCOL>(EfiComponentName2ProtocolGuid, Record, ForController);
  if (Name == nullptr)
    Name = NameThrough<EFI_COMPONENT_NAME_PROTOCOL>(EfiComponentNameProtocolGuid, Record, ForController);
  if (Name != nullptr) return Name;
  if (!ForController) return HandleDevicePathText(Record->DriverHandle);
  return HandleDevicePathText(Record->ChildHandle != nullptr ? Record->ChildHandle : Record->ControllerHandle);
}

CHAR16 *DriverDisplayName(const HealthInstance *Record) { return DisplayName(Record, FALSE); }
CHAR16 *ControllerDisplayName(const HealthInstance *Record) { return DisplayName(Record, TRUE); }

static EFI_STRING_ID StateString(EFI_DRIVER_HEALTH_STATUS Status) {
  switch (Status) {
    case EfiDriverHealthStatusRepairRequired: return STR_REPAIR_REQUIRED;
    case EfiDriverHealthStatusConfigurationRequired: return STR_CONFIGURATION_REQUIRED;
    case EfiDriverHealthStatusFailed: return STR_FAILED;
    case EfiDriverHealthStatusReconnectRequired: return STR_RECONNECT_REQUIRED;
    case EfiDriverHealthStatusRebootRequired: return STR_REBOOT_REQUIRED;
    default: return STR_HEALTHY;
  }
}

VOID ComposeEntryTexts(const HealthInstance *Record, EFI_STRING_ID *NameLine, EFI_STRING_ID *StateText) {
  CHAR16 *Driver = DriverDisplayName(Record);
  if (Record->ControllerHandle != nullptr) {
    CHAR16 *Controller = ControllerDisplayName(Record);
    WideFormat(TextBuffer, sizeof(TextBuffer), u"%s    %s", Driver, Controller);
    if (Controller != nullptr) PoolFree(Controller);
  } else {
    WideFormat(TextBuffer, sizeof(TextBuffer), u"%s", Driver);
  }
  if (Driver != nullptr) PoolFree(Driver);
  *NameLine = StoreString(HealthManagerHiiHandle, 0, TextBuffer);

  CHAR16 *State = FetchString(HealthManagerHiiHandle, StateString(Record->HealthStatus));
  UINTN Written = WideFormat(TextBuffer, sizeof(TextBuffer), u"%s\n", State);
  if (State != nullptr) PoolFree(State);

  // Each message goes on its own line after an empty one; what does not fit
  // is cut at the buffer's end. Written stays below the buffer's 512
  // characters, so at least the terminator's place is always given.
  for (const EFI_DRIVER_HEALTH_HII_MESSAGE *Message = Record->MessageList;
       Message != nullptr && Message->HiiHandle != nullptr; ++Message) {
    CHAR16 *Text = FetchString(Message->HiiHandle, Message->StringId);
    Written += WideFormat(TextBuffer + Written, sizeof(TextBuffer) - Written * sizeof(CHAR16), u"\n%s", Text);
    if (Text != nullptr) PoolFree(Text);
  }
  *StateText = StoreString(HealthManagerHiiHandle, 0, TextBuffer);
}
