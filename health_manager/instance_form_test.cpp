// The instance form and the entry actions, driven as a form browser drives
// them: through the configuration access instance.
#include <gtest/gtest.h>

#include <string.h>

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

using health_manager_test::DriverListGuid;
constexpr EFI_GUID DriverFormSetGuid = {0x1A2B3C4D, 0x5E6F, 0x4071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
using health_manager_test::OtherClassGuid;
constexpr EFI_GUID ZeroGuid = {};

std::vector<UINT8> VendorPath(UINT8 Tag) {
  std::vector<UINT8> Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const UINT8 *G = reinterpret_cast<const UINT8 *>(&DriverListGuid);
  Path.insert(Path.end(), G, G + 16);
  Path[19] = Tag;
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

UINT16 U16At(const std::vector<UINT8> &Op, size_t At) { return (UINT16)(Op[At] | (Op[At + 1] << 8)); }
EFI_GUID GuidAt(const std::vector<UINT8> &Op, size_t At) {
  EFI_GUID G;
  memcpy(&G, &Op[At], sizeof(G));
  return G;
}

class InstanceFormTest : public health_manager_test::Started {
 protected:
  EFI_STATUS Callback(EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question) {
    EFI_IFR_TYPE_VALUE Value = {};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    EFI_STATUS Status = HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, Action, Question,
                                                           EFI_IFR_TYPE_ACTION, &Value, &Request);
    EXPECT_EQ(EFI_BROWSER_ACTION_REQUEST_NONE, Request);  // nothing is ever written there
    return Status;
  }
  // The entries between the two labels of one form set's form.
  std::vector<std::vector<UINT8>> Entries(const EFI_GUID &FormSet) {
    auto Found = quna::OpcodesBetweenLabels(Core.ExportPackageList(HealthManagerHiiHandle), FormSet, InstanceListFormId,
                                            InstanceListStartLabel, InstanceListEndLabel);
    EXPECT_TRUE(Found.has_value());
    return Found.value_or(std::vector<std::vector<UINT8>>{});
  }
};

// Three controllers of one driver: healthy, needing configuration, needing
// repair (indices 0, 1 and 2).
class ThreeRecordsTest : public InstanceFormTest {
 protected:
  EFI_HANDLE Ctrl[3] = {};
  std::vector<UINT8> Path = VendorPath(1);
  std::unique_ptr<HealthDriverModel> Driver;
  EFI_HII_HANDLE DriverForms = nullptr;

  void SetUp() override {
    InstanceFormTest::SetUp();
    for (int i = 0; i < 3; ++i) Ctrl[i] = Core.CreateHandle(("Ctrl" + std::to_string(i)).c_str());
    Driver = std::make_unique<HealthDriverModel>(Core, "Driver",
                                                 reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()));
    Driver->SetDriverState(EfiDriverHealthStatusConfigurationRequired);
    auto &Names = Driver->OfferComponentName2("en-US");
    Names.driver_names["en-US"] = u"Driver";
    for (int i = 0; i < 3; ++i)
      Names.controller_names[{Ctrl[i], nullptr, "en-US"}] = u"C" + std::u16string(1, u'0' + i);
    // The driver-health class second in the class list.
    DriverForms = Driver->RegisterPackageList(quna::HiiPackageList(
        DriverListGuid, {quna::HiiFormSetPackage(DriverFormSetGuid, {OtherClassGuid, EfiHiiDriverHealthFormsetGuid}),
                         quna::HiiStringsPackage("en-US", {u"Driver forms"})}));
    ASSERT_NE(nullptr, DriverForms);
    Driver->Instance(Ctrl[0]).status = EfiDriverHealthStatusHealthy;
    Driver->Instance(Ctrl[1]).status = EfiDriverHealthStatusConfigurationRequired;
    Driver->Instance(Ctrl[1]).form_list = DriverForms;
    Driver->Instance(Ctrl[2]).status = EfiDriverHealthStatusRepairRequired;
    Driver->Instance(Ctrl[2]).after_repair = EfiDriverHealthStatusHealthy;
  }
  void TearDown() override {
    Driver.reset();
    InstanceFormTest::TearDown();
  }

  void ExpectGotoIntoDriverForms(const std::vector<UINT8> &Goto) {
    ASSERT_EQ(EFI_IFR_REF_OP, Goto[0]);
    ASSERT_EQ(35, Goto[1]);  // with a device path: the long form
    EXPECT_EQ(u"Driver    C1", String(U16At(Goto, 2)));
    EXPECT_EQ(u"Configuration Required.\r\n", String(U16At(Goto, 4)));
    EXPECT_EQ(0, U16At(Goto, 6));  // question id
    EXPECT_EQ(0, U16At(Goto, 8));  // var store 0/0
    EXPECT_EQ(0, U16At(Goto, 10));
    EXPECT_EQ(0, Goto[12]);         // flags
    EXPECT_EQ(0, U16At(Goto, 13));  // form id
    EXPECT_EQ(0, U16At(Goto, 15));  // target question
    EXPECT_TRUE(GuidEqual(DriverFormSetGuid, GuidAt(Goto, 17)));
    CHAR16 *Text = Core.DevicePathToText()->ConvertDevicePathToText(
        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), FALSE, TRUE);
    ASSERT_NE(nullptr, Text);
    EXPECT_EQ(std::u16string(Text), String(U16At(Goto, 33)));
    Core.HostFreePool(Text);
  }
};

