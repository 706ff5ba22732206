// The driver check: a UEFI application that an independent UEFI firmware
// starts from a FAT disk. It loads each DXE driver of this system from its
// file on the same disk, starts it, lists the protocols it installed, drives
// what the driver offers (its driver binding on a controller set up for it,
// its form access, its graphics-output watch) and unloads it, reporting
// every step and its status on the console.
//
// Each driver runs twice: first with the firmware's own protocols only, then
// with stand-ins for what the firmware lacks or gets wrong (HII config
// routing, an HII database and HII strings in front of the firmware's, the
// platform configuration database). A driver locates its services once at
// start-up, so the stand-ins are in place before its image is loaded. The
// devices a driver works with are made for it: a network controller, a
// driver health instance, and in the second run a graphics output.
#include "harness/uboot/report.h"
#include "harness/uboot/stand_ins.h"
#include "platform_setup/platform_setup.h"
#include "support/cpu/cpu.h"
#include "support/dxe_services/dxe_services.h"
#include "support/strings/strings.h"
#include "support/uefi/driver_model.h"
#include "support/uefi/guid_names.h"
#include "support/uefi/ifr.h"
#include "vlan_setup/vlan_setup.h"

namespace {

// ---- Which protocol sits on which handle ----

struct HandleProtocolPair {
  EFI_HANDLE Handle;
  EFI_GUID Guid;
};

#define SNAPSHOT_PAIRS_MAX 1024

struct Snapshot {
  UINTN Count;
  bool Overflow;
  HandleProtocolPair Pairs[SNAPSHOT_PAIRS_MAX];
};

Snapshot BeforeLoad, BeforeStep, Now;

EFI_BOOT_SERVICES *Bs;
EFI_HANDLE SelfImage;

void Take(Snapshot &Shot) {
  Shot.Count = 0;
  Shot.Overflow = false;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles))) return;
  for (UINTN h = 0; h < HandleCount; ++h) {
    EFI_GUID **Guids = nullptr;
    UINTN GuidCount = 0;
    if (EFI_ERROR(Bs->ProtocolsPerHandle(Handles[h], &Guids, &GuidCount))) continue;
    for (UINTN g = 0; g < GuidCount; ++g) {
      if (Shot.Count == SNAPSHOT_PAIRS_MAX) {
        Shot.Overflow = true;
        break;
      }
      Shot.Pairs[Shot.Count++] = {Handles[h], *Guids[g]};
    }
    PoolFree(Guids);
  }
  PoolFree(Handles);
  if (Shot.Overflow) Report("snapshot: more than %d protocols, the lists below are cut", SNAPSHOT_PAIRS_MAX);
}

bool Holds(const Snapshot &Shot, EFI_HANDLE Handle, const EFI_GUID &Guid) {
  for (UINTN i = 0; i < Shot.Count; ++i)
    if (Shot.Pairs[i].Handle == Handle && GuidEqual(Shot.Pairs[i].Guid, Guid)) return true;
  return false;
}

bool HandleKnown(const Snapshot &Shot, EFI_HANDLE Handle) {
  for (UINTN i = 0; i < Shot.Count; ++i)
    if (Shot.Pairs[i].Handle == Handle) return true;
  return false;
}

// What a step did to the protocol database, by name, with each handle named
// for what it is: the driver's image, the controller it was given, a handle
// that the step made (numbered in the order they are listed) or one that was
// there before.
struct HandleNames {
  EFI_HANDLE Image;
  EFI_HANDLE Controller;
  EFI_HANDLE Made[8];
  UINTN MadeCount;
};

void HandleLabel(HandleNames &Names, const Snapshot &Before, EFI_HANDLE Handle, CHAR8 *Label, UINTN Size) {
  if (Handle == Names.Image) {
    NarrowFormat(Label, Size, "image");
  } else if (Handle != nullptr && Handle == Names.Controller) {
    NarrowFormat(Label, Size, "controller");
  } else if (HandleKnown(Before, Handle)) {
    NarrowFormat(Label, Size, "firmware handle");
  } else {
    UINTN i = 0;
    while (i < Names.MadeCount && Names.Made[i] != Handle) ++i;
    if (i == Names.MadeCount && i < sizeof(Names.Made) / sizeof(Names.Made[0])) Names.Made[Names.MadeCount++] = Handle;
    NarrowFormat(Label, Size, "new handle %d", i + 1);
  }
}

