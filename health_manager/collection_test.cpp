// Gathering the instance list, the names of drivers and controllers, and the
// entry texts, against the simulated DXE core and driver models.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "health_manager/health_manager.h"
#include "health_manager/started_test.h"
#include "host/devices/health_driver.h"
#include "host/dxe/dxe_test_support.h"
#include "host/dxe/dxe_core.h"

using quna::DxeCore;
using quna::DxeServiceCall;
using quna::HealthDriverModel;

namespace {

// These tests set the answers of driver models and then check the instance list, the display names
// and the entry texts built from them. Besides the results they check the cost and the ownership:
// service calls and queries are counted, and the number of outstanding pool blocks must return to
// where it began. Models and handles are created first, then the call log is cleared or the block
// count taken, so that only the work under test is measured.
constexpr EFI_GUID DriverListGuid = {0x5C1F2F11, 0x3E2A, 0x4C8B, {0x9E, 0x11, 0x27, 0x40, 0xA1, 0x6B, 0x0D, 0x01}};

using dxe_test::PciPath;  // PciRoot(0x0)/Pci(Device,0x0) as bytes
// Views the bytes in place without a copy, so the pointer is good only while the vector lives
// unchanged.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<UINT8> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

// Both helpers copy a pool string into a host string and give the pool block back through Core.
class CollectionTest : public health_manager_test::Started {
 protected:
  // The core's own text of a handle's device path: the oracle of the
  // device-path fall-back.
  std::u16string PathText(EFI_HANDLE Handle) {
    // A handle without a device path gives an empty text, which the name test refuses as an
    // expected value.
    auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Core.FindProtocol(Handle, EfiDevicePathProtocolGuid));
    if (Path == nullptr) return u"";
    // The two flags must be those that HandleDevicePathText passes, or the texts could differ for
    // the same path.
    CHAR16 *Text = Core.DevicePathToText()->ConvertDevicePathToText(Path, FALSE, TRUE);
    std::u16string Result = Text != nullptr ? Text : u"";
    if (Text != nullptr) Core.HostFreePool(Text);
    return Result;
  }
  // The caller owns a returned name, so it is freed here. The marker "(null)" keeps a missing name
  // apart from an empty one.
  std::u16string Take(CHAR16 *Text) {
    if (Text == nullptr) return u"(null)";
    std::u16string Result = Text;
    Core.HostFreePool(Text);
    return Result;
  }
};

TEST_F(CollectionTest, NoDriverHealthGivesAnEmptyListWithoutFetchingAllHandles) {
  // Drops the calls made during start-up, which would otherwise be counted below.
  Core.ClearCalls();
  RebuildInstanceList();
  EXPECT_EQ(0u, InstanceCount);
  EXPECT_EQ(nullptr, InstanceList);
  // The one call is the search for drivers with the health protocol. All handles are fetched only
  // once some driver has reported itself unhealthy.
  EXPECT_EQ(1u, Core.CallCount("LocateHandleBuffer"));
}

