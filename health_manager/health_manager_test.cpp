// Start-up, the stored packages, the configuration access operations, the
// restore of the strings at form close, missing platform pieces, and
// allocation failures across start-up and form opening.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health_manager/health_manager.h"
#include "health_manager/started_test.h"
#include "host/devices/health_driver.h"
#include "host/dxe/alloc_sweep.h"
#include "host/dxe/dxe_core.h"
#include "support/uefi/ifr.h"

using quna::DxeCore;
using quna::DxeServiceCall;
using quna::HealthDriverModel;

namespace {

// Low byte first, the order in which the packages store 16-bit values: 0x2001 goes out as 01 20.
// The casts cut each half to one byte; inside the braces an implicit narrowing would not compile.
void Put16(std::vector<UINT8> &Out, UINT16 V) { Out.insert(Out.end(), {(UINT8)V, (UINT8)(V >> 8)}); }
// Copies the 16 bytes as the GUID lies in memory, which is also its form inside a package, so no
// field needs converting.
void PutGuid(std::vector<UINT8> &Out, const EFI_GUID &G) {
  const UINT8 *B = reinterpret_cast<const UINT8 *>(&G);
  Out.insert(Out.end(), B, B + 16);
}

// The form package as its table describes it, written out by hand.
std::vector<UINT8> ExpectedFormPackage(const EFI_GUID &FormSet, const EFI_GUID &Class, UINT16 Trigger) {
  // Two lengths open the array. 0x86 = 134 is the 32-bit size of the whole array including these
  // four bytes; 0x82 = 130 is the size of the form package that follows, with its own header. Each
  // opcode added below has to keep that sum: 4 + 4 + 39 + 12 + 6 + 42 + 4 + 15 + 8 = 134.
  std::vector<UINT8> P = {0x86, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0x02};
  // The low seven bits of an opcode's second byte are its length, and the high bit opens a scope.
  // 39 is made up of 2 header bytes, the form set GUID (16), title and help ids (2 + 2), one flags
  // byte and one class GUID (16).
  P.insert(P.end(), {0x0E, 0x80 | 39});
  PutGuid(P, FormSet);
  Put16(P, 2);
  Put16(P, 3);
  P.push_back(0x01);
  PutGuid(P, Class);
  P.insert(P.end(), {0x5C, 6, 0, 0, 0, 0, 0x5C, 6, 0, 0, 1, 0});
  P.insert(P.end(), {0x01, 0x80 | 6, 0x01, 0x10, 2, 0});
  // The two labels stand directly next to each other, so the stored form lists nothing; the
  // entries of an opened form go between them. Each takes 2 + 16 + 1 + 2 = 21 bytes.
  for (UINT16 Label : {0x2000, 0x2001}) {
    P.insert(P.end(), {0x5F, 21});
    PutGuid(P, LabelGuid);
    P.push_back(0);
    Put16(P, Label);
  }
  // Two more scopes open here, 0x82 and 0x8F. The second opcode holds the trigger question and is
  // 15 bytes long: ten here, counted from 0x0C without the four before it, would be too many, so
  // count 6 here, 2 for the trigger id and 7 in the line after it.
  P.insert(P.end(), {0x0A, 0x82, 0x46, 0x02, 0x0C, 0x8F, 4, 0, 4, 0});
  Put16(P, Trigger);
  P.insert(P.end(), {0, 0, 0xFF, 0xFF, 0x04, 0, 0});
  // One end opcode for each of the four lengths above that carry the 0x80 bit. One too few would
  // leave the form set open, one too many would close a scope that does not exist.
  P.insert(P.end(), {0x29, 2, 0x29, 2, 0x29, 2, 0x29, 2});
  return P;
}

// Compares all 134 bytes, so a change to a form id, label or trigger in the stored package has to
// be made in the expectation too. The two packages differ in three places: the form set GUID, the
// class GUID, which the second form set takes from its own GUID, and the trigger id.
TEST(StoredPackages, FormPackagesFollowTheirLayout) {
  EXPECT_EQ(ExpectedFormPackage(AllInstancesFormSetGuid, EfiHiiPlatformSetupFormsetGuid, 1),
            std::vector<UINT8>(AllInstancesFormPackage.Bytes, AllInstancesFormPackage.Bytes + 134));
  EXPECT_EQ(ExpectedFormPackage(NeedsConfigurationFormSetGuid, NeedsConfigurationFormSetGuid, 2),
            std::vector<UINT8>(NeedsConfigurationFormPackage.Bytes, NeedsConfigurationFormPackage.Bytes + 134));
}

// The total is the four length bytes plus both packages: 4 + 409 + 411 = 824. The French package
// therefore starts at 4 + 409 = 413, and the offsets within it are the same as in the English one.
TEST(StoredPackages, StringPackagesHoldEnglishThenFrench) {
  const UINT8 *B = HealthManagerStringPackages.Bytes;
  UINT32 Total;
  // Copied rather than read through a cast pointer, as a byte array promises no alignment for a
  // 32-bit value.
  memcpy(&Total, B, 4);
  EXPECT_EQ(824u, Total);
  // English: 409 bytes, header size and string offset 52, language at 46.
  EXPECT_EQ(0, memcmp(B + 4, "\x99\x01\x00\x04\x34\x00\x00\x00\x34\x00\x00\x00", 12));
  // The language name fills the end of the header: 46 bytes before it, then five letters and the
  // terminating zero, give the header size of 52.
  EXPECT_STREQ("en-US", reinterpret_cast<const char *>(B + 4 + 46));
  // French: 411 bytes.
  EXPECT_EQ(0, memcmp(B + 4 + 409, "\x9B\x01\x00\x04\x34\x00\x00\x00\x34\x00\x00\x00", 12));
  EXPECT_STREQ("fr-FR", reinterpret_cast<const char *>(B + 4 + 409 + 46));
}

// The module keeps its state in globals, while the pool behind its records belongs to this
// fixture's Core. Each test gets a new Core and has to call Start() before it uses the HII handle.
class HealthManagerTest : public testing::Test {
 protected:
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");

