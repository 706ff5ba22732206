// HealthManager under allocation failures and malformed input: every entry
// action (repair, reconnect, an entry without one; reboot, which allocates
// nothing) and the form's close, run once counting their pool allocations,
// then once with each of them failing, each time on a fresh platform; and
// message lists of another driver that name strings it does not have.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "health_manager/health_manager.h"
#include "health_manager/started_test.h"
#include "host/devices/health_driver.h"
#include "host/dxe/alloc_sweep.h"
#include "host/dxe/dxe_core.h"

using quna::DxeCore;
using quna::HealthDriverModel;

namespace {

using health_manager_test::DriverListGuid;

// One controller of each state that leads somewhere; the driver as a whole
// is not healthy, so its controllers are the records 0 to 3.
constexpr EFI_DRIVER_HEALTH_STATUS ControllerStates[] = {
    EfiDriverHealthStatusRepairRequired, EfiDriverHealthStatusReconnectRequired, EfiDriverHealthStatusRebootRequired,
    EfiDriverHealthStatusConfigurationRequired};

// The health manager started, with one driver whose controllers need each
// action, and the form open.
struct Platform {
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");
  EFI_HANDLE Ctrl[4] = {Core.CreateHandle("C0"), Core.CreateHandle("C1"), Core.CreateHandle("C2"),
                        Core.CreateHandle("C3")};
  std::unique_ptr<HealthDriverModel> Driver = std::make_unique<HealthDriverModel>(Core, "Driver");
  EFI_HII_HANDLE Own = nullptr;

  Platform() {
    Driver->SetDriverState(EfiDriverHealthStatusFailed);
    auto &Names = Driver->OfferComponentName2("en-US");
    Names.driver_names["en-US"] = u"Driver";
    Own = Driver->RegisterPackageList(
        quna::HiiPackageList(DriverListGuid, {quna::HiiFormSetPackage(DriverListGuid, {EfiHiiDriverHealthFormsetGuid}),
                                              quna::HiiStringsPackage("en-US", {u"Message one", u"Message two"})}));
    for (int i = 0; i < 4; ++i) {
      auto &State = Driver->Instance(Ctrl[i]);
      State.status = ControllerStates[i];
      State.messages = {{Own, 1}, {Own, 2}};
      State.form_list = Own;
      State.after_repair = EfiDriverHealthStatusHealthy;
      Names.controller_names[{Ctrl[i], nullptr, "en-US"}] = u"C" + std::u16string(1, u'0' + i);
    }
    EXPECT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, HealthManagerEntry));
  }
  EFI_STATUS Callback(EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question) {
    EFI_IFR_TYPE_VALUE Value = {};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    return HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, Action, Question, 0, &Value, &Request);
  }
  void Open() {
    EXPECT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_OPEN, AllInstancesTriggerQuestion));
    EXPECT_EQ(4u, InstanceCount);
  }
  // Closed and let go: the pool holds nothing of the form any more.
  void Close(size_t Blocks) {
    EXPECT_EQ(EFI_SUCCESS, Callback(EFI_BROWSER_ACTION_FORM_CLOSE, AllInstancesTriggerQuestion));
    FreeInstanceList();
    EXPECT_EQ(Blocks, Core.OutstandingPoolBlocks());
  }
};

// Each entry action, on a fresh platform per run with each of its pool
// requests failing in turn (quna::AllocationSweep). The callback answers
// EFI_SUCCESS on every path, so its status tells nothing; what a failure may
// change is the rebuilt form, which must stay in step with the instance list,
// and the pool, which must hold nothing of the form once it is closed. The
// action itself comes before any allocation and happens in every run.
TEST(HealthAllocationSweep, EveryEntryAction) {
  struct Case {
    const char *Name;
    EFI_QUESTION_ID Question;  // records 0 to 3: repair, reconnect, reboot, goto
  } Cases[] = {{"repair", 3}, {"reconnect", 4}, {"goto", 6}};
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    quna::AllocationSweep Sweep;
    while (Sweep.Next()) {
      SCOPED_TRACE(Sweep.Label());
      Platform P;
      size_t Blocks = P.Core.OutstandingPoolBlocks();
      P.Open();
      P.Core.ClearCalls();
      EFI_STATUS Status = EFI_DEVICE_ERROR;
      bool Reset = false;
      Sweep.Run(P.Core, [&] {
        Reset = P.Core.RunScenario([&] { Status = P.Callback(EFI_BROWSER_ACTION_CHANGED, c.Question); });
      });
      EXPECT_FALSE(Reset);
      EXPECT_EQ(EFI_SUCCESS, Status);
      EXPECT_EQ(c.Question == 3 ? 1u : 0u, P.Driver->repairs.size());
      EXPECT_EQ(c.Question == 4 ? 1u : 0u, P.Core.CallCount("ConnectController"));
      health_manager_test::ExpectFormInStepWithList(P.Core, AllInstancesFormSetGuid,
                                                    P.Core.CallCount("HiiDatabase.UpdatePackageList") > 0);
      P.Close(Blocks);
    }
  }
}