void ProtocolText(const EFI_GUID &Guid, CHAR8 *Text, UINTN Size) {
  const CHAR8 *Name = KnownGuidName(Guid);
  if (Name != nullptr) NarrowFormat(Text, Size, "%a", Name);
  else NarrowFormat(Text, Size, "%g", &Guid);
}

// Reports, under Subject and Verb, every pair in After but not in Before;
// "none" when there is no such pair.
void ReportAdded(const CHAR8 *Subject, const CHAR8 *Verb, const Snapshot &Before, const Snapshot &After,
                 HandleNames &Names) {
  UINTN Listed = 0;
  for (UINTN i = 0; i < After.Count; ++i) {
    const HandleProtocolPair &Pair = After.Pairs[i];
    if (Holds(Before, Pair.Handle, Pair.Guid)) continue;
    CHAR8 Where[32], What[48];
    HandleLabel(Names, Before, Pair.Handle, Where, sizeof(Where));
    ProtocolText(Pair.Guid, What, sizeof(What));
    Report("%a %a: %a %a", Subject, Verb, Where, What);
    ++Listed;
  }
  if (Listed == 0) Report("%a %a: none", Subject, Verb);
}

// The first handle that gained Guid between the two snapshots; null when
// there is none.
EFI_HANDLE GainedProtocol(const Snapshot &Before, const Snapshot &After, const EFI_GUID &Guid) {
  for (UINTN i = 0; i < After.Count; ++i)
    if (GuidEqual(After.Pairs[i].Guid, Guid) && !Holds(Before, After.Pairs[i].Handle, Guid))
      return After.Pairs[i].Handle;
  return nullptr;
}

// ---- Loading a driver from the disk this application came from ----

UINTN DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  const UINT8 *Node = Start;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node);
    UINT16 Length = DevicePathNodeLength(Header);
    if (IsDevicePathEnd(Header) || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    Node += Length;
  }
  return static_cast<UINTN>(Node - Start);
}