// Drivers in install order: a healthy one (managing a controller, which is
// not examined), an unhealthy one that answers for no controller, one whose
// driver-level query fails, and an unhealthy one with two controllers, the
// first with a child.
TEST_F(CollectionTest, ListHoldsDriverRecordsOrControllersFollowedByTheirChildren) {
  // RebuildInstanceList walks the handles in the order the core returns them, so the order of
  // creation here decides the order of the expected records.
  EFI_HANDLE Ctrl1 = Core.CreateHandle("Ctrl1");
  EFI_HANDLE Child1 = Core.CreateHandle("Child1");
  EFI_HANDLE Ctrl2 = Core.CreateHandle("Ctrl2");

  HealthDriverModel Healthy(Core, "Healthy");
  // This failed state must not show up in the list: a driver that is healthy as a whole gets one
  // record and no controller probes.
  Healthy.Instance(Ctrl1).status = EfiDriverHealthStatusFailed;
  HealthDriverModel Silent(Core, "Silent");
  // No instance is set up, so every controller probe fails. The unhealthy answer for the driver
  // itself adds no record either, which leaves this driver out of the list.
  Silent.SetDriverState(EfiDriverHealthStatusFailed);
  HealthDriverModel Broken(Core, "Broken");
  // A failed driver-level query ends the work on this driver, so the controller state set next is
  // never read.
  Broken.FailDriverState(EFI_DEVICE_ERROR);
  Broken.Instance(Ctrl1).status = EfiDriverHealthStatusFailed;
  HealthDriverModel Sick(Core, "Sick");
  Sick.SetDriverState(EfiDriverHealthStatusRepairRequired);
  EFI_HII_HANDLE Messages = Sick.RegisterPackageList(
      quna::HiiPackageList(DriverListGuid, {quna::HiiStringsPackage("en-US", {u"Spun down"})}));
  ASSERT_NE(nullptr, Messages);
  Sick.Instance(Ctrl1).status = EfiDriverHealthStatusReconnectRequired;
  // A child is asked about only after its controller has answered without a child, which is why
  // Ctrl1 needs a state of its own above.
  auto &Child = Sick.Instance(Ctrl1, Child1);
  Child.status = EfiDriverHealthStatusRepairRequired;
  Child.messages = {{Messages, 1}};
  Sick.Instance(Ctrl2).status = EfiDriverHealthStatusConfigurationRequired;
  // Any valid HII handle will do as the form handle, as the test only compares it with what the
  // record holds.
  Sick.Instance(Ctrl2).form_list = Messages;

  Core.ClearCalls();
  RebuildInstanceList();

  struct Expected {
    HealthDriverModel *Driver;
    EFI_HANDLE Controller, Child;
    EFI_DRIVER_HEALTH_STATUS Status;
    bool HasMessages;
    EFI_HII_HANDLE Form;
  };
  // Silent and Broken have no row. For Sick the child follows directly after its controller,
  // before the next controller starts.
  const Expected Records[] = {
      {&Healthy, nullptr, nullptr, EfiDriverHealthStatusHealthy, false, nullptr},
      {&Sick, Ctrl1, nullptr, EfiDriverHealthStatusReconnectRequired, false, nullptr},
      {&Sick, Ctrl1, Child1, EfiDriverHealthStatusRepairRequired, true, nullptr},
      {&Sick, Ctrl2, nullptr, EfiDriverHealthStatusConfigurationRequired, false, Messages},
  };
  ASSERT_EQ(std::size(Records), InstanceCount);
  for (size_t i = 0; i < std::size(Records); ++i) {
    SCOPED_TRACE(i);
    const HealthInstance &R = InstanceList[i];
    EXPECT_EQ(Records[i].Driver->Protocol(), R.DriverHealth);
    EXPECT_EQ(Records[i].Driver->Handle(), R.DriverHandle);
    EXPECT_EQ(Records[i].Controller, R.ControllerHandle);
    EXPECT_EQ(Records[i].Child, R.ChildHandle);
    EXPECT_EQ(Records[i].Status, R.HealthStatus);
    EXPECT_EQ(Records[i].HasMessages, R.MessageList != nullptr);
    EXPECT_EQ(Records[i].Form, R.FormHiiHandle);
  }
  // Record 2 is the child, the only one that was given a message.
  EXPECT_EQ(Messages, InstanceList[2].MessageList[0].HiiHandle);
  EXPECT_EQ(1, InstanceList[2].MessageList[0].StringId);

  // The driver-level query asks for no messages and no form.
  ASSERT_FALSE(Healthy.queries.empty());
  EXPECT_FALSE(Healthy.queries[0].wanted_messages);
  EXPECT_FALSE(Healthy.queries[0].wanted_form);
  // One query in total shows that the healthy driver was not asked about any controller.
  EXPECT_EQ(1u, Healthy.queries.size());
  // The handle list is fetched once for both unhealthy drivers; each costs a
  // probe per handle, plus a probe per handle for each controller it answers for.
  EXPECT_EQ(2u, Core.CallCount("LocateHandleBuffer"));
  // Silent gets one driver-level query and one for each handle, and none of those leads on to
  // children, so its query count less one is the number of handles.
  size_t Handles = Silent.queries.size() - 1;
  // Besides the two controllers and the child there are at least the drivers' own handles, so the
  // count must exceed three.
  EXPECT_GT(Handles, 3u);
  // One driver-level query, one for each handle, and a second pass over all handles for each of
  // Ctrl1 and Ctrl2. With 10 handles that would be 1 + 10 + 20 = 31.
  EXPECT_EQ(1 + Handles + 2 * Handles, Sick.queries.size());
}

