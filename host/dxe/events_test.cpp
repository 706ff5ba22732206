// Events and TPL: notification deferral, protocol notify and its
// registration key, and the rules of CreateEvent and the TPL calls.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_test_support.h"

using namespace dxe_test;

namespace {

std::vector<std::string> g_notified;
void EFIAPI Notify(EFI_EVENT, VOID *Context) {
  DxeCore *core = DxeCore::Current();
  g_notified.push_back(std::string(static_cast<const char *>(Context)) + "@" + std::to_string(core->CurrentTpl()));
}

TEST(DxeCoreEvents, ANotificationNeverRunsAtOrBelowTheSignallingLevel) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  g_notified.clear();
  EFI_EVENT cb = nullptr, nt = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, (VOID *)"cb", &cb));
  ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, (VOID *)"nt", &nt));
  // At TPL_APPLICATION a signal runs the notification at once, at its level.
  bs->SignalEvent(cb);
  EXPECT_EQ((std::vector<std::string>{"cb@8"}), g_notified);
  // At TPL_CALLBACK both wait... the TPL_NOTIFY one runs at once (above), the other waits.
  g_notified.clear();
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ((EFI_TPL)TPL_APPLICATION, old);
  bs->SignalEvent(cb);
  bs->SignalEvent(nt);
  EXPECT_EQ((std::vector<std::string>{"nt@16"}), g_notified);
  EXPECT_EQ(1u, core.PendingNotifications());
  bs->RestoreTPL(old);
  EXPECT_EQ((std::vector<std::string>{"nt@16", "cb@8"}), g_notified);
  // Raised to TPL_NOTIFY, both wait; the restore runs the higher one first.
  g_notified.clear();
  old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(cb);
  bs->SignalEvent(nt);
  bs->SignalEvent(cb);  // a second signal of a pending event adds nothing
  EXPECT_TRUE(g_notified.empty());
  bs->RestoreTPL(old);
  EXPECT_EQ((std::vector<std::string>{"nt@16", "cb@8"}), g_notified);
  EXPECT_EQ((EFI_TPL)TPL_APPLICATION, core.CurrentTpl());
  // Closing a signalled event drops its pending notification.
  g_notified.clear();
  old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(cb);
  EXPECT_EQ(EFI_SUCCESS, bs->CloseEvent(cb));
  bs->RestoreTPL(old);
  EXPECT_TRUE(g_notified.empty());
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->SignalEvent(cb));
  bs->CloseEvent(nt);
}

TEST(DxeCoreEvents, ProtocolNotifyIsSignalledOncePerInstallAndTheKeyYieldsEachNewInterface) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  g_notified.clear();
  EFI_EVENT ev = nullptr;
  VOID *key = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, (VOID *)"gop", &ev));
  ASSERT_EQ(EFI_SUCCESS, bs->RegisterProtocolNotify(&kTestProtocolGuid, ev, &key));
  VOID *got = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateProtocol(&kTestProtocolGuid, key, &got));
  int a = 0, b = 0;
  EFI_HANDLE ha = nullptr, hb = nullptr;
  core.InstallProtocol(&ha, kTestProtocolGuid, &a);
  EXPECT_EQ((std::vector<std::string>{"gop@8"}), g_notified);
  // Two installs at TPL_CALLBACK: two signals, but one pending notification.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  bs->InstallProtocolInterface(&hb, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &b);
  EXPECT_EQ(1u, g_notified.size());
  bs->RestoreTPL(old);
  EXPECT_EQ(2u, g_notified.size());
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&kTestProtocolGuid, key, &got));
  EXPECT_EQ(&a, got);
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&kTestProtocolGuid, key, &got));
  EXPECT_EQ(&b, got);
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateProtocol(&kTestProtocolGuid, key, &got));
  EXPECT_EQ(nullptr, got);
  bs->CloseEvent(ev);
}

void EFIAPI NotifyLocates(EFI_EVENT, VOID *Context) {
  // Runs when the interfaces appear: both must be there already.
  DxeCore *core = DxeCore::Current();
  VOID *iface = nullptr;
  g_notified.push_back(
      core->BootServices()->LocateProtocol(&kOtherProtocolGuid, nullptr, &iface) == EFI_SUCCESS ? "both" : "only one");
}

TEST(DxeCoreEvents, InstallMultipleNotifiesAfterEveryInterfaceIsInPlace) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  g_notified.clear();
  EFI_EVENT ev = nullptr;
  VOID *key = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyLocates, nullptr, &ev);
  bs->RegisterProtocolNotify(&kTestProtocolGuid, ev, &key);
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  bs->InstallMultipleProtocolInterfaces(&h, &kTestProtocolGuid, &a, &kOtherProtocolGuid, &b, nullptr);
  EXPECT_EQ((std::vector<std::string>{"both"}), g_notified);
}

TEST(DxeCoreEvents, TplMisuseIsAViolation) {
  DxeCore core;
  Violations v;
  v.Attach(core);
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  VOID *p = nullptr;
  bs->AllocatePool(EfiBootServicesData, 8, &p);  // allowed up to TPL_NOTIFY only
  bs->RestoreTPL(old);
  bs->FreePool(p);
  old = bs->RaiseTPL(TPL_CALLBACK);
  bs->RaiseTPL(TPL_APPLICATION);  // a raise that lowers
  bs->RestoreTPL(old);
  bs->RestoreTPL(TPL_NOTIFY);  // a restore that raises
  ASSERT_EQ(3u, v.list.size());
  EXPECT_TRUE(v.Contains("AllocatePool called at TPL 31"));
  EXPECT_TRUE(v.Contains("below the current level"));
  EXPECT_TRUE(v.Contains("above the current level"));
}

TEST(DxeCoreEvents, CreateEventParameterRules) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_EVENT ev = nullptr;
  const struct {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY fn;
    EFI_STATUS expected;
  } cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Notify, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Notify, EFI_INVALID_PARAMETER},
      {0x1, TPL_CALLBACK, Notify, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, EFI_SUCCESS},
      {0, 0, nullptr, EFI_SUCCESS},
  };
  for (const auto &c : cases) EXPECT_EQ(c.expected, bs->CreateEvent(c.type, c.tpl, c.fn, nullptr, &ev)) << c.type;
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->CreateEvent(0, 0, nullptr, nullptr, nullptr));
}

}  // namespace