  // Runs before the members are destroyed, so the records go back to the pool while Core still
  // exists. Without it an opened form would leave blocks behind in Core.
  void TearDown() override { FreeInstanceList(); }
  // A failed ASSERT returns from this helper only; the test that called it carries on.
  void Start() { ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, HealthManagerEntry)); }
  // Calls through the installed protocol instance, as a form browser would. Value and Request live
  // for one call, so a test that wants to inspect the request has to make the call itself.
  EFI_STATUS Callback(EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question) {
    EFI_IFR_TYPE_VALUE Value = {};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    return HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, Action, Question, EFI_IFR_TYPE_ACTION, &Value,
                                              &Request);
  }
  // Holds no value when the language has no string of that id. The handle is read at each call, so
  // the lookup follows the latest start.
  std::optional<std::u16string> String(EFI_STRING_ID Id, const char *Language) {
    return quna::HiiStringOf(Core, HealthManagerHiiHandle, Id, Language);
  }
};

TEST_F(HealthManagerTest, EntryInstallsTheFormHandleAndRegistersThePackages) {
  Start();
  auto Handles = Core.HandlesWith(EfiHiiConfigAccessProtocolGuid);
  ASSERT_EQ(1u, Handles.size());
  EXPECT_EQ(&HealthManagerConfigAccess, Core.FindProtocol(Handles[0], EfiHiiConfigAccessProtocolGuid));
  // The vendor node is 4 header bytes plus the 16-byte GUID, 20 = 0x14 in its length field; the
  // four-byte end node makes 24 bytes to compare.
  std::vector<UINT8> Path = {0x01, 0x04, 0x14, 0x00};
  PutGuid(Path, HealthManagerPackageListGuid);
  Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
  const UINT8 *Installed = static_cast<const UINT8 *>(Core.FindProtocol(Handles[0], EfiDevicePathProtocolGuid));
  ASSERT_NE(nullptr, Installed);
  EXPECT_EQ(Path, std::vector<UINT8>(Installed, Installed + Path.size()));

  ASSERT_NE(nullptr, HealthManagerHiiHandle);
  // The list has to be registered on the same handle that carries the configuration access
  // protocol, since that handle is how a browser gets from a form to its callback.
  EXPECT_EQ(Handles[0], Core.PackageListDriver(HealthManagerHiiHandle));
  std::vector<UINT8> List = Core.ExportPackageList(HealthManagerHiiHandle);
  // 20 bytes are the package list header, a GUID and a 32-bit length; the check keeps the memcmp
  // below inside the vector.
  ASSERT_GE(List.size(), 20u);
  EXPECT_EQ(0, memcmp(List.data(), &HealthManagerPackageListGuid, 16));
  auto Contains = [&](const UINT8 *Bytes, size_t Size) {
    return std::search(List.begin(), List.end(), Bytes, Bytes + Size) != List.end();
  };
  // The first four bytes are the array's own length and do not enter the database, which leaves
  // 134 - 4 = 130 bytes of package to look for.
  EXPECT_TRUE(Contains(AllInstancesFormPackage.Bytes + 4, 130));
  EXPECT_TRUE(Contains(NeedsConfigurationFormPackage.Bytes + 4, 130));
  EXPECT_EQ(u"Driver Health Manager", String(STR_FORM_SET_TITLE, "en-US"));
  EXPECT_EQ(u"Fran\u00e7ais", String(STR_LANGUAGE_NAME, "fr-FR"));
  // Nothing is listed until a form opens.
  EXPECT_EQ(0u, InstanceCount);
}