TEST_F(CollectionTest, RebuildFreesThePreviousListAndItsMessages) {
  EFI_HANDLE Ctrl = Core.CreateHandle("Ctrl");
  HealthDriverModel Sick(Core, "Sick");
  Sick.SetDriverState(EfiDriverHealthStatusFailed);
  EFI_HII_HANDLE Messages = Sick.RegisterPackageList(
      quna::HiiPackageList(DriverListGuid, {quna::HiiStringsPackage("en-US", {u"One", u"Two"})}));
  Sick.Instance(Ctrl).status = EfiDriverHealthStatusFailed;
  Sick.Instance(Ctrl).messages = {{Messages, 1}, {Messages, 2}};

  // Taken after the model and its strings are set up, so that the difference is the list's own
  // memory. The handle buffers do not count, as RebuildInstanceList frees them.
  size_t Before = Core.OutstandingPoolBlocks();
  RebuildInstanceList();
  ASSERT_EQ(1u, InstanceCount);
  EXPECT_EQ(Before + 2, Core.OutstandingPoolBlocks());  // the array and one message list
  RebuildInstanceList();
  ASSERT_EQ(1u, InstanceCount);
  // The same number as after the first run. A list left behind would make it Before + 4.
  EXPECT_EQ(Before + 2, Core.OutstandingPoolBlocks());
  FreeInstanceList();
  EXPECT_EQ(Before, Core.OutstandingPoolBlocks());
}