// The reboot entry resets before it allocates anything: there is no
// allocation to fail, and the pool is as the open form left it.
TEST(HealthAllocationSweep, RebootResetsBeforeAnyAllocation) {
  Platform P;
  size_t Blocks = P.Core.OutstandingPoolBlocks();
  P.Open();
  size_t Before = P.Core.AllocationCount();
  EXPECT_TRUE(P.Core.RunScenario([&] { P.Callback(EFI_BROWSER_ACTION_CHANGED, 5); }));
  EXPECT_EQ(Before, P.Core.AllocationCount());
  P.Close(Blocks);
}

// Without memory to put the stored strings back, the strings made while the
// form was open stay, and nothing leaks.
TEST(HealthAllocationSweep, FormClose) {
  quna::AllocationSweep Sweep;
  while (Sweep.Next()) {
    SCOPED_TRACE(Sweep.Label());
    Platform P;
    size_t Blocks = P.Core.OutstandingPoolBlocks();
    P.Open();
    ASSERT_TRUE(quna::HiiStringOf(P.Core, HealthManagerHiiHandle, 11, "en-US").has_value());
    P.Core.ClearCalls();
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    Sweep.Run(P.Core, [&] { Status = P.Callback(EFI_BROWSER_ACTION_FORM_CLOSE, AllInstancesTriggerQuestion); });
    EXPECT_EQ(EFI_SUCCESS, Status);
    // The database is handed only a list that could be built.
    for (const quna::DxeServiceCall &Call : P.Core.CallsTo("HiiDatabase.UpdatePackageList"))
      EXPECT_EQ(EFI_SUCCESS, Call.status) << Call.ToString();
    // Whether or not the restore could run, the stored strings are there.
    if (!Sweep.Faulted()) {
      EXPECT_FALSE(quna::HiiStringOf(P.Core, HealthManagerHiiHandle, 11, "en-US").has_value());
    }
    EXPECT_EQ(u"Healthy.", quna::HiiStringOf(P.Core, HealthManagerHiiHandle, 10, "en-US"));
    EXPECT_EQ(u"Healthy.", quna::HiiStringOf(P.Core, HealthManagerHiiHandle, 10, "fr-FR"));
    FreeInstanceList();
    EXPECT_EQ(Blocks, P.Core.OutstandingPoolBlocks());
  }
}

// Message entries that name strings the driver's list does not hold, or a
// list that is not there: the entry still shows, with its state line.
TEST(HealthMalformedInput, MessagesOfStringsThatDoNotExist) {
  struct Case {
    const char *Name;
    bool ForeignList;
    EFI_STRING_ID Id;
  } Cases[] = {
      {"string 0", false, 0},
      {"past the strings", false, 3},
      {"the last id", false, 0xFFFF},
      {"no such list", true, 1},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    Platform P;
    size_t Blocks = P.Core.OutstandingPoolBlocks();
    P.Driver->Instance(P.Ctrl[0]).messages = {{c.ForeignList ? reinterpret_cast<EFI_HII_HANDLE>(&P) : P.Own, c.Id},
                                              {P.Own, 2}};
    P.Open();
    ASSERT_NE(nullptr, InstanceList);
    EFI_STRING_ID NameLine = 0, StateText = 0;
    ComposeEntryTexts(&InstanceList[0], &NameLine, &StateText);
    auto Text = quna::HiiStringOf(P.Core, HealthManagerHiiHandle, StateText, "en-US");
    ASSERT_TRUE(Text.has_value());
    EXPECT_EQ(0u, Text->find(u"Repair Required.")) << std::string(Text->begin(), Text->end());
    EXPECT_NE(std::u16string::npos, Text->find(u"Message two"));
    P.Close(Blocks);
  }
}

}  // namespace
