// The driver binding on the simulated DXE core: entry point, component
// names, the life of a controller's context and form, failures along Start
// with nothing left behind, Stop and unloading.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/devices/network_controller.h"
#include "host/dxe/alloc_sweep.h"
#include "host/dxe/dxe_core.h"
#include "vlan_setup/path_bytes_test.h"
#include "vlan_setup/vlan_setup.h"

using quna::DxeCore;
using quna::DxeOpenInfo;
using quna::NetworkController;
using quna::NetworkControllerOptions;
using quna::SimpleNetworkPlace;

namespace {

using vlan_setup_test::PathBytesOf;

// Drives the VLAN driver's Start, Stop, Supported and unload against a simulated DXE core and
// checks what remains on the handles afterwards. The VlanBinding fixture runs the entry point
// first, so the binding is already on Image; a test then makes a NetworkController, starts the
// driver on it and reads the driver's state from the context protocol on the controller handle.
// Pool blocks, opens and package lists are compared around a run to show that it is balanced. The
// VlanStartUp tests use no fixture, because they must change the core or the image handle before
// the entry point runs.
std::u16string StringOf(DxeCore &Core, EFI_HII_HANDLE List, EFI_STRING_ID Id) {
  EFI_HII_STRING_PROTOCOL *Hs = Core.HiiString();
  UINTN Size = 0;
  CHAR16 Probe = 0;
  // With a size of zero, a string that exists has to answer EFI_BUFFER_TOO_SMALL and put the
  // needed byte count in Size. Another answer yields the marker text, so a missing string shows up
  // as a readable mismatch.
  if (Hs->GetString(Hs, "en-US", List, Id, &Probe, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return u"<none>";
  // Size counts bytes, so Size / 2 is the number of CHAR16: 10 bytes give 5, plus one zeroed
  // element that keeps the text terminated when it is turned into a u16string on return.
  std::vector<CHAR16> Text(Size / 2 + 1, 0);
  if (Hs->GetString(Hs, "en-US", List, Id, Text.data(), &Size, nullptr) != EFI_SUCCESS) return u"<none>";
  return Text.data();
}

class VlanBinding : public ::testing::Test {
 protected:
  // Core has to be declared first: Image and Bs are initialised from it, and members are built in
  // declaration order.
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("VlanSetup");
  EFI_BOOT_SERVICES *Bs = Core.BootServices();

  // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on an installed
  // binding.
  void SetUp() override { ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, VlanSetupEntry)); }

  // Calls the binding directly instead of through ConnectController, so a test sees the exact
  // status that Start returns.
  EFI_STATUS StartOn(EFI_HANDLE Controller) { return VlanDriverBinding.Start(&VlanDriverBinding, Controller, nullptr); }
  // An empty list gives a child count of zero, which in UEFI asks to stop the controller itself; a
  // filled list asks to stop just those children.
  EFI_STATUS StopOn(EFI_HANDLE Controller, std::vector<EFI_HANDLE> Children = {}) {
    return VlanDriverBinding.Stop(&VlanDriverBinding, Controller, Children.size(), Children.data());
  }
  // Null means the driver does not manage the controller. The context belongs to the driver, so a
  // pointer from here must not be used once the controller has been stopped.
  VlanControllerContext *ContextOn(EFI_HANDLE Controller) {
    return static_cast<VlanControllerContext *>(Core.FindProtocol(Controller, VlanContextGuid));
  }
  // Opens of the VLAN service by this driver, by driver (for the
  // controller) and by child (for the form handle).
  size_t DriverOpens(EFI_HANDLE Controller, UINT32 Attribute) {
    size_t n = 0;
    // One shared bit is enough, so a mask of two attributes counts opens of either kind. Opens by
    // another agent are left out.
    for (const DxeOpenInfo &o : Core.OpenInfo(Controller, EfiVlanConfigProtocolGuid))
      if (o.agent == Image && (o.attributes & Attribute)) ++n;
    return n;
  }
  // Nothing of the driver is left on or for the controller.
  void ExpectUnmanaged(EFI_HANDLE Controller) {
    EXPECT_EQ(nullptr, ContextOn(Controller));
    EXPECT_EQ(0u, DriverOpens(Controller, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
    // This check and the next look at the whole core, not at one controller, so they fail while
    // another controller still has a form.
    EXPECT_TRUE(Core.HandlesWith(EfiHiiConfigAccessProtocolGuid).empty());
    EXPECT_TRUE(Core.PackageLists().empty());
  }
  // Stops the child before the controller, the order a disconnect uses. A failed ASSERT leaves
  // this helper but not the calling test, which goes on with the failure recorded.
  void StopFully(EFI_HANDLE Controller) {
    VlanControllerContext *Context = ContextOn(Controller);
    ASSERT_NE(nullptr, Context);
    // After a child-only Stop the context has no form handle, and a null child would be refused,
    // so that step is skipped.
    if (Context->FormHandle != nullptr) {
      ASSERT_EQ(EFI_SUCCESS, StopOn(Controller, {Context->FormHandle}));
    }
    ASSERT_EQ(EFI_SUCCESS, StopOn(Controller));
  }
};

TEST_F(VlanBinding, EntryInstallsBindingAndNamesOnTheImage) {
  auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Core.FindProtocol(Image, EfiDriverBindingProtocolGuid));
  ASSERT_EQ(&VlanDriverBinding, Binding);
  EXPECT_EQ(0x0Au, Binding->Version);
  // VlanDriverBinding is a global object, so its two handles show that the entry point filled them
  // in for this image.
  EXPECT_EQ(Image, Binding->ImageHandle);
  EXPECT_EQ(Image, Binding->DriverBindingHandle);
  auto *Name = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(Core.FindProtocol(Image, EfiComponentNameProtocolGuid));
  auto *Name2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Core.FindProtocol(Image, EfiComponentName2ProtocolGuid));
  ASSERT_NE(nullptr, Name);
  ASSERT_NE(nullptr, Name2);
  // The older protocol lists three-letter ISO 639-2 codes and the newer one RFC 4646 tags, hence
  // two different lists for the same language.
  EXPECT_STREQ("eng", Name->SupportedLanguages);
  EXPECT_STREQ("en", Name2->SupportedLanguages);
  EXPECT_EQ(&VlanSetupUnload, Core.LoadedImage(Image)->Unload);
}

TEST_F(VlanBinding, DriverNameAnswersOnlyItsLanguages) {
  auto *Name = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(Core.FindProtocol(Image, EfiComponentNameProtocolGuid));
  auto *Name2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Core.FindProtocol(Image, EfiComponentName2ProtocolGuid));
  struct Case {
    bool Iso639;
    const char *Language;
    EFI_STATUS Expected;
  } Cases[] = {
      {true, "eng", EFI_SUCCESS},    {true, "english", EFI_SUCCESS},  // first three characters count
      {true, "en", EFI_UNSUPPORTED}, {true, "fra", EFI_UNSUPPORTED},    {true, "", EFI_UNSUPPORTED},
      {false, "en", EFI_SUCCESS},    {false, "en-US", EFI_UNSUPPORTED}, {false, "eng", EFI_UNSUPPORTED},
      {false, "e", EFI_UNSUPPORTED}, {false, "", EFI_UNSUPPORTED},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(std::string(c.Iso639 ? "ISO 639-2 " : "RFC 4646 ") + c.Language);
    // Text starts as null for each case, so a refused language can be shown to leave the output
    // alone.
    CHAR16 *Text = nullptr;
    EFI_STATUS Status =
        c.Iso639 ? Name->GetDriverName(Name, c.Language, &Text) : Name2->GetDriverName(Name2, c.Language, &Text);
    EXPECT_EQ(c.Expected, Status);
    if (Status == EFI_SUCCESS) {
      // Wrapping one side in a u16string compares the characters; two bare pointers would be
      // compared by address.
      EXPECT_EQ(std::u16string(u"VLAN Configuration Driver"), Text);
    } else {
      EXPECT_EQ(nullptr, Text);
    }
  }

