// The driver binding: entry point, Supported/Start/Stop, the form handle's
// installation and removal, the component names and unloading.
#include "support/dxe_services/dxe_services.h"
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/strings/strings.h"
#include "vlan_setup/vlan_setup.h"

// Gives each controller that has a VLAN configuration service a setup form of its own. The entry
// point puts the binding and the name protocols on the image handle; Supported and Start then
// claim the service, and Start fills a context, has VlanFormInstall build the form and publishes
// the context on the controller. That context holds the state between calls: Stop and
// VlanFormRemove read from it what has to be released, and its embedded ConfigAccess leads form
// calls back to it. Unload disconnects the controllers before it withdraws the protocols.
EFI_DRIVER_BINDING_PROTOCOL VlanDriverBinding = {VlanSetupSupported,  VlanSetupStart, VlanSetupStop,
                                                 VLAN_DRIVER_VERSION, nullptr,        nullptr};

namespace {

constexpr CHAR16 DriverNameText[] = u"VLAN Configuration Driver";

// The template every context is copied from.
constexpr VlanControllerContext ContextTemplate = {VLAN_CONTEXT_SIGNATURE,
                                                   {VlanSetupExtractConfig, VlanSetupRouteConfig, VlanSetupCallback}};

// The protocols that a form needs besides boot services: the start-up
// located them, and without any of them no form can be built or served.
bool FormServicesPresent() {
  return DxeHiiDatabase != nullptr && DxeHiiString != nullptr && DxeHiiConfigRouting != nullptr &&
         DxeDevicePathUtilities != nullptr;
}

// ISO 639-2 lists are 3-letter codes back to back; the language matches a
// code by its first three characters.
constexpr UINTN Iso639CodeLength = 3;
bool Iso639Listed(const CHAR8 *List, const CHAR8 *Language) {
  // An incomplete code at the end stops the walk and is ignored. In the list "engfra" the language
  // "fra" fails at "eng" and matches one step of three later; a longer language such as "english"
  // matches "eng".
  for (const CHAR8 *Code = List; Code[0] != 0 && Code[1] != 0 && Code[2] != 0; Code += Iso639CodeLength)
    if (NarrowCompareBounded(Code, Language, Iso639CodeLength) == 0) return true;
  return false;
}

// RFC 4646 lists are ";"-separated tags; the language must equal one.
bool Rfc4646Listed(const CHAR8 *List, const CHAR8 *Language) {
  const CHAR8 *Tag = List;
  for (;;) {
    UINTN Length = 0;
    while (Tag[Length] != 0 && Tag[Length] != ';') ++Length;
    // The loop cannot run past Language, whose terminator differs from the tag character. For the
    // list "en;fr" and the language "fr", Index stays 0 at "en", then Tag moves on by 3 and both
    // characters match.
    UINTN Index = 0;
    while (Index < Length && Language[Index] == Tag[Index]) ++Index;
    // The language has to end where the tag ends: "en-US" agrees with both characters of "en" but
    // goes on with "-", so it is not listed.
    if (Index == Length && Language[Length] == 0) return true;
    if (Tag[Length] == 0) return false;
    Tag += Length + 1;
  }
}

// Whether a handle still holds something of this driver: a controller's
// context, or a form handle whose config access is served by this image.
bool CarriesDriverState(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(DxeBootServices->HandleProtocol(Handle, &VlanContextGuid, &Interface))) return true;
  // Other drivers install config access as well, so its presence proves nothing; the address of
  // this image's callback does.
  return !EFI_ERROR(DxeBootServices->HandleProtocol(Handle, &EfiHiiConfigAccessProtocolGuid, &Interface)) &&
         static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface)->Callback == VlanSetupCallback;
}

// Missing arguments are refused before the list is looked at, and *Name is written only on
// success. It then points to the driver's static text, which the caller must not free.
EFI_STATUS LookUpDriverName(const CHAR8 *Supported, bool Iso639, const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (Supported == nullptr) return EFI_UNSUPPORTED;
  if (!(Iso639 ? Iso639Listed(Supported, Language) : Rfc4646Listed(Supported, Language))) return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16 *>(DriverNameText);
  return EFI_SUCCESS;
}

}  // namespace

