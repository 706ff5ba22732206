// HealthManager under allocation failures and malformed input: every entry
// action (repair, reconnect, reboot, an entry without one) and the form's
// close, run once counting their pool allocations, then once with each of
// them failing, each time on a fresh platform; and message lists of another
// driver that name strings it does not have.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "health_manager/health_manager.h"
#include "host/devices/health_driver.h"
#include "host/dxe/dxe_core.h"

using quna::DxeCore;
using quna::HealthDriverModel;

namespace {

constexpr EFI_GUID DriverListGuid = {0x7D2E4A10, 0x1B3C, 0x4D5E, {0x8F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6}};

// One controller of each state that leads somewhere; the driver as a whole
// is not healthy, so its controllers are the records 0 to 3.
constexpr EFI_DRIVER_HEALTH_STATUS ControllerStates[] = {
    EfiDriverHealthStatusRepairRequired, EfiDriverHealthStatusReconnectRequired,
    EfiDriverHealthStatusRebootRequired, EfiDriverHealthStatusConfigurationRequired};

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
    Names.DriverNames["en-US"] = u"Driver";
    Own = Driver->RegisterPackageList(quna::HiiPackageList(
        DriverListGuid, {quna::HiiFormSetPackage(DriverListGuid, {EfiHiiDriverHealthFormsetGuid}),
                         quna::HiiStringsPackage("en-US", {u"Message one", u"Message two"})}));
    for (int i = 0; i < 4; ++i) {
      auto &State = Driver->Instance(Ctrl[i]);
      State.Status = ControllerStates[i];
      State.Messages = {{Own, 1}, {Own, 2}};
      State.FormList = Own;
      State.AfterRepair = EfiDriverHealthStatusHealthy;
      Names.ControllerNames[{Ctrl[i], nullptr, "en-US"}] = u"C" + std::u16string(1, u'0' + i);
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

// Runs Step on a fresh platform once counting its pool allocations, then
// once with each of them failing (none for a step that resets first). Step returns its status; every run must
// end with EFI_SUCCESS (a reset, when Step leads to one, ends it too) and
// leave the pool as it found it once the form is closed.
void SweepAllocations(const std::function<void(Platform &)> &Prepare, const std::function<EFI_STATUS(Platform &)> &Step) {
  size_t Count = 0;
  for (size_t n = 0; n <= Count; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(Count) + " failing");
    Platform P;
    size_t Blocks = P.Core.OutstandingPoolBlocks();
    Prepare(P);
    size_t Before = P.Core.AllocationCount();
    P.Core.FailAllocation(n);
    EFI_STATUS Status = EFI_SUCCESS;
    P.Core.RunScenario([&] { Status = Step(P); });
    P.Core.FailAllocation(0);
    if (n == 0) Count = P.Core.AllocationCount() - Before;
    EXPECT_EQ(EFI_SUCCESS, Status);
    EXPECT_LE(InstanceCount, 4u);
    P.Close(Blocks);
  }
}

TEST(HealthAllocationSweep, EveryEntryAction) {
  // Records 0 to 3: repair, reconnect, reboot, goto.
  for (EFI_QUESTION_ID Question = FirstInstanceQuestion; Question < FirstInstanceQuestion + 4; ++Question) {
    SCOPED_TRACE("question " + std::to_string(Question));
    SweepAllocations([](Platform &P) { P.Open(); },
                     [&](Platform &P) { return P.Callback(EFI_BROWSER_ACTION_CHANGED, Question); });
  }
}

// Without memory to put the stored strings back, the strings made while the
// form was open stay, and nothing leaks.
TEST(HealthAllocationSweep, FormClose) {
  SweepAllocations([](Platform &P) { P.Open(); },
                   [](Platform &P) { return P.Callback(EFI_BROWSER_ACTION_FORM_CLOSE, AllInstancesTriggerQuestion); });
}

// Message entries that name strings the driver's list does not hold, or a
// list that is not there: the entry still shows, with its state line.
TEST(HealthMalformedInput, MessagesOfStringsThatDoNotExist) {
  struct Case {
    const char *Name;
    bool ForeignList;
    EFI_STRING_ID Id;
  } Cases[] = {
      {"string 0", false, 0}, {"past the strings", false, 3}, {"the last id", false, 0xFFFF}, {"no such list", true, 1},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    Platform P;
    size_t Blocks = P.Core.OutstandingPoolBlocks();
    P.Driver->Instance(P.Ctrl[0]).Messages = {
        {c.ForeignList ? reinterpret_cast<EFI_HII_HANDLE>(&P) : P.Own, c.Id}, {P.Own, 2}};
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