  CHAR16 *Text = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Name->GetDriverName(Name, nullptr, &Text));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Name2->GetDriverName(Name2, "en", nullptr));
  // Works on a copy, so the installed protocol keeps its list. The function has to read the list
  // from the instance it is given for this to have an effect.
  EFI_COMPONENT_NAME2_PROTOCOL NoList = *Name2;
  NoList.SupportedLanguages = nullptr;
  EXPECT_EQ(EFI_UNSUPPORTED, NoList.GetDriverName(&NoList, "en", &Text));
  // An ISO 639-2 list whose last code is cut short: only whole codes count.
  EFI_COMPONENT_NAME_PROTOCOL CutShort = *Name;
  // "eng" fills the first three characters, while "fr" is a remainder of two and so no whole code.
  CutShort.SupportedLanguages = "engfr";
  EXPECT_EQ(EFI_SUCCESS, CutShort.GetDriverName(&CutShort, "eng", &Text));
  EXPECT_EQ(EFI_UNSUPPORTED, CutShort.GetDriverName(&CutShort, "fr", &Text));
  // Controller names are refused both without a child handle and with one, in either protocol.
  EXPECT_EQ(EFI_UNSUPPORTED, Name->GetControllerName(Name, Image, nullptr, "eng", &Text));
  EXPECT_EQ(EFI_UNSUPPORTED, Name2->GetControllerName(Name2, Image, Image, "en", &Text));
}