TEST_F(ThreeRecordsTest, NeedsConfigurationFormShowsOnlyTheGoto) {
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, NeedsConfigurationTriggerQuestion));
  ASSERT_EQ(3u, InstanceCount);
  auto Shown = Entries(NeedsConfigurationFormSetGuid);
  ASSERT_EQ(1u, Shown.size());
  ExpectGotoIntoDriverForms(Shown[0]);
  EXPECT_TRUE(Entries(AllInstancesFormSetGuid).empty());
}

TEST_F(ThreeRecordsTest, AllInstancesFormShowsTextGotoAndAction) {
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  auto Shown = Entries(AllInstancesFormSetGuid);
  ASSERT_EQ(3u, Shown.size());

  const std::vector<UINT8> &Text = Shown[0];
  ASSERT_EQ(EFI_IFR_TEXT_OP, Text[0]);
  ASSERT_EQ(8, Text[1]);
  EXPECT_EQ(u"Driver    C0", String(U16At(Text, 2)));
  EXPECT_EQ(0, U16At(Text, 4));
  EXPECT_EQ(u"Healthy.\r\n", String(U16At(Text, 6)));

  ExpectGotoIntoDriverForms(Shown[1]);

  const std::vector<UINT8> &Action = Shown[2];
  ASSERT_EQ(EFI_IFR_ACTION_OP, Action[0]);
  ASSERT_EQ(15, Action[1]);
  EXPECT_EQ(u"Driver    C2", String(U16At(Action, 2)));
  EXPECT_EQ(u"Repair Required.\r\n", String(U16At(Action, 4)));
  EXPECT_EQ(5, U16At(Action, 6));  // index 2 + 3
  EXPECT_EQ(0, U16At(Action, 8));
  EXPECT_EQ(0, U16At(Action, 10));  // var store 0/0
  EXPECT_EQ(EFI_IFR_FLAG_CALLBACK, Action[12]);
  EXPECT_EQ(0, U16At(Action, 13));
}

TEST_F(ThreeRecordsTest, RepairRunsTheDriversRepairAndShowsTheNewState) {
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_CHANGED, 5));
  ASSERT_EQ(1u, Driver->repairs.size());
  EXPECT_EQ(Ctrl[2], Driver->repairs[0].controller);
  EXPECT_EQ(nullptr, Driver->repairs[0].child);
  EXPECT_TRUE(Driver->repairs[0].had_notify);
  EXPECT_EQ(2u, Driver->repairs[0].notifications.size());

  auto Shown = Entries(AllInstancesFormSetGuid);
  ASSERT_EQ(3u, Shown.size());
  ASSERT_EQ(EFI_IFR_TEXT_OP, Shown[2][0]);
  EXPECT_EQ(u"Healthy.\r\n", String(U16At(Shown[2], 6)));
}

