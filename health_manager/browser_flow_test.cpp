// The health manager's forms through the simulated form browser: what a user
// sees, and what selecting an entry does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "health_manager/health_manager.h"
#include "health_manager/started_test.h"
#include "host/browser/browser.h"
#include "host/devices/health_driver.h"
#include "host/dxe/dxe_core.h"

using quna::DxeCore;
using quna::FormBrowser;
using quna::HealthDriverModel;

namespace {

// Both tests run the health manager's entry point on a simulated core, add a driver model, choose
// a menu entry by its form set GUID, and open and press what the browser shows. The instance list
// behind the forms is a global that lives in pool memory, so each test frees it while its own Core
// still exists.
TEST(BrowserFlow, RepairFromTheAllInstancesForm) {
  DxeCore Core;
  FormBrowser Browser(Core);
  EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");
  ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, HealthManagerEntry));

  // The controller and the driver appear only after the entry point has run, so what the form
  // shows must have been gathered later than start-up.
  EFI_HANDLE Ctrl = Core.CreateHandle("Ctrl");
  HealthDriverModel Driver(Core, "Driver");
  auto &Names = Driver.OfferComponentName2("en-US");
  Names.driver_names["en-US"] = u"Disk Driver";
  Names.controller_names[{Ctrl, nullptr, "en-US"}] = u"Disk 0";
  // Both levels have to be unhealthy. With a healthy driver state RebuildInstanceList would add
  // one record for the driver alone and never ask about Ctrl.
  Driver.SetDriverState(EfiDriverHealthStatusRepairRequired);
  Driver.Instance(Ctrl).status = EfiDriverHealthStatusRepairRequired;
  Driver.Instance(Ctrl).after_repair = EfiDriverHealthStatusHealthy;

  quna::MenuEntry AllInstances;
  // If no entry matches, AllInstances stays default-made and the title check below stops the test,
  // printing the browser's problems.
  for (const quna::MenuEntry &E : Browser.Menu())
    if (GuidEqual(E.form_set_guid, AllInstancesFormSetGuid)) AllInstances = E;
  ASSERT_EQ("Driver Health Manager", AllInstances.title) << testing::PrintToString(Browser.Problems());
  ASSERT_TRUE(Browser.Open(AllInstances)) << Browser.Error();
  EXPECT_EQ("Driver Health Manager", Browser.FormTitle());

  // The hidden trigger is not shown; the one entry is an action.
  std::vector<quna::ScreenLine> Screen = Browser.Screen();
  ASSERT_EQ(1u, Screen.size());
  // The four spaces come from the format in ComposeEntryTexts, which joins the driver's and the
  // controller's name.
  EXPECT_EQ("Disk Driver    Disk 0", Screen[0].prompt);
  EXPECT_TRUE(Screen[0].selectable);

  ASSERT_TRUE(Browser.Press("Disk Driver    Disk 0")) << Browser.Error();
  ASSERT_EQ(1u, Driver.repairs.size());
  // Screen still holds the lines from before the press, so they have to be fetched again.
  Screen = Browser.Screen();
  ASSERT_EQ(1u, Screen.size());
  EXPECT_FALSE(Screen[0].selectable);  // healthy now: a text line

  // Leaving the form drops the strings made for its entries (string 11 is
  // the entry's prompt); the instance list is the test's to free.
  ASSERT_EQ(std::u16string(u"Disk Driver    Disk 0"),
            quna::HiiStringOf(Core, HealthManagerHiiHandle, 11, "en-US").value_or(u"(none)"));
  ASSERT_TRUE(Browser.Back()) << Browser.Error();
  EXPECT_FALSE(quna::HiiStringOf(Core, HealthManagerHiiHandle, 11, "en-US").has_value());
  FreeInstanceList();
}

// The goto of an instance that needs configuration leads into the driver's
// own form set.
TEST(BrowserFlow, GotoOpensTheDriversConfigurationForms) {
  DxeCore Core;
  FormBrowser Browser(Core);
  EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");
  ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, HealthManagerEntry));

  const EFI_GUID DriverForms = {0x6B1E0F4A, 0x2C3D, 0x4E5F, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}};
  const EFI_GUID &OtherClass = health_manager_test::OtherClassGuid;
  // One PCI node of 6 bytes (length bytes 6, 0) for function 0, device 7, then the 4-byte end
  // node.
  const UINT8 Path[] = {HARDWARE_DEVICE_PATH,           HW_PCI_DP, 6, 0, 0, 7, END_DEVICE_PATH_TYPE,
                        END_ENTIRE_DEVICE_PATH_SUBTYPE, 4,         0};
  EFI_HANDLE Ctrl = Core.CreateHandle("Ctrl");
  HealthDriverModel Driver(Core, "Driver", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path));
  Driver.OfferComponentName2("en-US").driver_names["en-US"] = u"Net Driver";
  // The driver health class is second in the form set's class list, so a search that looked at the
  // first class alone would miss it.
  EFI_HII_HANDLE Forms = Driver.RegisterPackageList(quna::HiiPackageList(
      DriverForms, {quna::HiiFormSetPackage(DriverForms, {OtherClass, EfiHiiDriverHealthFormsetGuid}),
                    quna::HiiStringsPackage("en-US", {u"Net Setup"})}));
  ASSERT_NE(nullptr, Forms);
  Driver.SetDriverState(EfiDriverHealthStatusConfigurationRequired);
  Driver.Instance(Ctrl).status = EfiDriverHealthStatusConfigurationRequired;
  Driver.Instance(Ctrl).form_list = Forms;

  quna::MenuEntry NeedsConfiguration;
  for (const quna::MenuEntry &E : Browser.Menu())
    if (GuidEqual(E.form_set_guid, NeedsConfigurationFormSetGuid)) NeedsConfiguration = E;
  ASSERT_TRUE(Browser.Open(NeedsConfiguration)) << Browser.Error();
  std::vector<quna::ScreenLine> Screen = Browser.Screen();
  ASSERT_EQ(1u, Screen.size());
  // Ctrl was given neither a name nor a device path, so the prompt is read off the screen instead
  // of being spelled out.
  ASSERT_TRUE(Browser.Press(Screen[0].prompt)) << Browser.Error();
  // This title is the only string in the driver's own package, so it shows that the browser has
  // left the health manager's forms.
  EXPECT_EQ("Net Setup", Browser.FormTitle());
  Browser.Close();
  FreeInstanceList();
}

}  // namespace