TEST_F(VlanBinding, StartBuildsContextAndForm) {
  NetworkController Nic(Core);
  EFI_HANDLE Controller = Nic.Controller();
  // Goes through the core's connect, so Supported has to accept the controller before Start runs.
  ASSERT_EQ(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, nullptr, FALSE));

  VlanControllerContext *Context = ContextOn(Controller);
  ASSERT_NE(nullptr, Context);
  EXPECT_EQ(VLAN_CONTEXT_SIGNATURE, Context->Signature);
  EXPECT_EQ(Controller, Context->Controller);
  EXPECT_EQ(Image, Context->BindingHandle);
  EXPECT_EQ(Nic.VlanConfig(), Context->VlanService);
  EXPECT_EQ(1u, DriverOpens(Controller, EFI_OPEN_PROTOCOL_BY_DRIVER));

  // The form handle: the controller's path and the vendor node, the config
  // access of the context, and a child open of the VLAN service.
  EFI_HANDLE Form = Context->FormHandle;
  ASSERT_NE(nullptr, Form);
  std::vector<uint8_t> Expected = Nic.PathBytes();
  // The controller's path closes with a four-byte end node. It is cut off here so that the vendor
  // node can follow, and is put back after it as 7F FF 04 00: type, subtype and a little-endian
  // length of 4.
  Expected.resize(Expected.size() - 4);
  const UINT8 *Vendor = reinterpret_cast<const UINT8 *>(&VlanFormVendorNode);
  Expected.insert(Expected.end(), Vendor, Vendor + sizeof(VlanFormVendorNode));
  Expected.insert(Expected.end(), {0x7F, 0xFF, 0x04, 0x00});
  EXPECT_EQ(Expected, PathBytesOf(Core.FindProtocol(Form, EfiDevicePathProtocolGuid)));
  // The installed interface has to be the member inside the context, not a copy, because the
  // config access functions get back to the context from that address.
  EXPECT_EQ(&Context->ConfigAccess, Core.FindProtocol(Form, EfiHiiConfigAccessProtocolGuid));
  std::vector<DxeOpenInfo> Opens = Core.OpenInfo(Controller, EfiVlanConfigProtocolGuid);
  bool ChildOpen = false;
  // Unlike DriverOpens, this wants the exact attribute and the form handle as the opening
  // controller, which is what ties the form to its parent.
  for (const DxeOpenInfo &o : Opens)
    ChildOpen |= o.agent == Image && o.controller == Form && o.attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
  EXPECT_TRUE(ChildOpen);

  // The package list belongs to the form handle and names the device.
  ASSERT_EQ(1u, Core.PackageLists().size());
  EXPECT_EQ(Context->FormPackageHandle, Core.PackageLists()[0]);
  // The owner matters because the form's callbacks are looked up on the handle that the package
  // list names.
  EXPECT_EQ(Form, Core.PackageListDriver(Context->FormPackageHandle));
  EXPECT_EQ(std::u16string(u"000A0B0C0D0E"), Context->MacText);
  EXPECT_EQ(u"VLAN Configuration (MAC:000A0B0C0D0E)",
            StringOf(Core, Context->FormPackageHandle, VLAN_STR_FORM_SET_HELP));
  EXPECT_EQ(u"VLAN Configuration", StringOf(Core, Context->FormPackageHandle, 2));

  StopFully(Controller);
}

TEST_F(VlanBinding, ManagedControllerIsNotStartedTwice) {
  NetworkController Nic(Core);
  EFI_HANDLE Controller = Nic.Controller();
  ASSERT_EQ(EFI_SUCCESS, StartOn(Controller));
  VlanControllerContext *Context = ContextOn(Controller);
  // Taken after the first Start, so the count includes the context and form; the refused second
  // Start must add nothing to it.
  size_t Blocks = Core.OutstandingPoolBlocks();

  EXPECT_EQ(EFI_ALREADY_STARTED, VlanDriverBinding.Supported(&VlanDriverBinding, Controller, nullptr));
  EXPECT_EQ(EFI_ALREADY_STARTED, StartOn(Controller));
  // The same address shows that the refused Start did not replace the context.
  EXPECT_EQ(Context, ContextOn(Controller));
  EXPECT_EQ(1u, DriverOpens(Controller, EFI_OPEN_PROTOCOL_BY_DRIVER));
  EXPECT_EQ(Blocks, Core.OutstandingPoolBlocks());
  EXPECT_EQ(1u, Core.PackageLists().size());
  StopFully(Controller);
}