TEST_F(ThreeRecordsTest, CallbackRefusesIdsThatNameNoRecord) {
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  Core.ClearCalls();
  for (EFI_QUESTION_ID Id : {0, 6, 0xFFFF}) EXPECT_EQ(EFI_INVALID_PARAMETER, Callback(EFI_BROWSER_ACTION_CHANGED, Id));
  // The repair entry's id without a value or an action request: refused.
  EFI_IFR_TYPE_VALUE Value = {};
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, EFI_BROWSER_ACTION_CHANGED, 5,
                                               EFI_IFR_TYPE_ACTION, nullptr, &Request));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, EFI_BROWSER_ACTION_CHANGED, 5,
                                               EFI_IFR_TYPE_ACTION, &Value, nullptr));
  // Text and goto records have nothing to do, but they name records.
  EXPECT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_CHANGED, 3));
  EXPECT_TRUE(Driver->repairs.empty());
  EXPECT_EQ(0u, Core.ResetCount());
}

// A build whose form cannot be updated leaves the entries of the previous
// build on screen; their question ids must not reach the records of the new
// list, where another record may sit at the same index.
TEST_F(ThreeRecordsTest, EntriesOfAFormNotUpdatedActOnNoRecord) {
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_CLOSE, AllInstancesTriggerQuestion));
  // C0 no longer answers and a new controller needs a reboot: in the new list
  // the reboot record has index 2, the index of C2's repair entry on screen.
  Driver->Instance(Ctrl[0]).result = EFI_UNSUPPORTED;
  EFI_HANDLE Ctrl3 = Core.CreateHandle("Ctrl3");
  Driver->Instance(Ctrl3).status = EfiDriverHealthStatusRebootRequired;
  Core.FailCall("HiiDatabase.UpdatePackageList", EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  Core.ClearFaults();
  auto Shown = Entries(AllInstancesFormSetGuid);
  ASSERT_EQ(3u, Shown.size());
  ASSERT_EQ(EFI_IFR_ACTION_OP, Shown[2][0]);
  EXPECT_EQ(5, U16At(Shown[2], 6));
  EXPECT_FALSE(Core.RunScenario([&] { EXPECT_EQ(EFI_INVALID_PARAMETER, Callback(EFI_BROWSER_ACTION_CHANGED, 5)); }));
  EXPECT_TRUE(Driver->repairs.empty());

  // The next build that reaches the form gives working entries again.
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_CHANGED, 4));
  ASSERT_EQ(1u, Driver->repairs.size());
  EXPECT_EQ(Ctrl[2], Driver->repairs[0].controller);
}

TEST_F(InstanceFormTest, EmptyListLeavesOnlyTheLabels) {
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  EXPECT_TRUE(Entries(AllInstancesFormSetGuid).empty());
  EXPECT_EQ(1u, Core.CallCount("HiiDatabase.UpdatePackageList"));
}

// One controller of a driver, in the given state.
class OneRecordTest : public InstanceFormTest {
 protected:
  EFI_HANDLE Ctrl = nullptr;
  std::unique_ptr<HealthDriverModel> Driver;

  void Make(EFI_DRIVER_HEALTH_STATUS State, const EFI_DEVICE_PATH_PROTOCOL *DriverPath = nullptr) {
    Ctrl = Core.CreateHandle("Ctrl");
    Driver = std::make_unique<HealthDriverModel>(Core, "Driver", DriverPath);
    Driver->SetDriverState(State);
    Driver->Instance(Ctrl).status = State;
  }
  void TearDown() override {
    Driver.reset();
    InstanceFormTest::TearDown();
  }
  // Selects the record's action entry; true when the platform was reset.
  bool Select() {
    return Core.RunScenario([&] { EXPECT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_CHANGED, 3)); });
  }
};