// A program that starts the module a second time, on another platform,
// finds no record of the first: its records lay in the first platform's pool.
TEST(HealthManagerRestart, EntryForgetsTheRecordsOfAnEarlierStart) {
  {
    DxeCore Core;
    ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Core.CreateImageHandle("HealthManager"), HealthManagerEntry));
    HealthDriverModel Driver(Core, "Driver");
    // The driver as a whole must not be healthy, otherwise its controllers are not probed and no
    // record would be made to go stale.
    Driver.SetDriverState(EfiDriverHealthStatusRepairRequired);
    Driver.Instance(Core.CreateHandle("Ctrl")).status = EfiDriverHealthStatusRepairRequired;
    EFI_IFR_TYPE_VALUE Value = {};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    ASSERT_EQ(EFI_SUCCESS, HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, EFI_BROWSER_ACTION_FORM_OPEN,
                                                              AllInstancesTriggerQuestion, 0, &Value, &Request));
    ASSERT_EQ(1u, InstanceCount);
    // The records are deliberately not freed here: the globals must still point into the first
    // pool when the second start begins.
    Core.AllowOutstandingPool();  // the platform goes with the records in its pool
  }
  DxeCore Core;
  ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Core.CreateImageHandle("HealthManager"), HealthManagerEntry));
  EXPECT_EQ(0u, InstanceCount);
  EXPECT_EQ(nullptr, InstanceList);
  EFI_IFR_TYPE_VALUE Value = {};
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Question 3 names record 0. With a count of 0 it is out of range; a count of 1 kept from the
  // first start would let it through to a record whose pool is gone.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, EFI_BROWSER_ACTION_CHANGED,
                                               FirstInstanceQuestion, 0, &Value, &Request));
}

TEST_F(HealthManagerTest, ConfigurationOperationsNeverSucceed) {
  Start();
  const CHAR16 *Request = u"GUID=00&NAME=00&PATH=00";
  EFI_STRING Progress = nullptr, Results = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND,
            HealthManagerConfigAccess.ExtractConfig(&HealthManagerConfigAccess, Request, &Progress, &Results));
  // Compares addresses, not text: progress at the very start of the request means that none of it
  // was processed.
  EXPECT_EQ(Request, Progress);
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            HealthManagerConfigAccess.ExtractConfig(&HealthManagerConfigAccess, Request, nullptr, &Results));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            HealthManagerConfigAccess.ExtractConfig(&HealthManagerConfigAccess, Request, &Progress, nullptr));
  // Cleared because ExtractConfig left it equal to Request; otherwise the check below would pass
  // even if RouteConfig wrote nothing.
  Progress = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, HealthManagerConfigAccess.RouteConfig(&HealthManagerConfigAccess, Request, &Progress));
  EXPECT_EQ(Request, Progress);
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            HealthManagerConfigAccess.RouteConfig(&HealthManagerConfigAccess, nullptr, &Progress));
  EXPECT_EQ(EFI_INVALID_PARAMETER, HealthManagerConfigAccess.RouteConfig(&HealthManagerConfigAccess, Request, nullptr));
}