TEST_F(VlanBinding, SupportedNeedsAVlanServiceItCanOpen) {
  NetworkController Plain(Core, {.vlan_config = false});
  NetworkController Taken(Core);
  EXPECT_EQ(EFI_UNSUPPORTED, VlanDriverBinding.Supported(&VlanDriverBinding, Plain.Controller(), nullptr));
  EFI_HANDLE Other = Core.CreateHandle("other driver");
  VOID *Interface = nullptr;
  // An open by driver is exclusive between agents. Held by Other it gives EFI_ACCESS_DENIED,
  // whereas this driver's own open gives EFI_ALREADY_STARTED.
  ASSERT_EQ(EFI_SUCCESS, Bs->OpenProtocol(Taken.Controller(), &EfiVlanConfigProtocolGuid, &Interface, Other,
                                          Taken.Controller(), EFI_OPEN_PROTOCOL_BY_DRIVER));
  EXPECT_EQ(EFI_ACCESS_DENIED, VlanDriverBinding.Supported(&VlanDriverBinding, Taken.Controller(), nullptr));
  // Start is called without a successful Supported before it, so it has to meet the refused open
  // itself and leave nothing behind.
  EXPECT_EQ(EFI_ACCESS_DENIED, StartOn(Taken.Controller()));
  ExpectUnmanaged(Taken.Controller());
  // The arguments must repeat those of the open, since agent and controller identify which open is
  // closed.
  Bs->CloseProtocol(Taken.Controller(), &EfiVlanConfigProtocolGuid, Other, Taken.Controller());
}

TEST_F(VlanBinding, StopFormChildThenControllerThenStartAgain) {
  NetworkController Nic(Core);
  EFI_HANDLE Controller = Nic.Controller();
  // Taken once the controller exists but before Start, so the blocks of the simulated device are
  // part of the baseline.
  size_t Blocks = Core.OutstandingPoolBlocks();
  ASSERT_EQ(EFI_SUCCESS, StartOn(Controller));
  VlanControllerContext *Context = ContextOn(Controller);
  EFI_HANDLE Form = Context->FormHandle;

  // Managed without form: the context stays, the form goes.
  ASSERT_EQ(EFI_SUCCESS, StopOn(Controller, {Form}));
  EXPECT_EQ(Context, ContextOn(Controller));
  // The fields must be null and not just stale, because a later Stop or StopFully decides by
  // FormHandle whether a form remains.
  EXPECT_EQ(nullptr, Context->FormHandle);
  EXPECT_EQ(nullptr, Context->FormDevicePath);
  EXPECT_EQ(nullptr, Context->MacText);
  EXPECT_EQ(nullptr, Context->FormPackageHandle);
  // A handle ceases to exist when its last protocol is removed, so this proves that nothing was
  // left installed on it.
  EXPECT_FALSE(Core.HandleExists(Form));
  EXPECT_TRUE(Core.PackageLists().empty());
  // The driver's own open outlives the form and is given up only when the controller is stopped.
  EXPECT_EQ(1u, DriverOpens(Controller, EFI_OPEN_PROTOCOL_BY_DRIVER));
  EXPECT_EQ(0u, DriverOpens(Controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));

  ASSERT_EQ(EFI_SUCCESS, StopOn(Controller));
  ExpectUnmanaged(Controller);
  EXPECT_EQ(Blocks, Core.OutstandingPoolBlocks());

  // A second full round shows that Stop left no open or protocol that would block a new Start.
  ASSERT_EQ(EFI_SUCCESS, StartOn(Controller));
  ASSERT_NE(nullptr, ContextOn(Controller));
  EXPECT_NE(nullptr, ContextOn(Controller)->FormHandle);
  EXPECT_EQ(1u, Core.PackageLists().size());
  StopFully(Controller);
  EXPECT_EQ(Blocks, Core.OutstandingPoolBlocks());
}

TEST_F(VlanBinding, DisconnectStopsChildThenController) {
  NetworkController Nic(Core);
  EFI_HANDLE Controller = Nic.Controller();
  size_t Blocks = Core.OutstandingPoolBlocks();
  ASSERT_EQ(EFI_SUCCESS, Bs->ConnectController(Controller, nullptr, nullptr, TRUE));
  // Names this driver but no child, so the core has to find the form handle through its child open
  // and stop it before the controller.
  ASSERT_EQ(EFI_SUCCESS, Bs->DisconnectController(Controller, Image, nullptr));
  ExpectUnmanaged(Controller);
  EXPECT_EQ(Blocks, Core.OutstandingPoolBlocks());
}