// The name functions are overloaded on the type of This, and the member being initialised selects
// the overload: this table gets those for 3-letter codes, the next one those for tags.
EFI_COMPONENT_NAME_PROTOCOL VlanComponentName = {VlanSetupGetDriverName, VlanSetupGetControllerName, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL VlanComponentName2 = {VlanSetupGetDriverName, VlanSetupGetControllerName, "en"};

VlanControllerContext *VlanContextFromAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access) {
  if (Access == nullptr) return nullptr;
  // ConfigAccess is embedded in the context, so stepping back by its offset gives the context's
  // start. The signature there is checked before the context is handed out, which turns down an
  // access structure that is part of something else.
  VlanControllerContext *Context = reinterpret_cast<VlanControllerContext *>(
      reinterpret_cast<UINTN>(Access) - offsetof(VlanControllerContext, ConfigAccess));
  return Context->Signature == VLAN_CONTEXT_SIGNATURE ? Context : nullptr;
}

EFI_STATUS EFIAPI VlanSetupEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The binding names this image from the start, whatever fails below.
  VlanDriverBinding.ImageHandle = ImageHandle;
  VlanDriverBinding.DriverBindingHandle = ImageHandle;
  DxeServicesStartup(SystemTable);
  if (DxeBootServices == nullptr) return EFI_INVALID_PARAMETER;

  // Without its loaded image the driver could not be unloaded safely.
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status =
      DxeBootServices->HandleProtocol(ImageHandle, &EfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image));
  if (EFI_ERROR(Status)) return Status;
  Image->Unload = VlanSetupUnload;

  // A handle that is not null gets the protocols added to it, so the binding, the names and the
  // loaded image share the handle that DriverBindingHandle names.
  EFI_HANDLE Handle = ImageHandle;
  return DxeBootServices->InstallMultipleProtocolInterfaces(
      &Handle, &EfiDriverBindingProtocolGuid, &VlanDriverBinding, &EfiComponentNameProtocolGuid, &VlanComponentName,
      &EfiComponentName2ProtocolGuid, &VlanComponentName2, nullptr);
}