// When the array cannot grow, the old array stays and the record is dropped
// with its message list.
TEST_F(CollectionTest, FailedGrowthKeepsTheOldArrayAndDropsTheRecordWithItsMessages) {
  EFI_HANDLE Ctrl[3] = {Core.CreateHandle("Ctrl0"), Core.CreateHandle("Ctrl1"), Core.CreateHandle("Ctrl2")};
  HealthDriverModel Sick(Core, "Sick");
  Sick.SetDriverState(EfiDriverHealthStatusFailed);
  EFI_HII_HANDLE Messages = Sick.RegisterPackageList(
      quna::HiiPackageList(DriverListGuid, {quna::HiiStringsPackage("en-US", {u"Zero", u"One", u"Two"})}));
  for (UINT16 i = 0; i < 3; ++i) {
    Sick.Instance(Ctrl[i]).status = EfiDriverHealthStatusFailed;
    // Each controller gets a different string id (1, 2, 3), so the surviving records show whose
    // message list they kept.
    Sick.Instance(Ctrl[i]).messages = {{Messages, (EFI_STRING_ID)(i + 1)}};
  }

  size_t Before = Core.OutstandingPoolBlocks();
  // The growth for the second controller is the second pool request.
  Core.FailCall("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
  // The first record is stored, the growth for Ctrl[1] fails and frees that record's messages, and
  // the third request succeeds, copies the one old record and adds Ctrl[2].
  RebuildInstanceList();
  ASSERT_EQ(2u, InstanceCount);
  EXPECT_EQ(Ctrl[0], InstanceList[0].ControllerHandle);
  EXPECT_EQ(1, InstanceList[0].MessageList[0].StringId);
  // The failed growth left the count at 1, so Ctrl[2] takes index 1 and there is no gap.
  EXPECT_EQ(Ctrl[2], InstanceList[1].ControllerHandle);
  EXPECT_EQ(3, InstanceList[1].MessageList[0].StringId);
  EXPECT_EQ(Before + 3, Core.OutstandingPoolBlocks());  // the array and two message lists
  FreeInstanceList();
  EXPECT_EQ(Before, Core.OutstandingPoolBlocks());
}

// The name of a driver: the newer name protocol, then the older one, then the
// device path text; the language from "PlatformLang" or "Lang", else English.
TEST_F(CollectionTest, DriverNamesFallBackThroughBothProtocolsToTheDevicePath) {
  // A null Lang or PlatformLang stands for a variable that is not set.
  struct Case {
    const char *What;
    const char *Lang, *PlatformLang;
    std::function<void(HealthDriverModel &)> Offer;
    std::u16string Expected;  // empty: the device path text of the driver
  };
  const Case Cases[] = {
      {"newer protocol in the platform language", nullptr, "fr-FR",
       [](HealthDriverModel &D) {
         // English comes first in the language list, so the French name can only come from the
         // platform language and not from the list's order.
         auto &N = D.OfferComponentName2("en-US;fr-FR");
         N.driver_names["en-US"] = u"Disk";
         N.driver_names["fr-FR"] = u"Disque";
       },
       u"Disque"},
      {"newer protocol in English without a platform language", nullptr, nullptr,
       [](HealthDriverModel &D) {
         // Here French comes first, so the English name shows that the default is English and not
         // the first language offered.
         auto &N = D.OfferComponentName2("fr-FR;en-US");
         N.driver_names["en-US"] = u"Disk";
         N.driver_names["fr-FR"] = u"Disque";
       },
       u"Disk"},
      {"older protocol asked in eng when Lang is unset", nullptr, nullptr,
       [](HealthDriverModel &D) { D.OfferComponentName("fraeng").driver_names["eng"] = u"Disk (eng)"; }, u"Disk (eng)"},
      {"older protocol in Lang", "fra", nullptr,
       [](HealthDriverModel &D) {
         // The older protocol's list is a run of three-letter codes without separators, so
         // "engfra" offers eng and fra.
         auto &N = D.OfferComponentName("engfra");
         N.driver_names["eng"] = u"Disk";
         N.driver_names["fra"] = u"Disque";
       },
       u"Disque"},
      {"older protocol without eng falls back to the device path", nullptr, nullptr,
       [](HealthDriverModel &D) { D.OfferComponentName("fra").driver_names["fra"] = u"Disque"; }, u""},
      {"newer protocol that refuses, then the older", nullptr, nullptr,
       [](HealthDriverModel &D) {
         // A language is offered but no name is set for it, so the choice of language succeeds and
         // the request for the name is what fails.
         D.OfferComponentName2("en-US");
         D.OfferComponentName("eng").driver_names["eng"] = u"Old";
       },
       u"Old"},
      {"newer protocol without a language list, then the older", nullptr, nullptr,
       [](HealthDriverModel &D) {
         // The name is there but must not be reached: without a language list ChooseLanguage
         // chooses nothing, and the protocol is given up before it is asked.
         D.OfferComponentName2(nullptr).driver_names["en-US"] = u"New";
         D.OfferComponentName("eng").driver_names["eng"] = u"Old";
       },
       u"Old"},
      {"newer protocol answering a null name, then the older", nullptr, nullptr,
       [](HealthDriverModel &D) {
         // The call succeeds but hands back a null pointer, so NameThrough has to check the name
         // as well as the status.
         D.OfferComponentName2("en-US").null_names = true;
         D.OfferComponentName("eng").driver_names["eng"] = u"Old";
       },
       u"Old"},
      {"both answering null names: the device path", nullptr, nullptr,
       [](HealthDriverModel &D) {
         D.OfferComponentName2("en-US").null_names = true;
         D.OfferComponentName(nullptr);
       },
       u""},
      {"no name protocol: the device path", nullptr, nullptr, [](HealthDriverModel &) {}, u""},
  };
  // Each case gets its own PCI device number, so the path text of one driver cannot pass for
  // another's.
  UINT8 Device = 0x10;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Set anew for every case, because a language left over from the case before would change the
    // choice. The case that offers only fra depends on Lang being unset again.
    quna::SetLanguageVariables(Core, C.Lang, C.PlatformLang);
    // Declared before the model, so the bytes outlive the driver that was given a pointer to them.
    std::vector<UINT8> Path = PciPath(Device++);
    HealthDriverModel Driver(Core, C.What, AsPath(Path));
    C.Offer(Driver);
    // The members left out are zero. A driver's name needs only the driver handle.
    HealthInstance Record = {Driver.Protocol(), Driver.Handle()};
    std::u16string Expected = C.Expected.empty() ? PathText(Driver.Handle()) : C.Expected;
    ASSERT_FALSE(Expected.empty());
    EXPECT_EQ(Expected, Take(DriverDisplayName(&Record)));
  }
}

TEST_F(CollectionTest, DriverWithNoNameAndNoDevicePathHasNoName) {
  HealthDriverModel Driver(Core, "Nameless");
  // The model was given no device path and offers no name protocol, so the last fall-back comes
  // out null too.
  HealthInstance Record = {Driver.Protocol(), Driver.Handle()};
  EXPECT_EQ(u"(null)", Take(DriverDisplayName(&Record)));
}