// The device path of File on the device of this application's own image: the
// device's path without its end node, a file-path node, the end node. Null
// when a part is missing or there is no memory.
EFI_DEVICE_PATH_PROTOCOL *FilePathOnOwnDevice(const CHAR16 *File) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(SelfImage, &EfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self))))
    return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Device = HandleDevicePath(Self->DeviceHandle);
  if (Device == nullptr) return nullptr;
  UINTN DeviceBytes = DevicePathBytes(Device);
  UINTN FileBytes = (WideLength(File) + 1) * sizeof(CHAR16);
  UINTN NodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + FileBytes;
  UINT8 *Path = static_cast<UINT8 *>(PoolAlloc(DeviceBytes + NodeBytes + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Path == nullptr) return nullptr;
  CopyBytes(Path, Device, DeviceBytes);
  EFI_DEVICE_PATH_PROTOCOL Node = {
      MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {static_cast<UINT8>(NodeBytes), static_cast<UINT8>(NodeBytes >> 8)}};
  CopyBytes(Path + DeviceBytes, &Node, sizeof(Node));
  CopyBytes(Path + DeviceBytes + sizeof(Node), File, FileBytes);
  EFI_DEVICE_PATH_PROTOCOL End = {
      END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  CopyBytes(Path + DeviceBytes + NodeBytes, &End, sizeof(End));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// The image base that the PE32+ optional header of a loaded image names: the
// address the linker placed the image at. 0 when the headers are not there.
UINT64 LinkedImageBase(const VOID *ImageBase) {
  const UINT8 *Image = static_cast<const UINT8 *>(ImageBase);
  if (Image[0] != 'M' || Image[1] != 'Z') return 0;
  UINT32 PeOffset;
  CopyBytes(&PeOffset, Image + 0x3C, sizeof(PeOffset));
  const UINT8 *Pe = Image + PeOffset;
  if (Pe[0] != 'P' || Pe[1] != 'E' || Pe[2] != 0 || Pe[3] != 0) return 0;
  // Signature (4), file header (20), then in the PE32+ optional header the
  // image base follows magic, linker version, three sizes, entry and code base.
  UINT64 Base;
  CopyBytes(&Base, Pe + 4 + 20 + 24, sizeof(Base));
  return Base;
}

// Where an image sits, for the test to name the image an exception address
// falls in.
void ReportPlace(const CHAR8 *Name, const EFI_LOADED_IMAGE_PROTOCOL *Loaded) {
  Report("%a image at 0x%lX, linked at 0x%lX, %ld bytes", Name, reinterpret_cast<UINTN>(Loaded->ImageBase),
         LinkedImageBase(Loaded->ImageBase), Loaded->ImageSize);
}

// One string of the latest package list the firmware took, as the firmware's
// HII strings give it.
void ReportFirmwareString(const CHAR8 *Name, const CHAR8 *What, const CHAR8 *Language, EFI_STRING_ID Id) {
  CHAR16 Text[80];
  UINTN Size = sizeof(Text);
  EFI_STATUS Status = DxeHiiString->GetString(DxeHiiString, Language, HiiLastHandle(), Id, Text, &Size, nullptr);
  Report("%a %a: %r, \"%s\"", Name, What, Status, EFI_ERROR(Status) ? u"" : Text);
}

// ---- One run of one driver ----

struct Run {
  const CHAR8 *Name;  // the driver and the protocol set, for the report
  EFI_HANDLE Image;
  HandleNames Names;
  EFI_HANDLE Controller;
  EFI_HANDLE Graphics;
  EFI_HANDLE ConfigDb;
  EFI_HANDLE HealthDriver;
  bool StandIns;
};

// The VLAN driver's binding, on a network controller made for it. Without
// config routing the driver cannot serve a form and refuses to start; with
// the stand-ins it starts, is stopped through the firmware's driver model
// (form child first), started again by it, and let go by the unload.
void VlanExercise(Run &R) {
  R.Controller = NetworkControllerInstall(Bs);
  R.Names.Controller = R.Controller;
  Report("%a controller: %a", R.Name, R.Controller != nullptr ? "installed" : "refused by the firmware");
  if (R.Controller == nullptr) return;

  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(R.Image, &EfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding));
  Report("%a driver binding on the image: %r", R.Name, Status);
  if (EFI_ERROR(Status)) return;

  Report("%a supported: %r", R.Name, Binding->Supported(Binding, R.Controller, nullptr));
  Take(BeforeStep);
  Status = Binding->Start(Binding, R.Controller, nullptr);
  Report("%a binding start: %r", R.Name, Status);
  Take(Now);
  ReportAdded(R.Name, "binding start installed", BeforeStep, Now, R.Names);
  if (EFI_ERROR(Status)) {
    Report("%a binding stop of an unmanaged controller: %r", R.Name, Binding->Stop(Binding, R.Controller, 0, nullptr));
    Report("%a supported after the failed start: %r", R.Name, Binding->Supported(Binding, R.Controller, nullptr));
    return;
  }
  Report("%a form packages kept out of the firmware's HII database: %d", R.Name, HiiFormPackagesHeldBack());
  // The form set's help string names the controller: the driver set it
  // through the firmware's HII strings.
  ReportFirmwareString(R.Name, "form set help", "en-US", VLAN_STR_FORM_SET_HELP);
  Report("%a binding start again: %r", R.Name, Binding->Start(Binding, R.Controller, nullptr));
  Report("%a supported when managed: %r", R.Name, Binding->Supported(Binding, R.Controller, nullptr));

  Report("%a disconnect: %r", R.Name, Bs->DisconnectController(R.Controller, R.Image, nullptr));
  Take(Now);
  ReportAdded(R.Name, "left after disconnect", BeforeStep, Now, R.Names);

  Report("%a connect: %r", R.Name, Bs->ConnectController(R.Controller, nullptr, nullptr, FALSE));
  VOID *Context = nullptr;
  Report("%a context after connect: %r", R.Name, Bs->HandleProtocol(R.Controller, &VlanContextGuid, &Context));
}

// The health manager's form access: it keeps no configuration, and opening
// its form asks every driver health instance for its state and names each
// from its device path (the firmware's device path to text), as the
// reporting driver has no component names.
void HealthPrepare(Run &R) {
  R.Controller = NetworkControllerInstall(Bs);
  R.HealthDriver = HealthDriverInstall(Bs, R.Controller);
  Report("%a driver health: %a", R.Name, R.HealthDriver != nullptr ? "installed" : "refused");
}

// A made string on one line: its carriage returns and line feeds as "\r"
// and "\n".
void ReportMadeString(const CHAR8 *Name, const CHAR16 *Text) {
  CHAR16 Line[HII_STRING_KEPT_SIZE * 2];
  UINTN Out = 0;
  for (UINTN In = 0; Text[In] != 0 && Out + 3 < sizeof(Line) / sizeof(Line[0]); ++In) {
    if (Text[In] == u'\n' || Text[In] == u'\r') {
      Line[Out++] = u'\\';
      Line[Out++] = Text[In] == u'\n' ? u'n' : u'r';
    } else {
      Line[Out++] = Text[In];
    }
  }
  Line[Out] = 0;
  Report("%a string made: %s", Name, Line);
}

void HealthExercise(Run &R) {
  if (R.StandIns) {
    // The French strings skip id 4, which this firmware cannot read: the
    // stand-in writes the skip out as an empty string, and every later id
    // must keep its text.
    ReportFirmwareString(R.Name, "French string 4", "fr-FR", 4);
    ReportFirmwareString(R.Name, "French string 5", "fr-FR", 5);
  }
  Take(Now);
  EFI_HANDLE FormHandle = GainedProtocol(BeforeLoad, Now, EfiHiiConfigAccessProtocolGuid);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  if (FormHandle == nullptr ||
      EFI_ERROR(Bs->HandleProtocol(FormHandle, &EfiHiiConfigAccessProtocolGuid, reinterpret_cast<VOID **>(&Access)))) {
    Report("%a form access: not installed", R.Name);
    return;
  }
  const CHAR16 *Request = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";
  EFI_STRING Progress = nullptr, Results = nullptr;
  EFI_STATUS Status = Access->ExtractConfig(Access, Request, &Progress, &Results);
  Report("%a extract config: %r, progress %a", R.Name, Status,
         Progress == Request ? "at the request's start" : "elsewhere");
  EFI_IFR_TYPE_VALUE Value;
  ClearBytes(&Value, sizeof(Value));
  EFI_BROWSER_ACTION_REQUEST ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  Report("%a form open: %r", R.Name,
         Access->Callback(Access, EFI_BROWSER_ACTION_FORM_OPEN, 1, 0, &Value, &ActionRequest));
  Report("%a driver health asked about the driver %d times, about the controller %d times", R.Name,
         HealthStatusCalls(false), HealthStatusCalls(true));
  for (UINTN i = 0; HiiStringMade(i) != nullptr; ++i) ReportMadeString(R.Name, HiiStringMade(i));
  Report("%a form close: %r", R.Name,
         Access->Callback(Access, EFI_BROWSER_ACTION_FORM_CLOSE, 1, 0, &Value, &ActionRequest));

  // The driver has no unload routine, so its form handle stays; its device
  // path would make the next instance's installation fail.
  VOID *Path = nullptr;
  Status = Bs->HandleProtocol(FormHandle, &EfiDevicePathProtocolGuid, &Path);
  if (!EFI_ERROR(Status))
    Status = Bs->UninstallMultipleProtocolInterfaces(FormHandle, &EfiDevicePathProtocolGuid, Path,
                                                     &EfiHiiConfigAccessProtocolGuid, Access, nullptr);
  Report("%a form handle taken down for the next instance: %r", R.Name, Status);
}

// The platform settings driver publishes the stored resolution to the
// configuration database at start-up and reads every mode of a graphics
// output into a one-of question of its form. The graphics output is there
// before the driver starts, so that the driver's own signal at start-up
// finds it: this firmware loses its way when a protocol notification closes
// its event while the installation that signalled it is still going on,
// which is what the driver does once its list is built.
void PlatformPrepare(Run &R) {
  if (!R.StandIns) return;
  R.ConfigDb = ConfigDbInstall(Bs);
  const PlatformSettingsRecord Stored = {1280, 800};
  Report("%a stored resolution 1280x800: %r", R.Name,
         DxeRuntimeServices->SetVariable(PLATFORM_CONFIG_VARIABLE, &PlatformSettingsGuid,
                                         EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Stored),
                                         &Stored));
  R.Graphics = GraphicsOutputInstall(Bs);
  Report("%a graphics output: %a", R.Name, R.Graphics != nullptr ? "installed" : "refused");
}