TEST_F(HealthManagerTest, CallbackResultsByQuestionAndAction) {
  Start();
  // The rows follow the order of the callback's checks. A trigger question succeeds for actions it
  // ignores, even with null pointers; for other questions the action is judged first, then the
  // pointers, and the id range last.
  struct Case {
    EFI_BROWSER_ACTION Action;
    EFI_QUESTION_ID Question;
    bool NullValue, NullRequest;
    EFI_STATUS Expected;
  } Cases[] = {
      {EFI_BROWSER_ACTION_CHANGING, 1, false, false, EFI_SUCCESS},
      {EFI_BROWSER_ACTION_RETRIEVE, 2, true, true, EFI_SUCCESS},
      {EFI_BROWSER_ACTION_FORM_OPEN, 5, false, false, EFI_UNSUPPORTED},
      {EFI_BROWSER_ACTION_CHANGING, 3, false, false, EFI_UNSUPPORTED},
      {EFI_BROWSER_ACTION_CHANGED, 3, true, false, EFI_INVALID_PARAMETER},
      {EFI_BROWSER_ACTION_CHANGED, 3, false, true, EFI_INVALID_PARAMETER},
      {EFI_BROWSER_ACTION_CHANGED, 3, false, false, EFI_INVALID_PARAMETER},  // the list is empty
      {EFI_BROWSER_ACTION_CHANGED, 0, false, false, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "action " << C.Action << " question " << C.Question);
    Core.ClearCalls();
    EFI_IFR_TYPE_VALUE Value = {};
    // A marker value: finding it unchanged afterwards shows that the callback did not write a
    // request.
    EFI_BROWSER_ACTION_REQUEST Request = 0x55;
    EXPECT_EQ(C.Expected,
              HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, C.Action, C.Question, 0,
                                                 C.NullValue ? nullptr : &Value, C.NullRequest ? nullptr : &Request));
    EXPECT_EQ(0x55u, Request);
    // The streamed text is evaluated only when the check fails, so front() is not reached on an
    // empty call list.
    EXPECT_TRUE(Core.Calls().empty()) << Core.Calls().front().ToString();
  }
}

// Opening a form creates strings from id 11 on; closing it puts the stored
// string packages back, so that exactly the stored strings remain.
TEST_F(HealthManagerTest, ClosingTheFormRestoresExactlyTheStoredStrings) {
  Start();
  EFI_HANDLE Ctrl = Core.CreateHandle("Ctrl");
  HealthDriverModel Driver(Core, "Driver");
  Driver.SetDriverState(EfiDriverHealthStatusFailed);
  // One unhealthy controller is enough for one record. The stored strings end at id 10, so ids 11
  // and 12 can only come from opening the form.
  Driver.Instance(Ctrl).status = EfiDriverHealthStatusFailed;
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  ASSERT_TRUE(String(11, "en-US").has_value());
  ASSERT_TRUE(String(12, "fr-FR").has_value());

  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_CLOSE, AllInstancesTriggerQuestion));
  const char16_t *English[] = {u"English", u"Driver Health Manager", u"List all the Driver Health instances to manage",
                               u"",        u"Repair Required.",      u"Configuration Required.",
                               u"Failed.", u"Reconnect Required.",   u"Reboot Required.",
                               u"Healthy."};
  // String ids start at 1 and the array at 0, hence Id - 1.
  for (EFI_STRING_ID Id = 1; Id <= 10; ++Id) {
    SCOPED_TRACE(Id);
    EXPECT_EQ(English[Id - 1], String(Id, "en-US"));
    // Id 4 has a value in the English package only. Of the other French strings just the language
    // name differs; ids 2, 3 and 5 to 10 carry the English text.
    if (Id == 4) EXPECT_FALSE(String(Id, "fr-FR").has_value());
    else EXPECT_EQ(Id == 1 ? u"Fran\u00e7ais" : English[Id - 1], String(Id, "fr-FR"));
  }
  EXPECT_FALSE(String(11, "en-US").has_value());
  EXPECT_FALSE(String(11, "fr-FR").has_value());
  std::vector<UINT8> List = Core.ExportPackageList(HealthManagerHiiHandle);
  // Skips the array's length, leaving 409 + 411 = 820 bytes. Finding them as one run shows that
  // both packages are back unchanged, next to each other and in their order.
  const UINT8 *Stored = HealthManagerStringPackages.Bytes + 4;
  EXPECT_NE(List.end(), std::search(List.begin(), List.end(), Stored, Stored + 820));
  // The form keeps the entries of the last opening.
  auto Shown = quna::OpcodesBetweenLabels(List, AllInstancesFormSetGuid, InstanceListFormId, InstanceListStartLabel,
                                          InstanceListEndLabel);
  ASSERT_TRUE(Shown.has_value());
  // The restoring list holds string packages and no form package, so the one entry made by the
  // opening survives the close.
  EXPECT_EQ(1u, Shown->size());
}