// A controller's name comes through its driver's name protocols; the
// fall-back is the child's device path for a child, else the controller's.
TEST_F(CollectionTest, ControllerNamesFallBackToTheChildsOrControllersDevicePath) {
  // The device numbers differ, so a fall-back text tells which handle it was taken from.
  std::vector<UINT8> CtrlPath = PciPath(2), ChildPath = PciPath(3);
  EFI_HANDLE Ctrl = Core.CreateDeviceHandle(AsPath(CtrlPath), "Ctrl");
  EFI_HANDLE Child = Core.CreateDeviceHandle(AsPath(ChildPath), "Child");
  EFI_HANDLE Unnamed = Core.CreateDeviceHandle(AsPath(PciPath(5)), "Unnamed");
  HealthDriverModel Driver(Core, "Driver");
  auto &Names = Driver.OfferComponentName2("en-US");
  // Names are looked up by controller, child and language together, so the child's entry is
  // separate from its controller's.
  Names.controller_names[{Ctrl, nullptr, "en-US"}] = u"Port";
  Names.controller_names[{Ctrl, Child, "en-US"}] = u"Port, disk";

  struct Case {
    // The pairs with Unnamed have no name entry. With Child the text must be the path of Child,
    // although Unnamed has a path as well.
    EFI_HANDLE Controller, Child;
    std::u16string Expected;
  } Cases[] = {
      {Ctrl, nullptr, u"Port"},
      {Ctrl, Child, u"Port, disk"},
      {Unnamed, Child, PathText(Child)},
      {Unnamed, nullptr, PathText(Unnamed)},
  };
  for (const Case &C : Cases) {
    HealthInstance Record = {Driver.Protocol(), Driver.Handle(), C.Controller, C.Child};
    EXPECT_EQ(C.Expected, Take(ControllerDisplayName(&Record)));
  }
  // The newer protocol was asked once for each record, also for the two that ended at a device
  // path, and in English since no platform language is set.
  EXPECT_EQ((std::vector<std::string>(4, "en-US")), Names.languages_asked);
}

// Adds one named driver with one named controller and a package of three messages: string 1 is
// "First", 2 is "Second", and 3 is 600 characters long, more than the 512 the text buffer holds.
class EntryTextTest : public CollectionTest {
 protected:
  EFI_HANDLE Ctrl = nullptr;
  // Held by pointer because it can be made only in SetUp, after the base fixture's, and has to go
  // before the base is torn down.
  std::unique_ptr<HealthDriverModel> Driver;
  EFI_HII_HANDLE Messages = nullptr;

  void SetUp() override {
    CollectionTest::SetUp();
    Ctrl = Core.CreateHandle("Ctrl");
    Driver = std::make_unique<HealthDriverModel>(Core, "Driver");
    auto &Names = Driver->OfferComponentName2("en-US");
    Names.driver_names["en-US"] = u"Disk Driver";
    Names.controller_names[{Ctrl, nullptr, "en-US"}] = u"Disk 0";
    Messages = Driver->RegisterPackageList(quna::HiiPackageList(
        DriverListGuid, {quna::HiiStringsPackage("en-US", {u"First", u"Second", std::u16string(600, u'x')})}));
    ASSERT_NE(nullptr, Messages);
  }
  // The lists and the model both depend on Core, so they go first and the base fixture last.
  void TearDown() override {
    for (EFI_DRIVER_HEALTH_HII_MESSAGE *List : Lists) Core.HostFreePool(List);
    Driver.reset();
    CollectionTest::TearDown();
  }

  // A message list as a driver hands it out.
  EFI_DRIVER_HEALTH_HII_MESSAGE *List(std::vector<EFI_STRING_ID> Ids) {
    // One entry more than there are ids, for the end of the list.
    auto *L = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(
        Core.HostAllocatePool((Ids.size() + 1) * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE)));
    for (size_t i = 0; i < Ids.size(); ++i) L[i] = {Messages, Ids[i], 0};
    // ComposeEntryTexts stops at the first entry whose HII handle is null, which this zeroed entry
    // provides.
    L[Ids.size()] = {};
    // Composing the texts only reads the list, so the fixture keeps each one and frees it in
    // TearDown.
    Lists.push_back(L);
    return L;
  }
  // Composes both texts and reads them back from the health manager's package list. The ids start
  // at 0, so a value other than 0 shows that a string was stored.
  std::pair<std::u16string, std::u16string> Texts(const HealthInstance &Record) {
    EFI_STRING_ID NameLine = 0, StateText = 0;
    ComposeEntryTexts(&Record, &NameLine, &StateText);
    EXPECT_NE(0, NameLine);
    EXPECT_NE(0, StateText);
    return {String(NameLine), String(StateText)};
  }
  std::vector<EFI_DRIVER_HEALTH_HII_MESSAGE *> Lists;
};