void PlatformExercise(Run &R) {
  if (!R.StandIns) return;
  const ConfigDbWrite *Writes = nullptr;
  UINTN Count = ConfigDbWrites(&Writes);
  for (UINTN i = 0; i < Count; ++i)
    Report("%a config db: set%d token %d = %d", R.Name, Writes[i].Width, Writes[i].Token, Writes[i].Value);
  if (Count == 0) Report("%a config db: no writes", R.Name);
  Report("%a graphics modes read: %d, option strings made: %d", R.Name, GraphicsQueryModeCalls(), HiiStringsMade());
  Report("%a form: %d one-of with %d options, %d packages past an end package", R.Name,
         HiiKeptOpcodes(EFI_IFR_ONE_OF_OP), HiiKeptOpcodes(EFI_IFR_ONE_OF_OPTION_OP), HiiKeptPackagesPastTheEnd());
}

void PlatformCleanUp(Run &R) {
  if (R.StandIns) DxeRuntimeServices->SetVariable(PLATFORM_CONFIG_VARIABLE, &PlatformSettingsGuid, 0, 0, nullptr);
}

struct Driver {
  const CHAR8 *Name;
  const CHAR16 *File;
  void (*Prepare)(Run &);
  void (*Exercise)(Run &);
  void (*CleanUp)(Run &);
};

