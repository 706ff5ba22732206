// What the health manager's tests share: a DXE core on which the manager has
// started, with its instance list freed after each test, and the check that
// the form and the instance list agree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "health_manager/health_manager.h"
#include "host/devices/health_driver.h"
#include "host/dxe/dxe_core.h"
#include "support/uefi/ifr.h"

namespace health_manager_test {

// A driver's package list, and a form-set class that is not the driver
// health one.
inline constexpr EFI_GUID DriverListGuid = {
    0x7D2E4A10, 0x1B3C, 0x4D5E, {0x8F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6}};
inline constexpr EFI_GUID OtherClassGuid = {
    0x0BADC0DE, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

class Started : public testing::Test {
 protected:
  quna::DxeCore Core;

  void SetUp() override {
    EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");
    ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, HealthManagerEntry));
    ASSERT_NE(nullptr, HealthManagerHiiHandle);
  }
  void TearDown() override { FreeInstanceList(); }

  // The English text of one of the manager's strings, or "(none)".
  std::u16string String(EFI_STRING_ID Id) {
    return quna::HiiStringOf(Core, HealthManagerHiiHandle, Id, "en-US").value_or(u"(none)");
  }
};

// The form of the last build and the instance list agree. A build that
// updated the form (FormUpdated) shows one entry per record, in list order:
// an action under the record's question id for a record the manager can
// help, a goto for one that needs configuration, a text otherwise; the
// needs-configuration form set shows only the gotos. A build that did not
// leaves no record for an id to name.
inline void ExpectFormInStepWithList(quna::DxeCore &Core, const EFI_GUID &FormSet, bool FormUpdated) {
  if (!FormUpdated) {
    EXPECT_EQ(0u, InstanceCount) << "the form was not updated, yet ids name records";
    return;
  }
  bool GotosOnly = GuidEqual(FormSet, NeedsConfigurationFormSetGuid);
  std::vector<std::pair<size_t, UINT8>> Expected;  // record index and opcode of each entry
  for (size_t i = 0; i < InstanceCount; ++i) {
    switch (InstanceList[i].HealthStatus) {
      case EfiDriverHealthStatusRepairRequired:
      case EfiDriverHealthStatusReconnectRequired:
      case EfiDriverHealthStatusRebootRequired:
        if (!GotosOnly) Expected.push_back({i, EFI_IFR_ACTION_OP});
        break;
      case EfiDriverHealthStatusConfigurationRequired: Expected.push_back({i, EFI_IFR_REF_OP}); break;
      default:
        if (!GotosOnly) Expected.push_back({i, EFI_IFR_TEXT_OP});
    }
  }
  auto Shown = quna::OpcodesBetweenLabels(Core.ExportPackageList(HealthManagerHiiHandle), FormSet, InstanceListFormId,
                                          InstanceListStartLabel, InstanceListEndLabel);
  ASSERT_TRUE(Shown.has_value());
  ASSERT_EQ(Expected.size(), Shown->size()) << "entries shown for the records listed";
  for (size_t e = 0; e < Shown->size(); ++e) {
    SCOPED_TRACE("entry " + std::to_string(e));
    const std::vector<UINT8> &Op = (*Shown)[e];
    ASSERT_EQ(Expected[e].second, Op[0]);
    if (Op[0] == EFI_IFR_ACTION_OP) {
      EXPECT_EQ(Expected[e].first + 3, (size_t)(Op[6] | Op[7] << 8));  // question ids from 3 name the records
    }
  }
}

}  // namespace health_manager_test