TEST_F(OneRecordTest, RebootResetsWarmWithoutFurtherOutput) {
  Make(EfiDriverHealthStatusRebootRequired);
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  Core.ClearCalls();
  ASSERT_TRUE(Select());
  ASSERT_TRUE(Core.LastReset().has_value());
  EXPECT_EQ(EfiResetWarm, Core.LastReset()->type);
  EXPECT_EQ(EFI_SUCCESS, Core.LastReset()->status);
  EXPECT_TRUE(Core.LastReset()->data.empty());
  EXPECT_EQ(0u, Core.CallCount("HiiDatabase.UpdatePackageList"));
  EXPECT_EQ(0u, Core.CallCount("DisconnectController"));
}

TEST_F(OneRecordTest, ReconnectDisconnectsAndReconnectsRecursivelyThenRebuilds) {
  Make(EfiDriverHealthStatusReconnectRequired);
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  Core.ClearCalls();
  ASSERT_FALSE(Select());
  auto Disconnects = Core.CallsTo("DisconnectController");
  auto Connects = Core.CallsTo("ConnectController");
  ASSERT_EQ(1u, Disconnects.size());
  ASSERT_EQ(1u, Connects.size());
  EXPECT_EQ(Ctrl, Disconnects[0].handle);
  EXPECT_EQ(Ctrl, Connects[0].handle);
  EXPECT_EQ(0u, Core.ResetCount());
  // The form is rebuilt after the action.
  EXPECT_EQ(1u, Core.CallCount("HiiDatabase.UpdatePackageList"));
  EXPECT_EQ(1u, Entries(AllInstancesFormSetGuid).size());
}

TEST_F(OneRecordTest, ReconnectWhoseDisconnectFailsResets) {
  Make(EfiDriverHealthStatusReconnectRequired);
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  Core.ClearCalls();
  Core.FailCall("DisconnectController", EFI_DEVICE_ERROR);
  ASSERT_TRUE(Select());
  EXPECT_EQ(EfiResetWarm, Core.LastReset()->type);
  EXPECT_EQ(0u, Core.CallCount("ConnectController"));
}

TEST_F(OneRecordTest, FailedRepairIsNotReported) {
  Make(EfiDriverHealthStatusRepairRequired);
  Driver->Instance(Ctrl).repair_result = EFI_DEVICE_ERROR;
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  ASSERT_FALSE(Select());
  EXPECT_EQ(1u, Driver->repairs.size());
  auto Shown = Entries(AllInstancesFormSetGuid);
  ASSERT_EQ(1u, Shown.size());
  EXPECT_EQ(EFI_IFR_ACTION_OP, Shown[0][0]);
}

TEST_F(OneRecordTest, RepairOfAChildNamesTheControllerAndTheChild) {
  Make(EfiDriverHealthStatusFailed);
  EFI_HANDLE Child = Core.CreateHandle("Child");
  Driver->Instance(Ctrl, Child).status = EfiDriverHealthStatusRepairRequired;
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
  ASSERT_EQ(2u, InstanceCount);
  ASSERT_FALSE(Select());
  EXPECT_TRUE(Driver->repairs.empty());  // question 3 is the failed controller: nothing to do
  EXPECT_FALSE(Core.RunScenario([&] { EXPECT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_CHANGED, 4)); }));
  ASSERT_EQ(1u, Driver->repairs.size());
  EXPECT_EQ(Ctrl, Driver->repairs[0].controller);
  EXPECT_EQ(Child, Driver->repairs[0].child);
}

