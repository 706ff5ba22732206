// VlanSetup under allocation failures and malformed input: every operation
// that the other tests do not sweep (entry point, the form's actions, extract
// and route, stop and unload) is run once counting its pool allocations, then
// once with each of them failing, each time on a fresh platform; and tables of
// malformed requests and browser values with the result each gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/browser/browser.h"
#include "host/devices/health_driver.h"
#include "host/devices/network_controller.h"
#include "host/dxe/alloc_sweep.h"
#include "host/dxe/dxe_core.h"
#include "support/uefi/ifr.h"
#include "vlan_setup/vlan_setup.h"

using quna::DxeCore;
using quna::FormBrowser;
using quna::NetworkController;

namespace {

const std::u16string VlanHeader =
    u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=00";

// One platform: the core, the driver, the simulated form browser holding
// the VLAN varstore as while the form is shown, and one managed controller
// with two VLANs.
struct Platform {
  DxeCore Core;
  FormBrowser Browser{Core};
  EFI_HANDLE Image = Core.CreateImageHandle("VlanSetup");
  std::unique_ptr<NetworkController> Nic;
  VlanControllerContext *Context = nullptr;

  ~Platform() { Nic.reset(); }
  void Start() { EXPECT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, VlanSetupEntry)); }
  void Manage() {
    Start();
    Nic = std::make_unique<NetworkController>(Core);
    Nic->AddVlan(10, 1);
    Nic->AddVlan(20, 2);
    ASSERT_EQ(EFI_SUCCESS, Core.BootServices()->ConnectController(Nic->Controller(), nullptr, nullptr, TRUE));
    Context = static_cast<VlanControllerContext *>(Core.FindProtocol(Nic->Controller(), VlanContextGuid));
    ASSERT_NE(nullptr, Context);
    Browser.HoldVarStore(VlanFormSetGuid, "VlanNvData", sizeof(VlanNvData));
  }
  void SetValues(const VlanNvData &Values) {
    std::vector<uint8_t> *Bytes = Browser.VarStoreBytes(VlanFormSetGuid, "VlanNvData");
    ASSERT_NE(nullptr, Bytes);
    ASSERT_EQ(sizeof(Values), Bytes->size());
    std::memcpy(Bytes->data(), &Values, sizeof(Values));
  }
  // What the browser hands out for the varstore, whatever it holds.
  void HandOut(const std::u16string &Text) {
    quna::BrowserCallbackFaults Faults;
    Faults.rewrite = [Text](const std::u16string &) { return Text; };
    Browser.SetCallbackFaults(Faults);
  }
  size_t Stores() {
    size_t n = 0;
    for (const quna::BrowserCallbackCall &c : Browser.CallbackCalls()) n += !c.retrieve;
    return n;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access() { return &Context->ConfigAccess; }
  EFI_STATUS Act(EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question) {
    EFI_IFR_TYPE_VALUE Value = {};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    return Access()->Callback(Access(), Action, Question, EFI_IFR_TYPE_UNDEFINED, &Value, &Request);
  }
  // Checkbox rows between the main form's labels.
  size_t ShownRows() {
    auto Opcodes = quna::OpcodesBetweenLabels(Core.ExportPackageList(Context->FormPackageHandle), VlanFormSetGuid,
                                              VLAN_FORM_MAIN, VLAN_LABEL_LIST_START, VLAN_LABEL_LIST_END);
    EXPECT_TRUE(Opcodes.has_value());
    if (!Opcodes) return 0;
    return std::count_if(Opcodes->begin(), Opcodes->end(),
                         [](const std::vector<UINT8> &Op) { return Op[0] == EFI_IFR_CHECKBOX_OP; });
  }
  // The driver gone: nothing of it may remain in the pool.
  void Unload() {
    if (Core.FindProtocol(Image, EfiDriverBindingProtocolGuid) != nullptr) {
      EXPECT_EQ(EFI_SUCCESS, Core.UnloadImage(Image));
    }
    EXPECT_EQ(0u, Core.OutstandingPoolBlocks());
    Core.AllowOutstandingPool();  // reported above, not again as a violation
  }
};