EFI_STATUS EFIAPI VlanSetupSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  VOID *Service = nullptr;
  EFI_STATUS Status = DxeBootServices->OpenProtocol(Controller, &EfiVlanConfigProtocolGuid, &Service,
                                                    This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // The open is only a trial. If it stayed in place, the open by driver in Start would be refused
  // as already started.
  if (!EFI_ERROR(Status))
    DxeBootServices->CloseProtocol(Controller, &EfiVlanConfigProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

EFI_STATUS EFIAPI VlanSetupStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_BOOT_SERVICES *Bs = DxeBootServices;
  EFI_HANDLE Binding = This->DriverBindingHandle;
  VOID *Existing = nullptr;
  // The context on the controller marks it as managed. GET_PROTOCOL only looks it up, so there is
  // nothing to close.
  if (!EFI_ERROR(Bs->OpenProtocol(Controller, &VlanContextGuid, &Existing, Binding, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return EFI_ALREADY_STARTED;
  // Asked before the service is opened, so this return has nothing to undo.
  if (!FormServicesPresent()) return EFI_NOT_FOUND;

  EFI_VLAN_CONFIG_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = Bs->OpenProtocol(Controller, &EfiVlanConfigProtocolGuid, reinterpret_cast<VOID **>(&Service),
                                       Binding, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;

  // Declared ahead of the first goto, as C++ allows no jump past an initialised variable. CleanUp
  // also needs the null to know that no context was made.
  VlanControllerContext *Context = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  Status = Bs->OpenProtocol(Controller, &EfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path), Binding,
                            Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) goto CleanUp;

  // The copy brings the signature and the form functions, with zeros in the remaining fields.
  // VlanFormRemove relies on those zeros to tell what was never made.
  Context = static_cast<VlanControllerContext *>(PoolAllocCopy(sizeof(ContextTemplate), &ContextTemplate));
  if (Context == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CleanUp;
  }
  // VlanFormInstall reads the binding, the controller and the path from the context, so they are
  // filled in before it runs.
  Context->BindingHandle = Binding;
  Context->Controller = Controller;
  Context->VlanService = Service;
  Context->ControllerDevicePath = Path;

  Status = VlanFormInstall(Context);
  if (Status != EFI_SUCCESS) goto CleanUp;
  // Published last: a controller that carries the context has a complete form, and a failure here
  // can still undo it all through CleanUp.
  Status = Bs->InstallMultipleProtocolInterfaces(&Controller, &VlanContextGuid, Context, nullptr);
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;

CleanUp:
  Bs->CloseProtocol(Controller, &EfiVlanConfigProtocolGuid, Binding, Controller);
  Bs->CloseProtocol(Controller, &EfiDevicePathProtocolGuid, Binding, Controller);
  // A form handle that cannot be taken down still serves the context's
  // ConfigAccess: the context must then outlive it (a leak, never a handle
  // into freed memory).
  if (Context != nullptr && VlanFormRemove(Context) == EFI_SUCCESS) PoolFree(Context);
  return Status;
}

EFI_STATUS EFIAPI VlanSetupStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                EFI_HANDLE *ChildHandleBuffer) {
  EFI_BOOT_SERVICES *Bs = DxeBootServices;
  VlanControllerContext *Context = nullptr;
  EFI_STATUS Status = Bs->OpenProtocol(Controller, &VlanContextGuid, reinterpret_cast<VOID **>(&Context),
                                       This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;

  if (NumberOfChildren != 0) {
    // The form handle is the only child this driver makes.
    if (NumberOfChildren != 1 || ChildHandleBuffer == nullptr || Context->FormHandle == nullptr ||
        ChildHandleBuffer[0] != Context->FormHandle)
      return EFI_DEVICE_ERROR;
    // Only the child goes in this call. The context and the open service stay until Stop is called
    // for the controller with no children.
    return VlanFormRemove(Context);
  }

  // The driver model stops the form child first; should a form remain, it
  // goes now, or the controller stays managed as it is.
  Status = VlanFormRemove(Context);
  if (EFI_ERROR(Status)) return Status;
  // The context leaves the controller before its memory is freed, so the controller never points
  // at a freed block. If it cannot be taken off, it is kept.
  Status = Bs->UninstallMultipleProtocolInterfaces(Controller, &VlanContextGuid, Context, nullptr);
  if (EFI_ERROR(Status)) return Status;
  Status = Bs->CloseProtocol(Controller, &EfiVlanConfigProtocolGuid, This->DriverBindingHandle, Controller);
  PoolFree(Context);
  return Status;
}

// Builds the form step by step and undoes nothing itself. Results are stored in the context as
// soon as they exist, so after a failure the caller passes the same context to VlanFormRemove,
// which releases just the steps that were reached.
EFI_STATUS VlanFormInstall(VlanControllerContext *Context) {
  EFI_BOOT_SERVICES *Bs = DxeBootServices;
  Context->FormDevicePath =
      DxeDevicePathUtilities->AppendDeviceNode(Context->ControllerDevicePath, &VlanFormVendorNode.Header);
  if (Context->FormDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;

  // The null handle makes the boot service create a new one, which becomes the form handle.
  EFI_HANDLE FormHandle = nullptr;
  EFI_STATUS Status =
      Bs->InstallMultipleProtocolInterfaces(&FormHandle, &EfiDevicePathProtocolGuid, Context->FormDevicePath,
                                            &EfiHiiConfigAccessProtocolGuid, &Context->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) return Status;
  Context->FormHandle = FormHandle;

  VOID *Service = nullptr;
  // This open records the form handle as a child of the controller, which is how the driver model
  // comes to pass it to Stop.
  Status = Bs->OpenProtocol(Context->Controller, &EfiVlanConfigProtocolGuid, &Service, Context->BindingHandle,
                            FormHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) return Status;
  Context->FormChildOpen = TRUE;

  Context->FormPackageHandle =
      RegisterPackageList(&VlanFormSetGuid, FormHandle, VlanStringPackage.Bytes, VlanFormPackage.Bytes, nullptr);
  if (Context->FormPackageHandle == nullptr) return EFI_OUT_OF_RESOURCES;

  CHAR16 *MacText = nullptr;
  Status = VlanMacTextBuild(Context->Controller, &MacText);
  if (EFI_ERROR(Status)) return Status;
  Context->MacText = MacText;

  // The title needs both the registered strings and the MAC text, hence its place at the end.
  VlanTitleSet(Context);
  return EFI_SUCCESS;
}

// Takes down whatever VlanFormInstall built, complete or not. Fields are reset as they are
// released, so a second call, as when Stop runs for the child and then for the controller, finds
// nothing to do and succeeds. The two steps that can return an error come first, while the path,
// the text and the strings are still intact.
EFI_STATUS VlanFormRemove(VlanControllerContext *Context) {
  EFI_BOOT_SERVICES *Bs = DxeBootServices;
  bool ChildClosed = false;
  if (Context->FormChildOpen) {
    EFI_STATUS Status =
        Bs->CloseProtocol(Context->Controller, &EfiVlanConfigProtocolGuid, Context->BindingHandle, Context->FormHandle);
    if (EFI_ERROR(Status)) return Status;
    Context->FormChildOpen = FALSE;
    ChildClosed = true;
  }

  if (Context->FormHandle != nullptr) {
    EFI_STATUS Status = Bs->UninstallMultipleProtocolInterfaces(
        Context->FormHandle, &EfiDevicePathProtocolGuid, Context->FormDevicePath, &EfiHiiConfigAccessProtocolGuid,
        &Context->ConfigAccess, nullptr);
    if (EFI_ERROR(Status)) {
      // The form stays as it was, child open included.
      if (ChildClosed) {
        VOID *Service = nullptr;
        // Restores the parent and child relation. The flag is set only if this works, so a later
        // removal does not close an open that is not there.
        if (!EFI_ERROR(Bs->OpenProtocol(Context->Controller, &EfiVlanConfigProtocolGuid, &Service,
                                        Context->BindingHandle, Context->FormHandle,
                                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)))
          Context->FormChildOpen = TRUE;
      }
      return Status;
    }
    Context->FormHandle = nullptr;
  }
  // No handle carries the path any more (or none ever did).
  if (Context->FormDevicePath != nullptr) {
    PoolFree(Context->FormDevicePath);
    Context->FormDevicePath = nullptr;
  }

  if (Context->MacText != nullptr) {
    PoolFree(Context->MacText);
    Context->MacText = nullptr;
  }
  if (Context->FormPackageHandle != nullptr) {
    DxeHiiDatabase->RemovePackageList(DxeHiiDatabase, Context->FormPackageHandle);
    Context->FormPackageHandle = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VlanSetupGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                         CHAR16 **DriverName) {
  return LookUpDriverName(This->SupportedLanguages, true, Language, DriverName);
}

EFI_STATUS EFIAPI VlanSetupGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                         CHAR16 **DriverName) {
  return LookUpDriverName(This->SupportedLanguages, false, Language, DriverName);
}

EFI_STATUS EFIAPI VlanSetupGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                             const CHAR8 *Language, CHAR16 **ControllerName) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VlanSetupGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller,
                                             EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **ControllerName) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VlanSetupUnload(EFI_HANDLE ImageHandle) {
  EFI_BOOT_SERVICES *Bs = DxeBootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;

  // First every controller of this driver's bindings is let go. Whatever
  // is left afterwards (a context a disconnect could not stop, a form handle
  // a failed Start could not take down) points into this image: the image
  // must then stay, with its protocols.
  EFI_STATUS Failed = EFI_SUCCESS;
  for (UINTN i = 0; i < Count; ++i) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[i], &EfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding))) ||
        Binding->ImageHandle != ImageHandle)
      continue;
    // The driver keeps no list of the controllers it manages, so each handle is tried. An error
    // from a handle without state of this driver does not count.
    for (UINTN j = 0; j < Count; ++j) {
      // The status reported is that of a disconnect that left state behind.
      EFI_STATUS Disconnect = Bs->DisconnectController(Handles[j], Binding->DriverBindingHandle, nullptr);
      if (EFI_ERROR(Disconnect) && Failed == EFI_SUCCESS && CarriesDriverState(Handles[j])) Failed = Disconnect;
    }
  }
  for (UINTN i = 0; i < Count; ++i) {
    // This pass ends before any protocol is withdrawn, so a refusal leaves the bindings installed
    // and the driver usable.
    if (CarriesDriverState(Handles[i])) {
      PoolFree(Handles);
      // With no failed disconnect to report, as for a form handle left by a failed Start, the
      // answer is access denied.
      return EFI_ERROR(Failed) ? Failed : EFI_ACCESS_DENIED;
    }
  }

  for (UINTN i = 0; i < Count; ++i) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[i], &EfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding))) ||
        Binding->ImageHandle != ImageHandle)
      continue;
    EFI_HANDLE BindingHandle = Binding->DriverBindingHandle;
    Bs->UninstallProtocolInterface(BindingHandle, &EfiDriverBindingProtocolGuid, Binding);
    VOID *Name = nullptr;
    if (!EFI_ERROR(Bs->HandleProtocol(Handles[i], &EfiComponentNameProtocolGuid, &Name)))
      Bs->UninstallProtocolInterface(BindingHandle, &EfiComponentNameProtocolGuid, Name);
    if (!EFI_ERROR(Bs->HandleProtocol(Handles[i], &EfiComponentName2ProtocolGuid, &Name)))
      Bs->UninstallProtocolInterface(BindingHandle, &EfiComponentName2ProtocolGuid, Name);
  }
  PoolFree(Handles);
  return EFI_SUCCESS;
}