// A record without a form list: nothing is exported (a null handle would
// export every list) and the goto carries a zero form set, in its short form.
TEST_F(OneRecordTest, GotoWithoutFormListHasZeroFormSetAndExportsNothing) {
  Make(EfiDriverHealthStatusConfigurationRequired);
  Core.ClearCalls();
  ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, NeedsConfigurationTriggerQuestion));
  // Only ReplaceFormSection exports, and only our own list.
  for (const DxeServiceCall &Call : Core.CallsTo("HiiDatabase.ExportPackageLists"))
    EXPECT_EQ((UINT64)(uintptr_t)HealthManagerHiiHandle, Call.args.at(0)) << Call.ToString();
  EXPECT_EQ(0u, Core.CallCount("HiiDatabase.GetPackageListHandle"));
  auto Shown = Entries(NeedsConfigurationFormSetGuid);
  ASSERT_EQ(1u, Shown.size());
  ASSERT_EQ(33, Shown[0][1]);
  EXPECT_TRUE(GuidEqual(ZeroGuid, GuidAt(Shown[0], 17)));
}

TEST_F(OneRecordTest, GotoTargetsTheFirstFormSetOfTheDriverHealthClass) {
  struct Case {
    const char *What;
    std::vector<std::vector<UINT8>> Packages;
    EFI_GUID Expected;
  };
  const EFI_GUID Second = {0x22222222, 0, 0, {0}};
  const Case Cases[] = {
      {"class first", {quna::HiiFormSetPackage(DriverFormSetGuid, {EfiHiiDriverHealthFormsetGuid})}, DriverFormSetGuid},
      {"class third",
       {quna::HiiFormSetPackage(DriverFormSetGuid, {OtherClassGuid, OtherClassGuid, EfiHiiDriverHealthFormsetGuid})},
       DriverFormSetGuid},
      {"first matching form set wins",
       {quna::HiiFormSetPackage(OtherClassGuid, {OtherClassGuid}),
        quna::HiiFormSetPackage(Second, {EfiHiiDriverHealthFormsetGuid}),
        quna::HiiFormSetPackage(DriverFormSetGuid, {EfiHiiDriverHealthFormsetGuid})},
       Second},
      {"no form set of the class", {quna::HiiFormSetPackage(DriverFormSetGuid, {OtherClassGuid})}, ZeroGuid},
      {"no form set at all", {quna::HiiStringsPackage("en-US", {u"x"})}, ZeroGuid},
  };
  Make(EfiDriverHealthStatusConfigurationRequired);
  EFI_GUID ListGuid = DriverListGuid;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    ++ListGuid.Data4[7];
    Driver->Instance(Ctrl).form_list = Driver->RegisterPackageList(quna::HiiPackageList(ListGuid, C.Packages));
    ASSERT_NE(nullptr, Driver->Instance(Ctrl).form_list);
    ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, NeedsConfigurationTriggerQuestion));
    auto Shown = Entries(NeedsConfigurationFormSetGuid);
    ASSERT_EQ(1u, Shown.size());
    ASSERT_EQ(33, Shown[0][1]);  // the driver's handle has no device path
    EXPECT_TRUE(GuidEqual(C.Expected, GuidAt(Shown[0], 17)));
    ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_CLOSE, NeedsConfigurationTriggerQuestion));
  }
}

// Every export path frees its buffer; a failing export gives a zero form set.
TEST_F(OneRecordTest, FailedExportOfTheDriversListGivesZeroFormSet) {
  std::vector<UINT8> Path = VendorPath(7);
  Make(EfiDriverHealthStatusConfigurationRequired, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()));
  Driver->Instance(Ctrl).form_list = Driver->RegisterPackageList(quna::HiiPackageList(
      DriverListGuid, {quna::HiiFormSetPackage(DriverFormSetGuid, {EfiHiiDriverHealthFormsetGuid})}));
  for (unsigned Nth : {1u, 2u}) {
    SCOPED_TRACE(Nth);
    size_t Before = Core.OutstandingPoolBlocks();
    Core.FailCall("HiiDatabase.ExportPackageLists", EFI_DEVICE_ERROR, Nth);
    ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, NeedsConfigurationTriggerQuestion));
    Core.ClearFaults();
    auto Shown = Entries(NeedsConfigurationFormSetGuid);
    ASSERT_EQ(1u, Shown.size());
    ASSERT_EQ(35, Shown[0][1]);  // the device path text was still found
    EXPECT_TRUE(GuidEqual(ZeroGuid, GuidAt(Shown[0], 17)));
    FreeInstanceList();
    EXPECT_EQ(Before, Core.OutstandingPoolBlocks());
  }
}