// Prepare brings a fresh platform to the step; Step runs it and returns its
// status, once with every allocation given and then with each of its
// allocations failing in turn (quna::AllocationSweep); Check judges the
// status, told whether an allocation failed. Every platform is unloaded
// after its run, which must leave the pool empty.
void SweepAllocations(const std::function<void(Platform &)> &Prepare, const std::function<EFI_STATUS(Platform &)> &Step,
                      const std::function<void(Platform &, EFI_STATUS, bool Faulted)> &Check) {
  quna::AllocationSweep Sweep;
  while (Sweep.Next()) {
    SCOPED_TRACE(Sweep.Label());
    Platform P;
    Prepare(P);
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    Sweep.Run(P.Core, [&] { Status = Step(P); });
    Check(P, Status, Sweep.Faulted());
    P.Unload();
  }
}

// Every action ends with its result or EFI_OUT_OF_RESOURCES, and the ticks
// always name the rows that the form shows.
TEST(VlanAllocationSweep, EveryAction) {
  struct Case {
    const char *Name;
    EFI_BROWSER_ACTION Action;
    EFI_QUESTION_ID Question;
    VlanNvData Values;
  } Cases[] = {
      {"add", EFI_BROWSER_ACTION_CHANGED, VLAN_QID_ADD, {30, 3, {}, 0}},
      {"remove", EFI_BROWSER_ACTION_CHANGED, VLAN_QID_REMOVE, {0, 0, {1, 0}, 0}},
      {"remove all", EFI_BROWSER_ACTION_CHANGED, VLAN_QID_REMOVE, {0, 0, {1, 1}, 0}},
      {"open the main form", EFI_BROWSER_ACTION_CHANGING, VLAN_QID_OPEN_MAIN, {}},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    SweepAllocations(
        [&](Platform &P) {
          P.Manage();
          P.SetValues(c.Values);
        },
        [&](Platform &P) { return P.Act(c.Action, c.Question); },
        [](Platform &P, EFI_STATUS Status, bool Faulted) {
          EXPECT_TRUE(Status == EFI_SUCCESS || (Faulted && Status == EFI_OUT_OF_RESOURCES)) << Status;
          EXPECT_EQ(P.Context->ListedCount, P.ShownRows());
          for (UINT16 Row = 0; Row < P.Context->ListedCount; ++Row) {
            bool Configured = false;
            for (const auto &V : P.Nic->Vlans()) Configured |= V.id == P.Context->ListedVlanIds[Row];
            EXPECT_TRUE(Configured) << "row " << Row << " names VLAN " << P.Context->ListedVlanIds[Row];
          }
        });
  }
}

TEST(VlanAllocationSweep, ExtractAndRoute) {
  const std::u16string Range = VlanHeader + u"&OFFSET=3&WIDTH=2";
  const std::u16string Route = VlanHeader + u"&OFFSET=0&WIDTH=2&VALUE=0064";
  struct Case {
    const char *Name;
    const std::u16string *Request;  // null: no request
    bool Route;
  } Cases[] = {{"whole varstore", nullptr, false}, {"a range", &Range, false}, {"route", &Route, true}};
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    SweepAllocations(
        [](Platform &P) { P.Manage(); },
        [&](Platform &P) {
          EFI_STRING Progress = nullptr, Results = nullptr;
          const CHAR16 *Text = c.Request ? c.Request->c_str() : nullptr;
          if (c.Route) return P.Access()->RouteConfig(P.Access(), Text, &Progress);
          EFI_STATUS Status = P.Access()->ExtractConfig(P.Access(), Text, &Progress, &Results);
          if (Status == EFI_SUCCESS) {
            EXPECT_NE(nullptr, Results);
            P.Core.BootServices()->FreePool(Results);
          }
          return Status;
        },
        // A header match that cannot build its reference answers "not this
        // varstore", which the form then reports as EFI_NOT_FOUND.
        [](Platform &, EFI_STATUS Status, bool Faulted) {
          EXPECT_TRUE(Status == EFI_SUCCESS || (Faulted && (Status == EFI_OUT_OF_RESOURCES || Status == EFI_NOT_FOUND)))
              << Status;
        });
  }
}