const Driver Drivers[] = {
    {"VlanSetup", u"\\EFI\\QUNA\\VlanSetup.efi", nullptr, VlanExercise, nullptr},
    {"HealthManager", u"\\EFI\\QUNA\\HealthManager.efi", HealthPrepare, HealthExercise, nullptr},
    {"PlatformSetup", u"\\EFI\\QUNA\\PlatformSetup.efi", PlatformPrepare, PlatformExercise, PlatformCleanUp},
};

void RunDriver(const Driver &D, bool StandIns) {
  CHAR8 Name[48];
  NarrowFormat(Name, sizeof(Name), "%a %a", D.Name, StandIns ? "stand-ins" : "firmware");
  Run R = {};
  R.Name = Name;
  R.StandIns = StandIns;

  EFI_HANDLE Routing = nullptr;
  if (StandIns) {
    Routing = ConfigRoutingInstall(Bs);
    Report("%a: config routing %a, HII database and strings %r", Name, Routing != nullptr ? "installed" : "refused",
           HiiStandInInstall(Bs));
  }
  Take(BeforeLoad);
  if (D.Prepare != nullptr) D.Prepare(R);

  EFI_DEVICE_PATH_PROTOCOL *Path = FilePathOnOwnDevice(D.File);
  EFI_STATUS Status = Path == nullptr ? EFI_NOT_FOUND : Bs->LoadImage(FALSE, SelfImage, Path, nullptr, 0, &R.Image);
  if (Path != nullptr) PoolFree(Path);
  Report("%a load: %r", Name, Status);
  if (!EFI_ERROR(Status)) {
    R.Names.Image = R.Image;
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    if (!EFI_ERROR(Bs->HandleProtocol(R.Image, &EfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)))) {
      UINT64 Base = reinterpret_cast<UINTN>(Loaded->ImageBase);
      Report("%a image: %a, code type %d, data type %d", Name,
             Base != LinkedImageBase(Loaded->ImageBase) ? "relocated" : "at its link address", Loaded->ImageCodeType,
             Loaded->ImageDataType);
      ReportPlace(D.Name, Loaded);
    }
    Take(BeforeStep);
    Status = Bs->StartImage(R.Image, nullptr, nullptr);
    Report("%a start: %r", Name, Status);
    Take(Now);
    ReportAdded(Name, "installed", BeforeStep, Now, R.Names);
    if (!EFI_ERROR(Status)) D.Exercise(R);
    if (StandIns) Report("%a package list registration: %r", Name, HiiLastRegistration());
    Report("%a unload: %r", Name, Bs->UnloadImage(R.Image));
  }
  if (R.HealthDriver != nullptr) HealthDriverRemove(Bs, R.HealthDriver);
  if (R.Controller != nullptr) NetworkControllerRemove(Bs, R.Controller);
  if (R.Graphics != nullptr) GraphicsOutputRemove(Bs, R.Graphics);
  if (R.ConfigDb != nullptr) ConfigDbRemove(Bs, R.ConfigDb);
  if (D.CleanUp != nullptr) D.CleanUp(R);
  Take(Now);
  R.Names.Controller = nullptr;
  ReportAdded(Name, "left behind", BeforeLoad, Now, R.Names);
  if (StandIns) {
    HiiStandInRemove(Bs);
    if (Routing != nullptr) ConfigRoutingRemove(Bs, Routing);
  }
}