// When an opcode buffer cannot be made, the form is left as it was and
// whichever buffer exists is freed.
TEST_F(InstanceFormTest, NoOpcodeBufferSkipsTheUpdate) {
  // With an empty list the pool requests are: start record, start bytes,
  // end record, end bytes.
  for (unsigned Nth = 1; Nth <= 4; ++Nth) {
    SCOPED_TRACE(Nth);
    Core.ClearCalls();
    size_t Before = Core.OutstandingPoolBlocks();
    Core.FailCall("AllocatePool", EFI_OUT_OF_RESOURCES, Nth);
    EXPECT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
    Core.ClearFaults();
    EXPECT_EQ(0u, Core.CallCount("HiiDatabase.UpdatePackageList"));
    EXPECT_EQ(Before, Core.OutstandingPoolBlocks());
  }
}

// Enough entries to grow the start buffer past its first 512 bytes, with an
// entry of each kind the one that does not fit. With every pool request of a
// form opening failing in turn, the form and the list stay in step: either
// the form was replaced by one entry per record, actions with the record's
// question id, or no id names a record. A form published with an entry
// missing would show the later entries under ids that name other records.
TEST_F(InstanceFormTest, FormIsPublishedWholeOrNotAtAll) {
  constexpr EFI_DRIVER_HEALTH_STATUS Repair = EfiDriverHealthStatusRepairRequired;
  constexpr EFI_DRIVER_HEALTH_STATUS Failed = EfiDriverHealthStatusFailed;
  constexpr EFI_DRIVER_HEALTH_STATUS Configure = EfiDriverHealthStatusConfigurationRequired;
  // After the 21-byte label, 491 bytes are free; a short goto takes 33, an
  // action 15 and a text 8. Fourteen gotos take 462.
  auto After14Gotos = [&](std::vector<EFI_DRIVER_HEALTH_STATUS> Tail) {
    std::vector<EFI_DRIVER_HEALTH_STATUS> States(14, Configure);
    States.insert(States.end(), Tail.begin(), Tail.end());
    return States;
  };
  struct Case {
    const char *Crossing;
    std::vector<EFI_DRIVER_HEALTH_STATUS> States;
  } Cases[] = {
      {"an action", After14Gotos({Repair, Repair})},               // 492 bytes
      {"a text", After14Gotos({Failed, Failed, Failed, Failed})},  // 494 bytes
      {"a goto", After14Gotos({Configure})},                       // 495 bytes
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(std::string("the entry that does not fit is ") + c.Crossing);
    HealthDriverModel Driver(Core, "Driver");
    Driver.SetDriverState(Repair);
    for (size_t i = 0; i < c.States.size(); ++i)
      Driver.Instance(Core.CreateHandle(("C" + std::to_string(i)).c_str())).status = c.States[i];

    size_t Skipped = 0;
    quna::AllocationSweep Sweep;
    while (Sweep.Next()) {
      SCOPED_TRACE(Sweep.Label());
      Core.ClearCalls();
      EFI_STATUS Status = EFI_DEVICE_ERROR;
      Sweep.Run(Core, [&] { Status = Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion); });
      ASSERT_EQ(EFI_SUCCESS, Status);
      if (!Sweep.Faulted()) {
        ASSERT_EQ(c.States.size(), InstanceCount);
      }
      bool Updated = Core.CallCount("HiiDatabase.UpdatePackageList") > 0;
      Skipped += Updated ? 0 : 1;
      health_manager_test::ExpectFormInStepWithList(Core, AllInstancesFormSetGuid, Updated);
      ASSERT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_CLOSE, AllInstancesTriggerQuestion));
    }
    EXPECT_GT(Skipped, 0u);
    FreeInstanceList();
  }
}