// Without the HII protocols or a registered list the start-up still
// succeeds, and the callbacks do nothing at all.
TEST(MissingHii, StartUpSucceedsAndTheCallbacksDoNothing) {
  // Each row takes away one thing the forms need. Registered tells whether the list still gets a
  // handle: without the string protocol it does, and the callbacks have to stay idle all the same.
  struct Case {
    const char *What;
    void (*Break)(DxeCore &);
    bool Registered;
  } Cases[] = {
      {"no HII database",
       [](DxeCore &Core) { Core.UninstallProtocol(Core.CoreHandle(), EfiHiiDatabaseProtocolGuid, Core.HiiDatabase()); },
       false},
      {"no HII string",
       [](DxeCore &Core) { Core.UninstallProtocol(Core.CoreHandle(), EfiHiiStringProtocolGuid, Core.HiiString()); },
       true},
      {"registration refused", [](DxeCore &Core) { Core.FailCall("HiiDatabase.NewPackageList", EFI_OUT_OF_RESOURCES); },
       false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    DxeCore Core;
    EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");
    EFI_HANDLE Ctrl = Core.CreateHandle("Ctrl");
    HealthDriverModel Driver(Core, "Driver");
    Driver.SetDriverState(EfiDriverHealthStatusRepairRequired);
    Driver.Instance(Ctrl).status = EfiDriverHealthStatusRepairRequired;
    // Has to come before the entry point, so that start-up itself meets the incomplete platform.
    C.Break(Core);
    ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, HealthManagerEntry));
    // The refused registration is meant for start-up alone. With the fault lifted, idle callbacks
    // can only be due to what the module remembers of its start.
    Core.ClearFaults();
    EXPECT_EQ(C.Registered, HealthManagerHiiHandle != nullptr);
    Core.ClearCalls();
    EFI_IFR_TYPE_VALUE Value = {};
    EFI_BROWSER_ACTION_REQUEST Request = 0;
    for (EFI_BROWSER_ACTION Action : {EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_FORM_CLOSE})
      EXPECT_EQ(EFI_SUCCESS, HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, Action,
                                                                AllInstancesTriggerQuestion, 0, &Value, &Request));
    // Opening built no list, so the count is still 0 and the first record question is out of
    // range.
    EXPECT_EQ(EFI_INVALID_PARAMETER,
              HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, EFI_BROWSER_ACTION_CHANGED, 3, 0, &Value,
                                                 &Request));
    EXPECT_TRUE(Core.Calls().empty()) << Core.Calls().front().ToString();
    // The driver reports that it needs repair, so an empty list here shows that opening the form
    // did not reach it.
    EXPECT_TRUE(Driver.repairs.empty());
  }
}

