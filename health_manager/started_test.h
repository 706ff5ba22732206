// The fixture the collection and instance-form tests share: a DXE core on
// which the health manager has started, with its instance list freed after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "health_manager/health_manager.h"
#include "host/devices/health_driver.h"
#include "host/dxe/dxe_core.h"

namespace health_manager_test {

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

}  // namespace health_manager_test