// The walk over another driver's list trusts no length. Each list lies at the
// very end of its own heap block, so that a read past it shows under the
// address sanitizer.
TEST(DriverHealthFormSetWalk, ReadsNothingOutsideItsContainers) {
  auto FormSet = [](UINT8 Length, UINT8 Flags, std::vector<EFI_GUID> Classes) {
    std::vector<UINT8> Op = {EFI_IFR_FORM_SET_OP, (UINT8)(Length | EFI_IFR_SCOPE_BIT)};
    const UINT8 *G = reinterpret_cast<const UINT8 *>(&DriverFormSetGuid);
    Op.insert(Op.end(), G, G + 16);
    Op.insert(Op.end(), {1, 0, 1, 0, Flags});
    for (const EFI_GUID &C : Classes) {
      const UINT8 *B = reinterpret_cast<const UINT8 *>(&C);
      Op.insert(Op.end(), B, B + 16);
    }
    Op.resize(Length < 2 ? 2 : Length, 0);
    return Op;
  };
  auto Forms = [](std::vector<UINT8> Body, UINT32 Length = 0) {
    if (Length == 0) Length = (UINT32)(4 + Body.size());
    std::vector<UINT8> P = {(UINT8)Length, (UINT8)(Length >> 8), (UINT8)(Length >> 16), EFI_HII_PACKAGE_FORMS};
    P.insert(P.end(), Body.begin(), Body.end());
    return P;
  };
  auto List = [](std::vector<std::vector<UINT8>> Packages, UINT32 Declared = 0) {
    std::vector<UINT8> L(20, 0);
    for (auto &P : Packages) L.insert(L.end(), P.begin(), P.end());
    UINT32 Total = Declared != 0 ? Declared : (UINT32)L.size();
    memcpy(&L[16], &Total, 4);
    return L;
  };
  const EFI_GUID Dh = EfiHiiDriverHealthFormsetGuid;
  struct Case {
    const char *What;
    std::vector<UINT8> Bytes;
    bool Found;
  } Cases[] = {
      {"well-formed, class second", List({Forms(FormSet(55, 2, {OtherClassGuid, Dh}))}), true},
      {"form set claiming three classes but holding one", List({Forms(FormSet(39, 3, {Dh}))}), false},
      {"form set shorter than its header", List({Forms(FormSet(20, 1, {}))}), false},
      {"form set one byte short of its flags", List({Forms(FormSet(22, 1, {}))}), false},
      {"form set one byte short of its class", List({Forms(FormSet(38, 1, {Dh}))}), false},
      {"opcode longer than its package", List({Forms(FormSet(39, 1, {Dh}), 30)}), false},
      {"zero-length opcode ends the walk", List({Forms({EFI_IFR_END_OP, 0, 0, 0})}), false},
      {"zero-length package ends the walk", List({Forms({}, 0x000000), Forms(FormSet(39, 1, {Dh}))}), false},
      {"package longer than the list", List({Forms(FormSet(39, 1, {Dh}), 200)}), false},
      {"list declaring more than was exported", List({Forms(FormSet(39, 1, {Dh}))}, 4000), true},
      {"list shorter than its header", std::vector<UINT8>(12, 0), false},
  };
  // A zero length in the package header of the zero-length package case:
  // Forms() with Length 0 computes it, so write the zero in place.
  for (Case &C : Cases)
    if (std::string(C.What) == "zero-length package ends the walk") C.Bytes[20] = C.Bytes[21] = C.Bytes[22] = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    std::unique_ptr<UINT8[]> Exact(new UINT8[C.Bytes.size()]);
    memcpy(Exact.get(), C.Bytes.data(), C.Bytes.size());
    EFI_GUID Out = OtherClassGuid;
    EXPECT_EQ(C.Found, FindDriverHealthFormSet(Exact.get(), C.Bytes.size(), &Out) != FALSE);
    EXPECT_TRUE(GuidEqual(C.Found ? DriverFormSetGuid : ZeroGuid, Out));
  }
}

}  // namespace