#define CR0_MP (1ULL << 1)
#define CR0_EM (1ULL << 2)
#define CR4_OSFXSR (1ULL << 9)
#define CR4_OSXMMEXCPT (1ULL << 10)

// The exit port of the emulator's isa-debug-exit device: a write ends the run
// at once, so that the test needs no timeout to see the end.
#define DEBUG_EXIT_PORT 0xF4

__attribute__((noinline)) EFI_STATUS DriverCheckRun(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable, UINT64 EntryCr4) {
  DxeServicesStartup(SystemTable);
  Bs = DxeBootServices;
  SelfImage = Image;
  Report("start: firmware revision 0x%X", SystemTable->Hdr.Revision);
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  if (!EFI_ERROR(Bs->HandleProtocol(Image, &EfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self))))
    ReportPlace("DriverCheck", Self);
  Report("sse at entry: CR4.OSFXSR %d; enabled: CR0.MP %d, CR0.EM %d, CR4.OSFXSR %d, CR4.OSXMMEXCPT %d",
         (EntryCr4 & CR4_OSFXSR) != 0, (CpuReadCr0() & CR0_MP) != 0, (CpuReadCr0() & CR0_EM) != 0,
         (CpuReadCr4() & CR4_OSFXSR) != 0, (CpuReadCr4() & CR4_OSXMMEXCPT) != 0);
  VOID *ToText = nullptr;
  Report(
      "firmware services: HII database %a, HII string %a, config routing %a, device-path utilities %a, "
      "device path to text %a",
      DxeHiiDatabase != nullptr ? "yes" : "no", DxeHiiString != nullptr ? "yes" : "no",
      DxeHiiConfigRouting != nullptr ? "yes" : "no", DxeDevicePathUtilities != nullptr ? "yes" : "no",
      EFI_ERROR(Bs->LocateProtocol(&EfiDevicePathToTextProtocolGuid, nullptr, &ToText)) ? "no" : "yes");
  for (const Driver &D : Drivers) {
    RunDriver(D, false);
    RunDriver(D, true);
  }
  Report("done");
  CpuIoWrite8(DEBUG_EXIT_PORT, 0);
  return EFI_SUCCESS;
}

}  // namespace

// The UEFI hand-off state on x64 has SSE enabled, and the drivers are built
// for it (the compiler uses SSE registers for copies and clears); a firmware
// that leaves it off would make their first such instruction fault. This
// function runs before any SSE instruction of this application: it only
// reads CR4 and turns SSE on, and the rest runs in DriverCheckRun.
extern "C" EFI_STATUS EFIAPI DriverCheckEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  UINT64 Cr4 = CpuReadCr4();
  CpuWriteCr0((CpuReadCr0() | CR0_MP) & ~CR0_EM);
  CpuWriteCr4(Cr4 | CR4_OSFXSR | CR4_OSXMMEXCPT);
  return DriverCheckRun(Image, SystemTable, Cr4);
}