TEST_F(VlanBinding, StopWithOtherChildrenChangesNothing) {
  NetworkController Nic(Core);
  EFI_HANDLE Controller = Nic.Controller();
  ASSERT_EQ(EFI_SUCCESS, StartOn(Controller));
  VlanControllerContext *Context = ContextOn(Controller);
  EFI_HANDLE Form = Context->FormHandle;
  EFI_HANDLE Stranger = Core.CreateHandle("stranger");
  // The mixed pairs come in both orders, so a check of just the first child would be caught.
  // Naming the form twice is refused as well: the list must be exactly one form handle.
  const std::vector<std::vector<EFI_HANDLE>> Cases = {{Form, Stranger}, {Stranger, Form}, {Stranger}, {Form, Form}};
  for (const auto &Children : Cases) {
    SCOPED_TRACE(Children.size());
    EXPECT_EQ(EFI_DEVICE_ERROR, StopOn(Controller, Children));
    // Checked after each refusal, because a Stop that removed the form before noticing the
    // stranger would also return an error.
    EXPECT_EQ(Form, Context->FormHandle);
    EXPECT_EQ(&Context->ConfigAccess, Core.FindProtocol(Form, EfiHiiConfigAccessProtocolGuid));
    EXPECT_EQ(1u, DriverOpens(Controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
    EXPECT_EQ(1u, Core.PackageLists().size());
  }
  // One child, but no buffer to name it.
  EXPECT_EQ(EFI_DEVICE_ERROR, VlanDriverBinding.Stop(&VlanDriverBinding, Controller, 1, nullptr));
  EXPECT_EQ(Form, Context->FormHandle);
  // Without a form, no child can be the form handle.
  ASSERT_EQ(EFI_SUCCESS, StopOn(Controller, {Form}));
  // FormHandle is null by now, so a bare comparison would take this null child for the form.
  EXPECT_EQ(EFI_DEVICE_ERROR, StopOn(Controller, {nullptr}));
  ASSERT_EQ(EFI_SUCCESS, StopOn(Controller));
}

TEST_F(VlanBinding, StopWithoutChildrenRemovesARemainingForm) {
  NetworkController Nic(Core);
  EFI_HANDLE Controller = Nic.Controller();
  size_t Blocks = Core.OutstandingPoolBlocks();
  ASSERT_EQ(EFI_SUCCESS, StartOn(Controller));
  // No child is named although the form still exists, so Stop has to take the form down itself
  // before it frees the context.
  ASSERT_EQ(EFI_SUCCESS, StopOn(Controller));
  ExpectUnmanaged(Controller);
  EXPECT_EQ(Blocks, Core.OutstandingPoolBlocks());
}

TEST_F(VlanBinding, FailedFormRemovalLeavesTheControllerAsItWas) {
  NetworkController Nic(Core);
  EFI_HANDLE Controller = Nic.Controller();
  ASSERT_EQ(EFI_SUCCESS, StartOn(Controller));
  VlanControllerContext *Context = ContextOn(Controller);
  EFI_HANDLE Form = Context->FormHandle;
  // Handle and list are remembered here, so a form that was removed and built anew would not pass
  // for the old one.
  EFI_HII_HANDLE List = Context->FormPackageHandle;

  struct Case {
    const char *Service;
    std::vector<EFI_HANDLE> Children;
  } Cases[] = {
      {"UninstallMultipleProtocolInterfaces", {Form}},  // the child reopens its service
      {"UninstallMultipleProtocolInterfaces", {}},      // nothing of the controller is uninstalled
      {"CloseProtocol", {Form}},
      {"CloseProtocol", {}},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(std::string(c.Service) + (c.Children.empty() ? " without children" : " of the form child"));
    Core.FailCall(c.Service, EFI_DEVICE_ERROR);
    EXPECT_EQ(EFI_DEVICE_ERROR, StopOn(Controller, c.Children));
    // Cleared before the checks and the next case, so that a fault not yet used up cannot hit a
    // later call.
    Core.ClearFaults();
    EXPECT_EQ(Context, ContextOn(Controller));
    EXPECT_EQ(Form, Context->FormHandle);
    EXPECT_EQ(&Context->ConfigAccess, Core.FindProtocol(Form, EfiHiiConfigAccessProtocolGuid));
    EXPECT_EQ(Context->FormDevicePath, Core.FindProtocol(Form, EfiDevicePathProtocolGuid));
    EXPECT_EQ(1u, DriverOpens(Controller, EFI_OPEN_PROTOCOL_BY_DRIVER));
    // Stop may have to close the child open before it removes the protocols, so a failure after
    // that must restore the open; exactly one also rules out a double reopen.
    EXPECT_EQ(1u, DriverOpens(Controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
    EXPECT_EQ(List, Context->FormPackageHandle);
    EXPECT_NE(nullptr, Context->MacText);
  }
  // The same controller has been through four failed stops, and an ordinary one still has to work.
  StopFully(Controller);
  ExpectUnmanaged(Controller);
}

TEST_F(VlanBinding, FailuresAlongStartLeaveNothingBehind) {
  // Nth selects which call to the service fails. The form handle is the first
  // InstallMultipleProtocolInterfaces of Start and the context the second, so the last case has to
  // undo a form handle that was already made.
  struct Case {
    const char *Name;
    NetworkControllerOptions Options;
    const char *Service;  // null: no injected fault
    unsigned Nth;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no VLAN service", {.vlan_config = false}, nullptr, 0, EFI_UNSUPPORTED},
      {"no device path", {.device_path = false}, nullptr, 0, EFI_UNSUPPORTED},
      {"no way to the MAC address", {.simple_network = SimpleNetworkPlace::None}, nullptr, 0, EFI_UNSUPPORTED},
      // Start's opens: its context, the VLAN service, the device path, then
      // the form handle's child open.
      {"VLAN service open", {}, "OpenProtocol", 2, EFI_ACCESS_DENIED},
      {"device path open", {}, "OpenProtocol", 3, EFI_UNSUPPORTED},
      {"child open", {}, "OpenProtocol", 4, EFI_ACCESS_DENIED},
      {"form path", {}, "DevicePathUtilities.AppendDeviceNode", 1, EFI_OUT_OF_RESOURCES},
      {"form handle", {}, "InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES},
      {"package list", {}, "HiiDatabase.NewPackageList", 1, EFI_OUT_OF_RESOURCES},
      {"context install", {}, "InstallMultipleProtocolInterfaces", 2, EFI_INVALID_PARAMETER},
  };
  uint8_t Device = 10;
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    NetworkControllerOptions Options = c.Options;
    Options.pci_device = Device++;  // every controller has a path of its own
    NetworkController Nic(Core, Options);
    // Taken after the controller is built, so it measures Start alone.
    size_t Blocks = Core.OutstandingPoolBlocks();
    // Expected is also the injected status, so Start has to hand on the code of the call that
    // failed and not one from its clean-up.
    if (c.Service != nullptr) Core.FailCall(c.Service, c.Expected, c.Nth);
    EXPECT_EQ(c.Expected, StartOn(Nic.Controller()));
    Core.ClearFaults();
    ExpectUnmanaged(Nic.Controller());
    EXPECT_EQ(Blocks, Core.OutstandingPoolBlocks());
    // Reading the MAC address may need a managed network child, which must be destroyed on the
    // failing paths too.
    EXPECT_EQ(0u, Nic.LiveManagedChildren());
  }
}

// A form handle that cannot be taken down after a failed Start still serves
// the context: the context must stay alive (and leak) rather than be freed.
TEST_F(VlanBinding, StuckFormHandleKeepsItsContext) {
  NetworkController Nic(Core);
  // The fourth open is the form handle's child open, so the handle is already installed when Start
  // fails. The next fault then makes the removal of that handle fail.
  Core.FailCall("OpenProtocol", EFI_ACCESS_DENIED, 4);
  Core.FailCall("UninstallMultipleProtocolInterfaces", EFI_DEVICE_ERROR, 1);
  // The caller gets the status of the first failure, not the EFI_DEVICE_ERROR of the clean-up.
  EXPECT_EQ(EFI_ACCESS_DENIED, StartOn(Nic.Controller()));
  Core.ClearFaults();
  // The context is alive but not published on the controller, so the driver does not count this
  // controller as managed.
  EXPECT_EQ(nullptr, ContextOn(Nic.Controller()));
  EXPECT_EQ(0u, DriverOpens(Nic.Controller(), EFI_OPEN_PROTOCOL_BY_DRIVER));

  std::vector<EFI_HANDLE> Forms = Core.HandlesWith(EfiHiiConfigAccessProtocolGuid);
  ASSERT_EQ(1u, Forms.size());
  auto *Access =
      static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Core.FindProtocol(Forms[0], EfiHiiConfigAccessProtocolGuid));
  ASSERT_NE(nullptr, VlanContextFromAccess(Access));  // a use after free would show here
  EFI_STRING Progress = nullptr;
  // The header has to match the form set's GUID and varstore name; otherwise RouteConfig would
  // answer EFI_NOT_FOUND before showing that the context still works.
  const CHAR16 *Config = u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=00";
  EXPECT_EQ(EFI_SUCCESS, Access->RouteConfig(Access, Config, &Progress));

  // That form handle serves code of this image: the image must stay, and
  // with it the driver, whose protocols are all still there.
  EXPECT_EQ(EFI_ACCESS_DENIED, Core.UnloadImage(Image));
  EXPECT_EQ(&VlanDriverBinding, Core.FindProtocol(Image, EfiDriverBindingProtocolGuid));
  EXPECT_NE(nullptr, Core.FindProtocol(Image, EfiComponentNameProtocolGuid));
  EXPECT_NE(nullptr, Core.FindProtocol(Image, EfiComponentName2ProtocolGuid));
  EXPECT_EQ(Access, Core.FindProtocol(Forms[0], EfiHiiConfigAccessProtocolGuid));
  // The form handle and its context stay allocated on purpose, so the core is told to accept the
  // leftover blocks.
  Core.AllowOutstandingPool();
}

// Every allocation along Start is made to fail in turn: each failure either
// leaves nothing behind or still gives a working controller (the title is
// not essential).
TEST_F(VlanBinding, StartSurvivesEveryAllocationFailure) {
  // Without a simple network the MAC address has to come through the managed network, which adds
  // that path's allocations and its child to the sweep.
  NetworkController Nic(Core, {.simple_network = SimpleNetworkPlace::None, .managed_network = true});
  EFI_HANDLE Controller = Nic.Controller();
  size_t Failed = 0;
  quna::SweepAllocationFailures(
      Core,
      [&] {
        EFI_STATUS Status = StartOn(Controller);
        if (Status == EFI_SUCCESS) {
          // A run that survived its fault is taken down again, so the next run starts from an
          // unmanaged controller.
          StopFully(Controller);
        } else {
          ++Failed;
          ExpectUnmanaged(Controller);
        }
        EXPECT_EQ(0u, Nic.LiveManagedChildren());
        // Tells the sweep whether this run failed; MayBeSurvived lets a run succeed in spite of
        // its fault.
        return Status != EFI_SUCCESS;
      },
      quna::AllocationFailure::MayBeSurvived);
  // Guards against a sweep whose faults never made Start fail, which would leave the clean-up
  // checks unused.
  EXPECT_GT(Failed, 0u);
}

TEST_F(VlanBinding, UnloadDisconnectsAndWithdrawsTheDriver) {
  // The second controller gets its own PCI device number, so the two device paths differ.
  NetworkController First(Core), Second(Core, {.pci_device = 4});
  ASSERT_EQ(EFI_SUCCESS, Bs->ConnectController(First.Controller(), nullptr, nullptr, TRUE));
  ASSERT_EQ(EFI_SUCCESS, Bs->ConnectController(Second.Controller(), nullptr, nullptr, TRUE));
  ASSERT_EQ(2u, Core.PackageLists().size());

  ASSERT_EQ(EFI_SUCCESS, Core.UnloadImage(Image));
  ExpectUnmanaged(First.Controller());
  ExpectUnmanaged(Second.Controller());
  EXPECT_EQ(nullptr, Core.FindProtocol(Image, EfiDriverBindingProtocolGuid));
  EXPECT_EQ(nullptr, Core.FindProtocol(Image, EfiComponentNameProtocolGuid));
  EXPECT_EQ(nullptr, Core.FindProtocol(Image, EfiComponentName2ProtocolGuid));
}

// Another driver's binding is neither used to disconnect nor withdrawn.
TEST_F(VlanBinding, UnloadLeavesOtherDriversAlone) {
  EFI_HANDLE Other = Core.CreateImageHandle("OtherDriver");
  // The copy has the same functions as this driver's binding and differs in its handles and
  // address, so unloading must not pick bindings by their functions.
  EFI_DRIVER_BINDING_PROTOCOL OtherBinding = VlanDriverBinding;
  OtherBinding.ImageHandle = OtherBinding.DriverBindingHandle = Other;
  ASSERT_EQ(EFI_SUCCESS, Core.InstallProtocol(&Other, EfiDriverBindingProtocolGuid, &OtherBinding));
  // Empties the call log, so the disconnects read below come from the unload.
  Core.ClearCalls();
  ASSERT_EQ(EFI_SUCCESS, Core.UnloadImage(Image));
  std::vector<quna::DxeServiceCall> Disconnects = Core.CallsTo("DisconnectController");
  // Without this an empty log would pass the loop below unnoticed.
  EXPECT_FALSE(Disconnects.empty());
  for (const quna::DxeServiceCall &Call : Disconnects) EXPECT_EQ((UINT64)(uintptr_t)Image, Call.args.at(0));
  EXPECT_EQ(&OtherBinding, Core.FindProtocol(Other, EfiDriverBindingProtocolGuid));
  EXPECT_EQ(nullptr, Core.FindProtocol(Image, EfiDriverBindingProtocolGuid));
  // OtherBinding lives on the stack, so it has to be off the handle before the test returns.
  ASSERT_EQ(EFI_SUCCESS, Core.UninstallProtocol(Other, EfiDriverBindingProtocolGuid, &OtherBinding));
}

TEST_F(VlanBinding, UnloadThatCannotDisconnectKeepsTheDriver) {
  NetworkController Nic(Core);
  ASSERT_EQ(EFI_SUCCESS, Bs->ConnectController(Nic.Controller(), nullptr, nullptr, TRUE));
  // Fails every call and not just the first, so no later disconnect in the same unload can
  // succeed.
  Core.FailEveryCall("DisconnectController", EFI_DEVICE_ERROR);
  EXPECT_EQ(EFI_DEVICE_ERROR, Core.UnloadImage(Image));
  Core.ClearFaults();
  EXPECT_NE(nullptr, ContextOn(Nic.Controller()));
  EXPECT_EQ(&VlanDriverBinding, Core.FindProtocol(Image, EfiDriverBindingProtocolGuid));
  EXPECT_NE(nullptr, Core.FindProtocol(Image, EfiComponentNameProtocolGuid));
  EXPECT_NE(nullptr, Core.FindProtocol(Image, EfiComponentName2ProtocolGuid));

  // The stop itself failing has the same effect.
  Core.FailCall("UninstallMultipleProtocolInterfaces", EFI_DEVICE_ERROR);
  EXPECT_EQ(EFI_DEVICE_ERROR, Core.UnloadImage(Image));
  Core.ClearFaults();
  EXPECT_EQ(&VlanDriverBinding, Core.FindProtocol(Image, EfiDriverBindingProtocolGuid));

  // Without the list of handles the unload cannot know what to disconnect, so it must refuse and
  // pass on the status.
  Core.FailCall("LocateHandleBuffer", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Core.UnloadImage(Image));
  Core.ClearFaults();

  // Three refused unloads must leave a driver that can still be unloaded normally.
  ASSERT_EQ(EFI_SUCCESS, Core.UnloadImage(Image));
  ExpectUnmanaged(Nic.Controller());
}

// Without the protocols a form needs, which the start-up could not locate,
// Start refuses before it touches the controller.
TEST(VlanStartUp, StartWithoutFormServicesIsNotFound) {
  struct Case {
    const char *Name;
    const EFI_GUID &Guid;
  } Cases[] = {
      {"HII database", EfiHiiDatabaseProtocolGuid},
      {"HII string", EfiHiiStringProtocolGuid},
      {"HII config routing", EfiHiiConfigRoutingProtocolGuid},
      {"device-path utilities", EfiDevicePathUtilitiesProtocolGuid},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    // A new core for each case, so one removed service does not carry over to the next.
    DxeCore Core;
    EFI_HANDLE Image = Core.CreateImageHandle("VlanSetup");
    // Must come before the entry point, which is where the driver locates its services.
    ASSERT_EQ(EFI_SUCCESS,
              Core.UninstallProtocol(Core.CoreHandle(), c.Guid, Core.FindProtocol(Core.CoreHandle(), c.Guid)));
    // A missing service does not fail the entry point; it shows up later, in Start.
    ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, VlanSetupEntry));
    NetworkController Nic(Core);
    EXPECT_EQ(EFI_NOT_FOUND, VlanDriverBinding.Start(&VlanDriverBinding, Nic.Controller(), nullptr));
    // Counts opens by any agent, so even an open that was left behind under another handle would
    // be noticed.
    EXPECT_TRUE(Core.OpenInfo(Nic.Controller(), EfiVlanConfigProtocolGuid).empty());
    EXPECT_TRUE(Core.PackageLists().empty());
  }
}

// Without its loaded image the driver could not be unloaded: it installs
// nothing.
TEST(VlanStartUp, EntryNeedsItsLoadedImage) {
  DxeCore Core;
  EFI_HANDLE NotAnImage = Core.CreateHandle("not an image");
  // Calls the entry point directly with a handle that carries no loaded image, which RunEntryPoint
  // on an image handle could not show.
  EXPECT_EQ(EFI_UNSUPPORTED, VlanSetupEntry(NotAnImage, Core.SystemTable()));
  EXPECT_TRUE(Core.HandlesWith(EfiDriverBindingProtocolGuid).empty());
  EXPECT_TRUE(Core.HandlesWith(EfiComponentNameProtocolGuid).empty());
}

}  // namespace