// A failed unload keeps the driver whole: it can be unloaded later. (The
// entry point and Stop make no pool allocations.)
TEST(VlanAllocationSweep, Unload) {
  SweepAllocations([](Platform &P) { P.Manage(); }, [](Platform &P) { return P.Core.UnloadImage(P.Image); },
                   [](Platform &P, EFI_STATUS Status, bool Faulted) {
                     EXPECT_TRUE(Status == EFI_SUCCESS || (Faulted && Status == EFI_OUT_OF_RESOURCES)) << Status;
                     bool Installed = P.Core.FindProtocol(P.Image, EfiDriverBindingProtocolGuid) != nullptr;
                     EXPECT_EQ(Status != EFI_SUCCESS, Installed);
                     if (Status == EFI_SUCCESS) {
                       EXPECT_TRUE(P.Core.PackageLists().empty());
                     }
                   });
}

// Browser values that do not describe the varstore: the callback acts on
// none of them and hands nothing back, whatever the question.
TEST(VlanMalformedInput, BrowserValues) {
  const std::u16string Cases[] = {
      u"",
      u"OFFSET=0",
      u"OFFSET=0&WIDTH=68",
      u"OFFSET=0&WIDTH=68&VALUE=zz",
      u"OFFSET=68&WIDTH=1&VALUE=01",
      u"OFFSET=0&WIDTH=69&VALUE=01",
      u"OFFSET=ffffffffffffffff&WIDTH=2&VALUE=0100",
      u"WIDTH=2&OFFSET=0&VALUE=0100",
      u"&&&",
      VlanHeader + u"&OFFSET=0&WIDTH=2&VALUE=001e",
  };
  for (const std::u16string &Text : Cases) {
    SCOPED_TRACE(std::string(Text.begin(), Text.end()));
    for (EFI_QUESTION_ID Question : {VLAN_QID_ADD, VLAN_QID_REMOVE}) {
      Platform P;
      P.Manage();
      P.HandOut(Text);
      P.Nic->ClearCalls();
      EXPECT_EQ(EFI_SUCCESS, P.Act(EFI_BROWSER_ACTION_CHANGED, Question));
      EXPECT_EQ(0u, P.Stores());
      for (const quna::NetworkCall &Call : P.Nic->Calls())
        EXPECT_TRUE(Call.operation != "Set" && Call.operation != "Remove") << Call.operation << " " << Call.vlan_id;
      EXPECT_EQ(2u, P.Nic->Vlans().size());
      P.Unload();
    }
  }
}

// Requests for parts of the varstore that it does not have, or that are not
// written as parts: the routing's answer comes back, with Progress at the
// element that failed (counted from the end of the header).
TEST(VlanMalformedInput, ExtractRequests) {
  struct Case {
    std::u16string Tail;
    EFI_STATUS Status;
    size_t ProgressAt;
  } Cases[] = {
      {u"&OFFSET=68&WIDTH=1", EFI_DEVICE_ERROR, 0},  // starts at the block's end
      {u"&OFFSET=0&WIDTH=69", EFI_DEVICE_ERROR, 0},  // one byte past it
      {u"&OFFSET=ffffffffffffffff&WIDTH=2", EFI_DEVICE_ERROR, 0},
      {u"&OFFSET=0&WIDTH=2&OFFSET=67&WIDTH=2", EFI_DEVICE_ERROR, 17},
      {u"&OFFSET=zz&WIDTH=1", EFI_INVALID_PARAMETER, 0},
      {u"&OFFSET=0", EFI_INVALID_PARAMETER, 0},
      {u"&WIDTH=1&OFFSET=0", EFI_INVALID_PARAMETER, 0},
      {u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, 0},
      {u"&OFFSET=1&WIDTH=2&VALUE=00", EFI_INVALID_PARAMETER, 17},
      {u"&OFFSET=0&WIDTH=1&", EFI_INVALID_PARAMETER, 17},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(std::string(c.Tail.begin(), c.Tail.end()));
    Platform P;
    P.Manage();
    const std::u16string Request = VlanHeader + c.Tail;
    EFI_STRING Progress = nullptr, Results = nullptr;
    EXPECT_EQ(c.Status, P.Access()->ExtractConfig(P.Access(), Request.c_str(), &Progress, &Results));
    EXPECT_EQ(Request.c_str() + VlanHeader.size() + c.ProgressAt, Progress);
    P.Unload();
  }
}

}  // namespace