// Without the device-path-to-text protocol there is no device path text:
// names have no fall-back and gotos take their short form.
TEST_F(HealthManagerTest, WithoutDevicePathTextThereIsNoText) {
  // The entry point looks the protocol up once and keeps the pointer, so it must be gone before
  // Start().
  ASSERT_EQ(EFI_SUCCESS,
            Core.UninstallProtocol(Core.CoreHandle(), EfiDevicePathToTextProtocolGuid, Core.DevicePathToText()));
  Start();
  const UINT8 Path[] = {HARDWARE_DEVICE_PATH,           HW_PCI_DP, 6, 0, 0, 9, END_DEVICE_PATH_TYPE,
                        END_ENTIRE_DEVICE_PATH_SUBTYPE, 4,         0};
  auto *AsPath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
  // Controller and driver both have a device path, so the missing text below is due to the missing
  // protocol and not to a missing path.
  EFI_HANDLE Ctrl = Core.CreateDeviceHandle(AsPath, "Ctrl");
  HealthDriverModel Driver(Core, "Driver", AsPath);
  const EFI_GUID ListGuid = {0x3141, 0x5926, 0x5358, {9, 7, 9, 3, 2, 3, 8, 4}};
  EFI_HII_HANDLE Forms = Driver.RegisterPackageList(
      quna::HiiPackageList(ListGuid, {quna::HiiFormSetPackage(ListGuid, {EfiHiiDriverHealthFormsetGuid})}));
  ASSERT_NE(nullptr, Forms);
  Driver.SetDriverState(EfiDriverHealthStatusConfigurationRequired);
  Driver.Instance(Ctrl).status = EfiDriverHealthStatusConfigurationRequired;
  Driver.Instance(Ctrl).form_list = Forms;

  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, NeedsConfigurationTriggerQuestion));
  auto Shown = quna::OpcodesBetweenLabels(Core.ExportPackageList(HealthManagerHiiHandle), NeedsConfigurationFormSetGuid,
                                          InstanceListFormId, InstanceListStartLabel, InstanceListEndLabel);
  ASSERT_TRUE(Shown.has_value());
  ASSERT_EQ(1u, Shown->size());
  const std::vector<UINT8> &Goto = (*Shown)[0];
  // In this form the opcode ends with the form set GUID: 17 bytes before it plus 16 make 33. The
  // longer form would add a two-byte string id for the device path.
  ASSERT_EQ(33, Goto[1]);
  EXPECT_EQ(0, memcmp(&Goto[17], &ListGuid, 16));
  // Bytes 2 and 3 hold the prompt's string id, low byte first. The driver offers no component name
  // either, so both halves of the name line show the placeholder.
  EXPECT_EQ(u"<null string>    <null string>", String((EFI_STRING_ID)(Goto[2] | (Goto[3] << 8)), "en-US"));
}

// A platform with one instance of each kind of entry, in a core of its own.
struct Scene {
  // Members are built in the order they are declared and destroyed in reverse. Core comes first
  // because the handles and the driver are made in it, and Path stands before Driver, whose
  // initialiser takes its data.
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");
  std::vector<UINT8> Path = {HARDWARE_DEVICE_PATH,           HW_PCI_DP, 6, 0, 0, 3, END_DEVICE_PATH_TYPE,
                             END_ENTIRE_DEVICE_PATH_SUBTYPE, 4,         0};
  EFI_HANDLE Ctrl[4] = {Core.CreateHandle("C0"), Core.CreateHandle("C1"), Core.CreateHandle("C2"),
                        Core.CreateHandle("C3")};
  HealthDriverModel Driver{Core, "Driver", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data())};

  Scene() {
    Driver.SetDriverState(EfiDriverHealthStatusRepairRequired);
    auto &Names = Driver.OfferComponentName2("en-US");
    Names.driver_names["en-US"] = u"Driver";
    // Just one controller gets a name, so an opening goes through named and unnamed controllers
    // alike.
    Names.controller_names[{Ctrl[0], nullptr, "en-US"}] = u"C0";
    Driver.OfferComponentName("eng").driver_names["eng"] = u"Old";
    const EFI_GUID ListGuid = {0x2718, 0x2818, 0x2845, {9, 0, 4, 5, 2, 3, 5, 3}};
    EFI_HII_HANDLE Own = Driver.RegisterPackageList(
        quna::HiiPackageList(ListGuid, {quna::HiiFormSetPackage(ListGuid, {EfiHiiDriverHealthFormsetGuid}),
                                        quna::HiiStringsPackage("en-US", {u"Message one", u"Message two"})}));
    Driver.Instance(Ctrl[0]).status = EfiDriverHealthStatusRepairRequired;
    Driver.Instance(Ctrl[0]).messages = {{Own, 1}, {Own, 2}};
    Driver.Instance(Ctrl[1]).status = EfiDriverHealthStatusConfigurationRequired;
    Driver.Instance(Ctrl[1]).form_list = Own;
    Driver.Instance(Ctrl[1]).messages = {{Own, 2}};
    Driver.Instance(Ctrl[2]).status = EfiDriverHealthStatusHealthy;
    Driver.Instance(Ctrl[3]).status = EfiDriverHealthStatusRebootRequired;
    // A child of the first controller, kept apart from the same handle's own state as a
    // controller. With the four controllers it makes five records.
    Driver.Instance(Ctrl[0], Ctrl[3]).status = EfiDriverHealthStatusFailed;
  }
  EFI_STATUS Callback(EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question) {
    EFI_IFR_TYPE_VALUE Value = {};
    EFI_BROWSER_ACTION_REQUEST Request = 0;
    return HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, Action, Question, 0, &Value, &Request);
  }
};