TEST_F(EntryTextTest, StateTextHasTheStateLineThenAnEmptyLineAndOneLinePerMessage) {
  HealthInstance Record = {
      Driver->Protocol(), Driver->Handle(), Ctrl, nullptr, List({1, 2}), nullptr, EfiDriverHealthStatusRepairRequired};
  auto [Name, State] = Texts(Record);
  EXPECT_EQ(u"Disk Driver    Disk 0", Name);
  // The state line ends in a newline and each message starts with one, which gives the empty line
  // before "First" and none after "Second". WideFormat writes each newline as a carriage return
  // and a line feed.
  EXPECT_EQ(u"Repair Required.\r\n\r\nFirst\r\nSecond", State);
}

TEST_F(EntryTextTest, EachStateHasItsText) {
  // The status is kept as a plain number so that 77, which is no known state, can be in the table.
  // StateString answers it with the healthy text.
  const std::pair<UINT32, std::u16string> States[] = {
      {EfiDriverHealthStatusHealthy, u"Healthy.\r\n"},
      {EfiDriverHealthStatusRepairRequired, u"Repair Required.\r\n"},
      {EfiDriverHealthStatusConfigurationRequired, u"Configuration Required.\r\n"},
      {EfiDriverHealthStatusFailed, u"Failed.\r\n"},
      {EfiDriverHealthStatusReconnectRequired, u"Reconnect Required.\r\n"},
      {EfiDriverHealthStatusRebootRequired, u"Reboot Required.\r\n"},
      {77, u"Healthy.\r\n"},
  };
  for (const auto &[Status, Expected] : States) {
    HealthInstance Record = {Driver->Protocol(), Driver->Handle()};
    Record.HealthStatus = (EFI_DRIVER_HEALTH_STATUS)Status;
    auto [Name, State] = Texts(Record);
    EXPECT_EQ(u"Disk Driver", Name);  // no controller: the driver alone
    EXPECT_EQ(Expected, State);
  }
}

TEST_F(EntryTextTest, ListWhoseFirstEntryIsTheEndAddsNoLines) {
  // The list is not null here, but its first entry already has a null HII handle, so the loop ends
  // before it adds anything.
  HealthInstance Record = {Driver->Protocol(),         Driver->Handle(), Ctrl, nullptr, List({}), nullptr,
                           EfiDriverHealthStatusFailed};
  EXPECT_EQ(u"Failed.\r\n", Texts(Record).second);
}

// 511 characters and the terminator fill the buffer; a message after the cut
// adds nothing.
TEST_F(EntryTextTest, LongTextIsCutAtTheBuffersEnd) {
  HealthInstance Record = {Driver->Protocol(),
                           Driver->Handle(),
                           Ctrl,
                           nullptr,
                           List({1, 3, 2}),
                           nullptr,
                           EfiDriverHealthStatusRepairRequired};
  // Head has 27 characters, so 511 - 27 = 484 of the 600 fit. After that only the terminator's
  // place is left, and message 2 finds no room.
  std::u16string Head = u"Repair Required.\r\n\r\nFirst\r\n";
  EXPECT_EQ(Head + std::u16string(511 - Head.size(), u'x'), Texts(Record).second);
}

TEST_F(EntryTextTest, MissingNamesPrintAsNullText) {
  // "Disk 0" is known only to the other driver's name protocol. This driver offers none, and
  // neither it nor Ctrl has a device path, so both names are null and WideFormat prints its text
  // for a null string.
  HealthDriverModel Nameless(Core, "Nameless");
  HealthInstance Record = {Nameless.Protocol(),         Nameless.Handle(), Ctrl, nullptr, nullptr, nullptr,
                           EfiDriverHealthStatusHealthy};
  EXPECT_EQ(u"<null string>    <null string>", Texts(Record).first);
}

}  // namespace
