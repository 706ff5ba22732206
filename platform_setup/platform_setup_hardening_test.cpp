// PlatformSetup under allocation failures and malformed input: a route of a
// chosen mode and the unload, run once counting their pool allocations, then
// once with each of them failing, each time on a fresh platform; and the
// form's callback with arguments that a browser should never pass.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/devices/graphics_output_model.h"
#include "host/devices/platform_config_db_model.h"
#include "host/dxe/alloc_sweep.h"
#include "host/dxe/dxe_core.h"
#include "platform_setup/platform_setup.h"

using quna::DxeCore;
using quna::GraphicsOutputModel;
using quna::PlatformConfigDbModel;

namespace {

const std::vector<UINT8> Stored800x600 = {0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0};
const std::vector<UINT8> Stored1024x768 = {0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0};

// The header of MainFormState, its path left empty (only GUID and NAME count).
const std::u16string FormHeader =
    u"GUID=1cc53572800cab4c87ac3b084a6304b1&NAME=004d00610069006e0046006f0072006d00530074006100740065&PATH=";

// A started driver with a stored preference and the list of three modes.
struct Platform {
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("PlatformSetup");
  PlatformConfigDbModel Db{Core};
  GraphicsOutputModel Output{Core, {{640, 480}, {800, 600}, {1024, 768}}};

  Platform() {
    EXPECT_EQ(EFI_SUCCESS, Core.SetVariable(PLATFORM_CONFIG_VARIABLE, PlatformSettingsGuid, PLATFORM_CONFIG_ATTRIBUTES,
                                            Stored800x600));
    EXPECT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, PlatformSetupEntry));
    EXPECT_EQ(EFI_SUCCESS, Output.Install());
    Core.RunPendingNotifications();
    EXPECT_EQ(3u, ResolutionCount);
  }
  std::vector<UINT8> Stored() {
    std::vector<UINT8> Data;
    Core.GetVariable(PLATFORM_CONFIG_VARIABLE, PlatformSettingsGuid, &Data);
    return Data;
  }
  // The driver gone: nothing of it may remain in the pool.
  void Unload() {
    if (Core.FindProtocol(Image, EfiHiiConfigAccessProtocolGuid) != nullptr) {
      EXPECT_EQ(EFI_SUCCESS, Core.UnloadImage(Image));
    }
    EXPECT_EQ(0u, Core.OutstandingPoolBlocks());
    Core.AllowOutstandingPool();  // reported above, not again as a violation
  }
};

// Runs Step on a fresh platform once with every allocation given, then
// once with each of its allocations failing (quna::AllocationSweep); Check
// judges the status, told whether an allocation failed.
void SweepAllocations(const std::function<EFI_STATUS(Platform &)> &Step,
                      const std::function<void(Platform &, EFI_STATUS, bool Faulted)> &Check) {
  quna::AllocationSweep Sweep;
  while (Sweep.Next()) {
    SCOPED_TRACE(Sweep.Label());
    Platform P;
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    Sweep.Run(P.Core, [&] { Status = Step(P); });
    Check(P, Status, Sweep.Faulted());
    P.Unload();
  }
}

// A route either stores the chosen mode or fails with the old preference
// kept. A header match that cannot build its reference answers "not this
// varstore", which the form reports as EFI_NOT_FOUND.
TEST(PlatformAllocationSweep, RouteOfAChosenMode) {
  const std::u16string Configuration = FormHeader + u"&OFFSET=0020&WIDTH=0004&VALUE=00000002";
  SweepAllocations(
      [&](Platform &) {
        EFI_STRING Progress = nullptr;
        return PlatformConfigAccess.RouteConfig(&PlatformConfigAccess, Configuration.c_str(), &Progress);
      },
      [](Platform &P, EFI_STATUS Status, bool Faulted) {
        if (Status == EFI_SUCCESS) {
          EXPECT_EQ(Stored1024x768, P.Stored());
        } else {
          EXPECT_TRUE(Faulted && (Status == EFI_OUT_OF_RESOURCES || Status == EFI_NOT_FOUND)) << Status;
          EXPECT_EQ(Stored800x600, P.Stored());
        }
      });
}

// The whole storage extracted and routed back unchanged, as a browser does
// when the form is submitted without a change.
TEST(PlatformAllocationSweep, ExtractThenRouteBack) {
  SweepAllocations(
      [](Platform &P) {
        EFI_STRING Progress = nullptr, Results = nullptr;
        EFI_STATUS Status = PlatformConfigAccess.ExtractConfig(&PlatformConfigAccess, nullptr, &Progress, &Results);
        if (Status != EFI_SUCCESS) return Status;
        Status = PlatformConfigAccess.RouteConfig(&PlatformConfigAccess, Results, &Progress);
        P.Core.BootServices()->FreePool(Results);
        return Status;
      },
      [](Platform &P, EFI_STATUS Status, bool Faulted) {
        EXPECT_TRUE(Status == EFI_SUCCESS || (Faulted && (Status == EFI_OUT_OF_RESOURCES || Status == EFI_NOT_FOUND)))
            << Status;
        EXPECT_EQ(Stored800x600, P.Stored());
      });
}

TEST(PlatformMalformedInput, CallbackArguments) {
  struct Case {
    EFI_BROWSER_ACTION Action;
    EFI_QUESTION_ID Question;
    bool NullRequest;
    EFI_STATUS Expected;
  } Cases[] = {
      // Commit and discard answer through the request; without one there
      // is no answer to give.
      {EFI_BROWSER_ACTION_CHANGED, PLATFORM_QID_COMMIT, true, EFI_INVALID_PARAMETER},
      {EFI_BROWSER_ACTION_CHANGED, PLATFORM_QID_DISCARD, true, EFI_INVALID_PARAMETER},
      {EFI_BROWSER_ACTION_CHANGED, PLATFORM_QID_NEXT_RESOLUTION, true, EFI_SUCCESS},
      {EFI_BROWSER_ACTION_CHANGING, PLATFORM_QID_COMMIT, true, EFI_UNSUPPORTED},
      {EFI_BROWSER_ACTION_CHANGED, 0xFFFF, false, EFI_SUCCESS},
      {(EFI_BROWSER_ACTION)0x7FFF, PLATFORM_QID_COMMIT, false, EFI_UNSUPPORTED},
  };
  Platform P;
  for (const Case &c : Cases) {
    SCOPED_TRACE("action " + std::to_string(c.Action) + ", question " + std::to_string(c.Question));
    EFI_BROWSER_ACTION_REQUEST Request = 0x77;
    EXPECT_EQ(c.Expected, PlatformConfigAccess.Callback(&PlatformConfigAccess, c.Action, c.Question, 0, nullptr,
                                                        c.NullRequest ? nullptr : &Request));
    EXPECT_EQ(0x77u, Request);
  }
  P.Unload();
}

}  // namespace