// Each pool allocation of a step fails in turn, on a fresh platform per run
// (quna::AllocationSweep): the step gives its stated result and leaves
// nothing behind (the core reports any block still held when it is
// destroyed).
TEST(AllocationFailures, EntryPointSucceedsAndLeaksNothing) {
  quna::AllocationSweep Sweep;
  while (Sweep.Next()) {
    SCOPED_TRACE(Sweep.Label());
    Scene S;
    // Taken after the scene is built, so that the driver model's own blocks do not count as a
    // leak.
    size_t Blocks = S.Core.OutstandingPoolBlocks();
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    // Only what runs inside the lambda is swept; building the scene and the later form calls have
    // their memory.
    Sweep.Run(S.Core, [&] { Status = S.Core.RunEntryPoint(S.Image, HealthManagerEntry); });
    EXPECT_EQ(EFI_SUCCESS, Status);
    EXPECT_EQ(Blocks, S.Core.OutstandingPoolBlocks());
    // Whatever start-up achieved, the forms can be opened and closed.
    EXPECT_EQ(EFI_SUCCESS, S.Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
    EXPECT_EQ(EFI_SUCCESS, S.Callback(EFI_BROWSER_ACTION_FORM_CLOSE, AllInstancesTriggerQuestion));
    // Closing a form restores the strings but keeps the records, so they have to be freed before
    // the pool can be compared.
    FreeInstanceList();
    EXPECT_EQ(Blocks, S.Core.OutstandingPoolBlocks());
  }
}

// A form opening under each allocation failure: the form shown and the
// instance list stay in step, and closing the form leaves the pool as it was.
TEST(AllocationFailures, FormOpenSucceedsAndLeaksNothing) {
  for (EFI_QUESTION_ID Trigger : {AllInstancesTriggerQuestion, NeedsConfigurationTriggerQuestion}) {
    SCOPED_TRACE(Trigger);
    // Declared inside the loop, so each trigger gets a complete sweep of its own.
    quna::AllocationSweep Sweep;
    while (Sweep.Next()) {
      SCOPED_TRACE(Sweep.Label());
      Scene S;
      ASSERT_EQ(EFI_SUCCESS, S.Core.RunEntryPoint(S.Image, HealthManagerEntry));
      size_t Blocks = S.Core.OutstandingPoolBlocks();
      // Forgets the calls made during start-up, so that the UpdatePackageList count below speaks
      // of this opening alone.
      S.Core.ClearCalls();
      EFI_STATUS Status = EFI_DEVICE_ERROR;
      Sweep.Run(S.Core, [&] { Status = S.Callback(EFI_BROWSER_ACTION_FORM_OPEN, Trigger); });
      EXPECT_EQ(EFI_SUCCESS, Status);
      if (!Sweep.Faulted()) {
        // Four controllers and one child, for both triggers: the instance list also keeps records
        // that the needs-configuration form does not show. A run with a failed allocation may end
        // with fewer, so it is held only to the agreement checked next.
        EXPECT_EQ(5u, InstanceCount);
      }
      health_manager_test::ExpectFormInStepWithList(
          S.Core, Trigger == AllInstancesTriggerQuestion ? AllInstancesFormSetGuid : NeedsConfigurationFormSetGuid,
          S.Core.CallCount("HiiDatabase.UpdatePackageList") > 0);
      EXPECT_EQ(EFI_SUCCESS, S.Callback(EFI_BROWSER_ACTION_FORM_CLOSE, Trigger));
      FreeInstanceList();
      EXPECT_EQ(Blocks, S.Core.OutstandingPoolBlocks());
    }
  }
}

}  // namespace
