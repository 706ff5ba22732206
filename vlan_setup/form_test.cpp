// The VLAN form on the simulated DXE core, driven as a form browser drives
// it, with the simulated form browser holding the varstore: extract and
// route, every callback action on the controller's VLAN service, the list
// between the labels, the MAC text and the title, and the stored packages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "host/browser/browser.h"
#include "host/devices/network_controller.h"
#include "host/dxe/dxe_core.h"
#include "support/uefi/ifr.h"
#include "vlan_setup/path_bytes_test.h"
#include "vlan_setup/vlan_setup.h"

using quna::DxeCore;
using quna::FormBrowser;
using quna::NetworkCall;
using quna::NetworkController;
using quna::NetworkControllerOptions;
using quna::SimpleNetworkPlace;

namespace {

// Start of a configuration string for the form's varstore, with the GUID and the name as
// lower-case hexadecimal text. It stops right after PATH=, so each test appends the path digits it
// needs, from a mere "00" to the form's real device path.
const std::u16string VlanHeader =
    u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=";

// Two lower-case digits per byte, high half first: 0x0A gives "0a". Device paths in configuration
// strings are written this way, while the MAC text uses capitals.
std::u16string Hex(const std::vector<uint8_t> &Bytes) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Text;
  for (uint8_t b : Bytes) {
    Text += Digits[b >> 4];
    Text += Digits[b & 15];
  }
  return Text;
}

using vlan_setup_test::PathBytesOf;

// One checkbox row of the list section.
struct Row {
  EFI_QUESTION_ID Question;
  // The varstore byte that holds the tick, 3 for the first row.
  UINT16 Offset;
  std::u16string Prompt;
  // Compares all three fields, so one expected row checks the question, the storage and the text
  // together.
  bool operator==(const Row &) const = default;
};
// GoogleTest finds this function by argument-dependent lookup and prints rows of a failed
// comparison with it. Each UTF-16 unit is cut to a char, which keeps the ASCII row texts readable.
void PrintTo(const Row &r, std::ostream *os) {
  *os << "{question " << r.Question << ", offset " << r.Offset << ", \""
      << std::string(r.Prompt.begin(), r.Prompt.end()) << "\"}";
}

// Plays the platform and the form browser around the driver. SetUp runs the entry point and
// StartNic connects a controller; a test then puts values into the browser's varstore and calls
// the callback through Act. Results are read from several sides: Rows and StringOf look at the
// registered packages, Listed at the driver's context, VlanCalls and Connected at the recorded
// calls. StartNic has to come before the helpers that use Nic, Context or Access.
class VlanForm : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, since the browser and the controller are built on it.
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("VlanSetup");
  EFI_BOOT_SERVICES *Bs = Core.BootServices();
  // The simulated form browser, holding the VLAN varstore as while the form
  // is shown: the callback reads and writes its bytes.
  FormBrowser Browser{Core};
  std::unique_ptr<NetworkController> Nic;
  VlanControllerContext *Context = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;

  void SetUp() override { ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, VlanSetupEntry)); }
  // Runs the Stop path after a test whose controller is still managed, so a form that cannot be
  // taken down fails here. The image handle names the driver because the entry point made it the
  // binding handle.
  void TearDown() override {
    if (Nic != nullptr && Core.FindProtocol(Nic->Controller(), VlanContextGuid) != nullptr) {
      EXPECT_EQ(EFI_SUCCESS, Bs->DisconnectController(Nic->Controller(), Image, nullptr));
    }
  }

  // A controller, managed with its form, as a browser finds it.
  void StartNic(NetworkControllerOptions Options = {}) {
    Nic = std::make_unique<NetworkController>(Core, Options);
    // Connecting runs Supported and Start through the core. A failed ASSERT leaves only this
    // helper, not the test that called it, and Context then stays null.
    ASSERT_EQ(EFI_SUCCESS, Bs->ConnectController(Nic->Controller(), nullptr, nullptr, TRUE));
    Context = static_cast<VlanControllerContext *>(Core.FindProtocol(Nic->Controller(), VlanContextGuid));
    ASSERT_NE(nullptr, Context);
    Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(
        Core.FindProtocol(Context->FormHandle, EfiHiiConfigAccessProtocolGuid));
    ASSERT_NE(nullptr, Access);
    // Values and the callback both work on these bytes, so they must be there before a test fills
    // in a field or acts.
    Browser.HoldVarStore(VlanFormSetGuid, "VlanNvData", sizeof(VlanNvData));
  }

  // The browser's uncommitted values of the varstore.
  VlanNvData &Values() {
    // Returned when the bytes are missing, so that the test fails with a message instead of
    // following a null pointer.
    static VlanNvData None;
    std::vector<uint8_t> *Bytes = Browser.VarStoreBytes(VlanFormSetGuid, "VlanNvData");
    if (Bytes == nullptr || Bytes->size() != sizeof(VlanNvData)) {
      ADD_FAILURE() << "the browser holds no VLAN varstore";
      return None;
    }
    // The reference leads straight into the browser's bytes: writing a field stands for a user's
    // input, and reading it after Act shows what the callback stored back.
    return *reinterpret_cast<VlanNvData *>(Bytes->data());
  }
  // The browser's answers to the callback: retrievals and stores that it
  // carried out.
  size_t Exchanges(bool Retrieve) {
    size_t n = 0;
    // Each comparison adds 0 or 1. An exchange that the browser refused has another status and is
    // not counted.
    for (const quna::BrowserCallbackCall &c : Browser.CallbackCalls())
      n += c.retrieve == Retrieve && c.status == EFI_SUCCESS;
    return n;
  }
  size_t Retrieves() { return Exchanges(true); }
  size_t Stores() { return Exchanges(false); }

  // Sends one browser action to the driver. The type is undefined and the value zero, so the
  // callback has only the question ID and the varstore to go by. Tests that do not care about the
  // action request leave it out, and Ignored takes it.
  EFI_STATUS Act(EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question, EFI_BROWSER_ACTION_REQUEST *Request = nullptr) {
    EFI_IFR_TYPE_VALUE Value = {};
    EFI_BROWSER_ACTION_REQUEST Ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
    return Access->Callback(Access, Action, Question, EFI_IFR_TYPE_UNDEFINED, &Value, Request ? Request : &Ignored);
  }
  // CHANGING on this question makes the driver search the service for VLANs and rebuild the rows.
  // Tests that add VLANs directly to Nic need it, as the context does not know them before.
  void OpenMainForm() { ASSERT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGING, VLAN_QID_OPEN_MAIN)); }

  std::u16string StringOf(EFI_STRING_ID Id) {
    EFI_HII_STRING_PROTOCOL *Hs = Core.HiiString();
    UINTN Size = 0;
    CHAR16 Probe = 0;
    // The first call offers no room and is expected to fail with the size needed; another status
    // is taken to mean that there is no such string.
    if (Hs->GetString(Hs, "en-US", Context->FormPackageHandle, Id, &Probe, &Size, nullptr) != EFI_BUFFER_TOO_SMALL)
      return u"<none>";
    // Size counts bytes, so half of it is the number of characters. The extra element keeps the
    // text terminated.
    std::vector<CHAR16> Text(Size / 2 + 1, 0);
    if (Hs->GetString(Hs, "en-US", Context->FormPackageHandle, Id, Text.data(), &Size, nullptr) != EFI_SUCCESS)
      return u"<none>";
    return Text.data();
  }

  // The opcodes of the registered form package, in order.
  std::vector<std::vector<uint8_t>> FormOpcodes() {
    std::vector<uint8_t> List = Core.ExportPackageList(Context->FormPackageHandle);
    std::vector<std::vector<uint8_t>> Opcodes;
    // The list is walked by its own lengths: past the list header, then from package to package
    // until the end package.
    size_t Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    while (Offset + 4 <= List.size()) {
      // A package header is a 24-bit length, low byte first and including the header itself,
      // followed by the type in the fourth byte.
      size_t Length = List[Offset] | List[Offset + 1] << 8 | List[Offset + 2] << 16;
      uint8_t Type = List[Offset + 3];
      if (Length < 4 || Type == EFI_HII_PACKAGE_END) break;
      if (Type == EFI_HII_PACKAGE_FORMS)
        for (size_t At = Offset + 4; At + 2 <= Offset + Length;) {
          // The top bit of the second byte marks an opcode that opens a scope and is masked off
          // here: 0x8F is an opcode of 15 bytes with a scope.
          size_t OpLength = List[At + 1] & EFI_IFR_LENGTH_MASK;
          // A length of 0 or 1 cannot hold the opcode header, and with 0 the loop would never
          // advance.
          if (OpLength < 2) break;
          Opcodes.emplace_back(List.begin() + At, List.begin() + At + OpLength);
          At += OpLength;
        }
      Offset += Length;
    }
    return Opcodes;
  }

  // A label has 21 bytes: 2 of header, 16 of GUID, 1 for the extended opcode and 2 for the number,
  // low byte first.
  static bool IsLabel(const std::vector<uint8_t> &Op, UINT16 Number) {
    return Op.size() == 21 && Op[0] == EFI_IFR_GUID_OP && std::memcmp(&Op[2], &LabelGuid, 16) == 0 &&
           Op[18] == EFI_IFR_EXTEND_OP_LABEL && (Op[19] | Op[20] << 8) == Number;
  }

  // The rows between the main form's labels; every opcode there must be a
  // plain checkbox of the varstore with the common help text.
  std::vector<Row> Rows() {
    // Read from the exported package, so this is what a browser would be given and not what the
    // driver remembers.
    std::vector<std::vector<uint8_t>> Ops = FormOpcodes();
    size_t Start = 0;
    while (Start < Ops.size() && !IsLabel(Ops[Start], VLAN_LABEL_LIST_START)) ++Start;
    EXPECT_LT(Start, Ops.size()) << "no start label";
    std::vector<Row> Found;
    // Without a start label Start equals the number of opcodes, so the loop does not run and the
    // result is empty, next to the failure reported above.
    for (size_t i = Start + 1; i < Ops.size() && !IsLabel(Ops[i], VLAN_LABEL_LIST_END); ++i) {
      const std::vector<uint8_t> &Op = Ops[i];
      EXPECT_EQ(EFI_IFR_CHECKBOX_OP, Op[0]);
      EXPECT_EQ(14u, Op.size());
      // The checks below read up to byte 13, so an opcode of another size ends the walk.
      if (Op.size() != 14) break;
      EXPECT_EQ(0, Op[1] & EFI_IFR_SCOPE_BIT);
      EXPECT_EQ(14, Op[4] | Op[5] << 8);  // "Select for remove"
      EXPECT_EQ(1, Op[8] | Op[9] << 8);   // VlanNvData
      EXPECT_EQ(0, Op[12]);
      EXPECT_EQ(0, Op[13]);
      // The question is in bytes 6 and 7, the varstore offset in 10 and 11 and the prompt's string
      // ID in 2 and 3, low byte first.
      Found.push_back({(EFI_QUESTION_ID)(Op[6] | Op[7] << 8), (UINT16)(Op[10] | Op[11] << 8),
                       StringOf((EFI_STRING_ID)(Op[2] | Op[3] << 8))});
    }
    return Found;
  }
  // The rows that the configured VLANs should give, in the service's order:
  // question 3 + i on byte 3 + i of the varstore, and the row text as the C
  // library formats it.
  std::vector<Row> RowsFor(const std::vector<std::pair<uint16_t, uint8_t>> &Vlans) {
    std::vector<Row> Expected;
    for (size_t i = 0; i < Vlans.size(); ++i) {
      char Text[40];
      // The width of 4 pads on the left and never cuts: 5 becomes three spaces and a digit, while
      // 10000 keeps its five digits.
      snprintf(Text, sizeof(Text), "  VLAN ID:%4u, Priority:%u", Vlans[i].first, Vlans[i].second);
      Expected.push_back({(EFI_QUESTION_ID)(3 + i), (UINT16)(3 + i), std::u16string(Text, Text + strlen(Text))});
    }
    return Expected;
  }
  // The VLAN IDs in the driver's own list, one per row. A tick names only a position, and this
  // list turns it into a VLAN ID, so tests check it along with Rows.
  std::vector<uint16_t> Listed() {
    return std::vector<uint16_t>(Context->ListedVlanIds, Context->ListedVlanIds + Context->ListedCount);
  }
  std::vector<uint16_t> VlanCalls(const std::string &Operation) {
    std::vector<uint16_t> Ids;
    for (const NetworkCall &c : Nic->CallsTo(Operation)) Ids.push_back(c.vlan_id);
    return Ids;
  }
  // The controllers that ConnectController was asked to connect, with the
  // recursive flag checked.
  std::vector<EFI_HANDLE> Connected() {
    std::vector<EFI_HANDLE> Handles;
    for (const auto &c : Core.CallsTo("ConnectController")) {
      EXPECT_EQ(2u, c.args.size());
      if (c.args.size() == 2) {
        EXPECT_EQ(0u, c.args[0]);
        EXPECT_EQ(1u, c.args[1]);
      }
      Handles.push_back(c.handle);
    }
    return Handles;
  }
  // Forgets the recorded calls of the core, the controller and the browser but leaves the VLANs,
  // the rows and the varstore alone. Counts taken afterwards belong to the action under test.
  void ClearRecords() {
    Core.ClearCalls();
    Nic->ClearCalls();
    Browser.ClearCallbackCalls();
  }
};

// ---- Extract and route ----

TEST_F(VlanForm, ExtractAndRouteRefuseMissingArguments) {
  StartNic();
  // Drops the calls made while starting, so that the count at the end covers just the four refused
  // calls.
  Core.ClearCalls();
  EFI_STRING Progress = nullptr, Results = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Access->ExtractConfig(Access, VlanHeader.c_str(), nullptr, &Results));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Access->ExtractConfig(Access, VlanHeader.c_str(), &Progress, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Access->RouteConfig(Access, nullptr, &Progress));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Access->RouteConfig(Access, VlanHeader.c_str(), nullptr));
  // A refusal leaves the outputs untouched, and the last check shows that it comes before any
  // routing.
  EXPECT_EQ(nullptr, Progress);
  EXPECT_EQ(nullptr, Results);
  EXPECT_EQ(0u, Core.CallCount("ConfigRouting.BlockToConfig"));
}

// What the core's routing makes of a request over 104 zero bytes.
struct Oracle {
  std::u16string Results;
  size_t ProgressOffset;
};

// The driver answers from zeros and not from stored settings. The expected text is not written
// out: Route runs the core's own routing over the same number of zero bytes, and both answers have
// to agree.
TEST_F(VlanForm, ExtractAnswersZerosForTheWholeVarstore) {
  StartNic();
  const std::u16string FormHeader = VlanHeader + Hex(PathBytesOf(Context->FormDevicePath));
  // 0x68 is 104, the size of the varstore. A request that names no range has to be widened to this
  // one.
  const std::u16string WholeRequest = FormHeader + u"&OFFSET=0&WIDTH=0000000000000068";
  auto Route = [&](const std::u16string &Request) {
    EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Core.HiiConfigRouting();
    const UINT8 Zeros[VLAN_NV_DATA_SIZE] = {};
    EFI_STRING Results = nullptr, Progress = nullptr;
    EXPECT_EQ(EFI_SUCCESS, R->BlockToConfig(R, Request.c_str(), Zeros, sizeof(Zeros), &Results, &Progress));
    Oracle o = {Results ? Results : u"", (size_t)(Progress - Request.c_str())};
    // The routing hands its result over in pool memory, so it is freed once the string holds a
    // copy.
    if (Results) Bs->FreePool(Results);
    return o;
  };

  struct Case {
    const char *Name;
    bool NoRequest;
    std::u16string Request;
    std::u16string Routed;  // what the module must hand to BlockToConfig
  } Cases[] = {
      {"no request", true, u"", WholeRequest},
      {"header only, another path", false, VlanHeader + u"00", WholeRequest},
      {"a range", false, FormHeader + u"&OFFSET=3&WIDTH=2", FormHeader + u"&OFFSET=3&WIDTH=2"},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    Core.ClearCalls();
    EFI_STRING Progress = nullptr, Results = nullptr;
    const CHAR16 *Request = c.NoRequest ? nullptr : c.Request.c_str();
    ASSERT_EQ(EFI_SUCCESS, Access->ExtractConfig(Access, Request, &Progress, &Results));
    std::vector<quna::DxeServiceCall> Calls = Core.CallsTo("ConfigRouting.BlockToConfig");
    ASSERT_EQ(1u, Calls.size());
    // The call record holds the response, which starts with the request.
    EXPECT_EQ(0u, Calls[0].text.rfind(std::string(c.Routed.begin(), c.Routed.end()) + "&VALUE=", 0)) << Calls[0].text;
    // Calls is a copy, so the extra routing call made here does not disturb the record that was
    // just checked.
    Oracle Expected = Route(c.Routed);
    ASSERT_NE(nullptr, Results);
    EXPECT_EQ(Expected.Results, std::u16string(Results));
    if (c.NoRequest) {
      // There is no request to point into, so the progress is null.
      EXPECT_EQ(nullptr, Progress);
    } else if (c.Routed != c.Request) {
      // The widened request is not the caller's string, so a position inside it would mean nothing
      // to the caller.
      EXPECT_EQ(Request + c.Request.size(), Progress);  // the end of the caller's request
    } else {
      EXPECT_EQ(Request + Expected.ProgressOffset, Progress);  // where the routing left it
    }
    Bs->FreePool(Results);
  }
}

// The cases are a name without its last character, a GUID with another last digit and the right
// GUID in capitals. The match is therefore one of exact text, and a mismatch leaves the progress
// at the very start of the request.
TEST_F(VlanForm, ExtractAndRouteRefuseOtherVarstores) {
  StartNic();
  const std::u16string Cases[] = {
      // NAME "VlanNvDat": a proper prefix of the varstore's name.
      u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e007600440061007400&PATH=00",
      u"GUID=b0f69dd744efbd43979743e93bcf5fa9&NAME=0056006c0061006e004e00760044006100740061&PATH=00",
      // The right GUID in upper-case digits.
      u"GUID=B0F69DD744EFBD43979743E93BCF5FA8&NAME=0056006c0061006e004e00760044006100740061&PATH=00",
  };
  for (const std::u16string &Request : Cases) {
    SCOPED_TRACE(std::string(Request.begin(), Request.end()));
    EFI_STRING Progress = nullptr, Results = nullptr;
    EXPECT_EQ(EFI_NOT_FOUND, Access->ExtractConfig(Access, Request.c_str(), &Progress, &Results));
    EXPECT_EQ(Request.c_str(), Progress);
    EXPECT_EQ(nullptr, Results);
    // Reset, or the value left by the extract call would satisfy the check below.
    Progress = nullptr;
    EXPECT_EQ(EFI_NOT_FOUND, Access->RouteConfig(Access, Request.c_str(), &Progress));
    EXPECT_EQ(Request.c_str(), Progress);
  }
}

// VLANs change through the callback, so routing has nothing to save. It accepts the whole string,
// with the progress at its end, and the service sees no call although the string carries a VLAN ID
// and a tick.
TEST_F(VlanForm, RouteAcceptsAndDropsValues) {
  StartNic();
  ClearRecords();
  const std::u16string Config = VlanHeader + u"7fff0400&OFFSET=0&WIDTH=0002&VALUE=0064&OFFSET=3&WIDTH=1&VALUE=1";
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(EFI_SUCCESS, Access->RouteConfig(Access, Config.c_str(), &Progress));
  EXPECT_EQ(Config.c_str() + Config.size(), Progress);
  EXPECT_TRUE(Nic->Calls().empty());
  EXPECT_TRUE(Nic->Vlans().empty());
}

// Foreign places a different signature just ahead of a copy of the access functions, where
// VlanContextFromAccess looks for it. The functions are the driver's own, so it is the signature
// that makes them refuse.
TEST_F(VlanForm, ForeignInstanceIsRefused) {
  StartNic();
  struct {
    UINT64 Signature;
    EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
  } Foreign = {0x44504357, *Access};
  EFI_STRING Progress = nullptr, Results = nullptr;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Foreign.Access.ExtractConfig(&Foreign.Access, nullptr, &Progress, &Results));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Foreign.Access.RouteConfig(&Foreign.Access, VlanHeader.c_str(), &Progress));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Foreign.Access.Callback(&Foreign.Access, EFI_BROWSER_ACTION_CHANGED, VLAN_QID_ADD,
                                                           EFI_IFR_TYPE_UNDEFINED, nullptr, &Request));
  // No instance at all.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Access->ExtractConfig(nullptr, nullptr, &Progress, &Results));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Access->RouteConfig(nullptr, VlanHeader.c_str(), &Progress));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Access->Callback(nullptr, EFI_BROWSER_ACTION_CHANGED, VLAN_QID_ADD,
                                                    EFI_IFR_TYPE_UNDEFINED, nullptr, &Request));
}

// ---- Callback ----

TEST_F(VlanForm, OnlyChangingAndChangedAct) {
  StartNic();
  struct Case {
    EFI_BROWSER_ACTION Action;
    EFI_STATUS Expected;
  } Cases[] = {{EFI_BROWSER_ACTION_FORM_OPEN, EFI_SUCCESS},
               {EFI_BROWSER_ACTION_FORM_CLOSE, EFI_SUCCESS},
               {EFI_BROWSER_ACTION_RETRIEVE, EFI_UNSUPPORTED},
               {EFI_BROWSER_ACTION_SUBMITTED, EFI_UNSUPPORTED},
               {6, EFI_UNSUPPORTED}};
  // An ID that an add would act on, so that an action handled by mistake would show up as a
  // service call.
  Values().NewVlanId = 7;
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Action);
    ClearRecords();
    EXPECT_EQ(c.Expected, Act(c.Action, VLAN_QID_ADD));
    EXPECT_EQ(0u, Retrieves() + Stores());
    EXPECT_TRUE(Nic->Calls().empty());
  }
}

// Follows one add to the places where it shows: the service call, the connected handle, the action
// request, the cleared inputs, the row and the driver's list. The same ID is then added again,
// which must change the priority and still leave one VLAN.
TEST_F(VlanForm, AddCreatesTheVlanConnectsItAndClearsTheInputs) {
  StartNic();
  ClearRecords();
  Values().NewVlanId = 100;
  Values().NewPriority = 3;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGED, VLAN_QID_ADD, &Request));

  std::vector<NetworkCall> Sets = Nic->CallsTo("Set");
  ASSERT_EQ(1u, Sets.size());
  EXPECT_EQ(100, Sets[0].vlan_id);
  EXPECT_EQ(3, Sets[0].priority);
  ASSERT_NE(nullptr, Nic->VlanChild(100));
  // The handle connected is that of the new VLAN, not the controller's.
  EXPECT_EQ(std::vector<EFI_HANDLE>{Nic->VlanChild(100)}, Connected());
  EXPECT_EQ((UINTN)EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, Request);
  EXPECT_EQ(0, Values().NewVlanId);
  EXPECT_EQ(0, Values().NewPriority);
  // One read and one write: the callback fetches the values and hands them back once, with the
  // inputs cleared.
  EXPECT_EQ(1u, Retrieves());
  EXPECT_EQ(1u, Stores());
  EXPECT_EQ((std::vector<Row>{{VLAN_QID_FIRST_MARK, 3, u"  VLAN ID: 100, Priority:3"}}), Rows());
  EXPECT_EQ(std::vector<uint16_t>{100}, Listed());

  // The same ID again updates its priority.
  ClearRecords();
  Values().NewVlanId = 100;
  Values().NewPriority = 6;
  ASSERT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGED, VLAN_QID_ADD, &Request));
  EXPECT_EQ(1u, Nic->CallCount("Set"));
  ASSERT_EQ(1u, Nic->Vlans().size());
  EXPECT_EQ(6, Nic->Vlans()[0].priority);
  EXPECT_EQ((std::vector<Row>{{VLAN_QID_FIRST_MARK, 3, u"  VLAN ID: 100, Priority:6"}}), Rows());
}

// A browser that takes no action request still gets the action done.
TEST_F(VlanForm, ActionsWithoutAnActionRequestStillAct) {
  StartNic();
  EFI_IFR_TYPE_VALUE Value = {};
  Values().NewVlanId = 12;
  ASSERT_EQ(EFI_SUCCESS, Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, VLAN_QID_ADD, EFI_IFR_TYPE_UNDEFINED,
                                          &Value, nullptr));
  ASSERT_EQ(1u, Nic->Vlans().size());
  // The add has already rebuilt the list, so row 0 names VLAN 12 without the form being opened.
  Values().RemoveMarks[0] = 1;
  ASSERT_EQ(EFI_SUCCESS, Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, VLAN_QID_REMOVE, EFI_IFR_TYPE_UNDEFINED,
                                          &Value, nullptr));
  EXPECT_TRUE(Nic->Vlans().empty());
}

// A failing Set leaves no VLAN handle to connect. The callback still reports success: it connects
// the controller instead, asks for the form to be applied and clears the input.
TEST_F(VlanForm, AddWithoutAVlanHandleReconnectsTheController) {
  StartNic();
  Nic->FailCall("Set", EFI_DEVICE_ERROR);
  ClearRecords();
  Values().NewVlanId = 42;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGED, VLAN_QID_ADD, &Request));
  EXPECT_EQ(std::vector<EFI_HANDLE>{Nic->Controller()}, Connected());
  EXPECT_EQ((UINTN)EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, Request);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(0, Values().NewVlanId);
}

// Rows 0 and 2 stand for VLANs 10 and 30, and the value 0xFF counts as a tick just as 1 does.
// Ticks beyond the three rows must remove nothing, though they are cleared like the others.
TEST_F(VlanForm, RemoveTakesTheTickedRowsInOrder) {
  StartNic();
  for (uint16_t Id : {10, 20, 30}) Nic->AddVlan(Id, 1);
  OpenMainForm();
  ClearRecords();
  Values().RemoveMarks[0] = 1;
  Values().RemoveMarks[2] = 0xFF;
  Values().RemoveMarks[3] = 1;   // just past the last row
  Values().RemoveMarks[50] = 1;  // no row there
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGED, VLAN_QID_REMOVE, &Request));
  EXPECT_EQ((std::vector<uint16_t>{10, 30}), VlanCalls("Remove"));
  EXPECT_EQ((UINTN)EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, Request);
  // Marks belong to positions. One left set would tick whichever VLAN moves up, here 20 from row 1
  // to row 0.
  for (UINT8 Mark : Values().RemoveMarks) EXPECT_EQ(0, Mark);
  EXPECT_EQ(RowsFor({{20, 1}}), Rows());
  EXPECT_EQ(std::vector<uint16_t>{20}, Listed());
  // VLAN 20 is left, so the controller is not reconnected.
  EXPECT_TRUE(Connected().empty());
}

// What decides is whether the service has a VLAN left, not whether one was removed: with nothing
// ticked, an empty service leads to a reconnect, while one that still has VLAN 7 does not.
TEST_F(VlanForm, RemoveThatLeavesNoVlanReconnectsTheController) {
  StartNic();
  struct Case {
    const char *Name;
    std::vector<uint16_t> Configured;
    bool TickAll;
    bool Reconnect;
    bool FormUpdateFails = false;  // the list on screen keeps its rows
  } Cases[] = {
      {"nothing configured, nothing ticked", {}, false, true},
      {"one configured, nothing ticked", {7}, false, false},
      {"the last one ticked", {7}, true, true},
      // The service has no VLAN left, whatever the form still shows.
      {"the last one ticked, form not updated", {7}, true, true, true},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    for (uint16_t Id : c.Configured) Nic->AddVlan(Id, 0);
    OpenMainForm();
    ClearRecords();
    Values() = {};
    // Sets one byte per configured VLAN, which ticks exactly the rows shown.
    if (c.TickAll) std::memset(Values().RemoveMarks, 1, c.Configured.size());
    // Armed after the form was opened, so it hits the refresh that follows the removal.
    if (c.FormUpdateFails) Core.FailCall("HiiDatabase.UpdatePackageList", EFI_OUT_OF_RESOURCES);
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    ASSERT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGED, VLAN_QID_REMOVE, &Request));
    Core.ClearFaults();
    EXPECT_EQ(c.TickAll ? c.Configured : std::vector<uint16_t>{}, VlanCalls("Remove"));
    // A single search both rebuilds the list and tells whether VLANs remain.
    EXPECT_EQ(1u, Nic->CallCount("Find"));
    EXPECT_EQ((UINTN)EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, Request);
    EXPECT_EQ(c.Reconnect ? std::vector<EFI_HANDLE>{Nic->Controller()} : std::vector<EFI_HANDLE>{}, Connected());
    // The cases share one controller, and each expects to start without VLANs.
    for (uint16_t Id : c.Configured) Nic->RemoveVlan(Id);
  }
}

// While a question is changing, the callback reads the values and stores them back unaltered, as
// all four questions show. Only the goto to the main form also searches for VLANs; add and remove
// wait for CHANGED.
TEST_F(VlanForm, ChangingOnlyRefreshesForTheGotoAndEchoesTheValues) {
  StartNic();
  Nic->AddVlan(5, 2);
  struct Case {
    EFI_QUESTION_ID Question;
    bool Refresh;
  } Cases[] = {{VLAN_QID_ADD, false}, {VLAN_QID_REMOVE, false}, {VLAN_QID_NEW_ID, false}, {VLAN_QID_OPEN_MAIN, true}};
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Question);
    ClearRecords();
    Values() = {};
    Values().NewVlanId = 9;
    Values().NewPriority = 4;
    Values().RemoveMarks[0] = 1;
    // A copy and not a reference, because Values gives the live bytes that the callback writes
    // over.
    const VlanNvData Before = Values();
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    ASSERT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGING, c.Question, &Request));
    EXPECT_EQ((UINTN)EFI_BROWSER_ACTION_REQUEST_NONE, Request);
    EXPECT_EQ(1u, Retrieves());
    EXPECT_EQ(1u, Stores());
    EXPECT_EQ(0, std::memcmp(&Before, &Values(), sizeof(Before)));
    EXPECT_EQ(0u, Nic->CallCount("Set") + Nic->CallCount("Remove"));
    EXPECT_EQ(c.Refresh ? 1u : 0u, Nic->CallCount("Find"));
  }
  // The goto is the last case, so the form now shows the row it built.
  EXPECT_EQ(RowsFor({{5, 2}}), Rows());
}

// A callback that cannot read the browser's values must not act on zeros
// (that would add VLAN 0) nor hand zeros back.
TEST_F(VlanForm, UnreadableBrowserValuesChangeNothing) {
  StartNic();
  Nic->AddVlan(10, 0);
  // Opened while the browser still holds its values, so that there is a listed row which a remove
  // could have acted on.
  OpenMainForm();
  Browser.Close();  // no form shown: the browser has no values to give
  for (EFI_QUESTION_ID Question : {VLAN_QID_ADD, VLAN_QID_REMOVE, VLAN_QID_OPEN_MAIN}) {
    SCOPED_TRACE(Question);
    ClearRecords();
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // Both actions report success all the same. That nothing happened shows in the unchanged
    // request and the missing calls.
    EXPECT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGED, Question, &Request));
    EXPECT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGING, Question, &Request));
    EXPECT_EQ((UINTN)EFI_BROWSER_ACTION_REQUEST_NONE, Request);
    EXPECT_TRUE(Nic->Calls().empty());
    EXPECT_TRUE(Connected().empty());
    EXPECT_EQ(0u, Core.CallCount("HiiDatabase.UpdatePackageList"));
  }
  EXPECT_EQ(1u, Nic->Vlans().size());
}

// The failing allocation is the first one the callback makes. It has to give up before it reads
// the browser's values: no exchange, no service call, the typed ID still in place and no pool
// block left over.
TEST_F(VlanForm, CallbackWithoutMemoryReturnsBeforeActing) {
  StartNic();
  ClearRecords();
  Values().NewVlanId = 100;
  size_t Blocks = Core.OutstandingPoolBlocks();
  Core.FailAllocation(1);
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Act(EFI_BROWSER_ACTION_CHANGED, VLAN_QID_ADD, &Request));
  Core.ClearFaults();
  EXPECT_EQ((UINTN)EFI_BROWSER_ACTION_REQUEST_NONE, Request);
  EXPECT_EQ(0u, Retrieves() + Stores());
  EXPECT_TRUE(Nic->Calls().empty());
  EXPECT_EQ(100, Values().NewVlanId);
  EXPECT_EQ(Blocks, Core.OutstandingPoolBlocks());
}

// ---- The list ----

TEST_F(VlanForm, ListShowsTheServiceOrderWithAlignedIds) {
  StartNic();
  EXPECT_TRUE(Rows().empty());  // the registered form: the two labels side by side
  // Sorted neither by ID nor by priority, so a sort anywhere on the way would show. 10000 lies
  // above the form's limit of 4094 and checks a number wider than the field of four places.
  const std::vector<std::pair<uint16_t, uint8_t>> Vlans = {{30, 7}, {5, 0}, {4094, 7}, {10, 2}, {10000, 1}};
  for (auto [Id, Priority] : Vlans) Nic->AddVlan(Id, Priority);
  OpenMainForm();
  std::vector<Row> Shown = Rows();
  ASSERT_EQ(Vlans.size(), Shown.size());
  // Written out instead of taken from RowsFor, so this test does not depend on the formatting done
  // there.
  const char16_t *Texts[] = {u"  VLAN ID:  30, Priority:7", u"  VLAN ID:   5, Priority:0",
                             u"  VLAN ID:4094, Priority:7", u"  VLAN ID:  10, Priority:2",
                             u"  VLAN ID:10000, Priority:1"};
  for (size_t i = 0; i < Shown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((Row{(EFI_QUESTION_ID)(VLAN_QID_FIRST_MARK + i), (UINT16)(3 + i), Texts[i]}), Shown[i]);
  }
  EXPECT_EQ((std::vector<uint16_t>{30, 5, 4094, 10, 10000}), Listed());

  // Removing everything leaves the section empty again.
  for (auto [Id, Priority] : Vlans) Nic->RemoveVlan(Id);
  // This second opening has to take the old rows off the form and empty the driver's list along
  // with them.
  OpenMainForm();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(0u, Context->ListedCount);
}

// The list takes at most 100 rows, so VLAN 101 is left out while the action still succeeds.
// Question IDs start at 3, which makes the last one 3 + 99 = 102, or 0x0066.
TEST_F(VlanForm, ListStopsAtAHundredRows) {
  StartNic();
  std::vector<std::pair<uint16_t, uint8_t>> Vlans;
  for (uint16_t Id = 1; Id <= 101; ++Id) {
    Nic->AddVlan(Id, Id % 8);
    Vlans.push_back({Id, (uint8_t)(Id % 8)});
  }
  OpenMainForm();
  Vlans.pop_back();
  std::vector<Row> Shown = Rows();
  EXPECT_EQ(RowsFor(Vlans), Shown);
  ASSERT_EQ(100u, Shown.size());
  EXPECT_EQ(0x0066, Shown.back().Question);
  EXPECT_EQ(100, Context->ListedCount);
  EXPECT_EQ(100, Listed().back());
}

// A search that fails and one that succeeds without entries are treated alike. Each round first
// shows a row, so the empty list must come from the second opening.
TEST_F(VlanForm, FailedSearchShowsAnEmptyList) {
  StartNic();
  Nic->AddVlan(10, 0);
  for (bool NoEntries : {false, true}) {
    SCOPED_TRACE(NoEntries ? "no entries" : "search fails");
    OpenMainForm();
    ASSERT_EQ(1u, Rows().size());
    if (NoEntries) Nic->SetFindReturnsNoEntries(true);
    else Nic->FailCall("Find", EFI_DEVICE_ERROR);
    OpenMainForm();
    Nic->ClearFaults();
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(0u, Context->ListedCount);
  }
}

// The fault hits only the first string, so row 0 gets string ID 0 and row 1 its proper text.
// Keeping the row without text holds rows and listed IDs in step, so that each tick still names
// the right VLAN.
TEST_F(VlanForm, RowWhoseTextCannotBeStoredIsStillListed) {
  StartNic();
  Nic->AddVlan(10, 0);
  Nic->AddVlan(20, 0);
  Core.FailCall("HiiString.NewString", EFI_OUT_OF_RESOURCES);
  OpenMainForm();
  Core.ClearFaults();
  std::vector<Row> Shown = Rows();
  ASSERT_EQ(2u, Shown.size());
  EXPECT_EQ((Row{VLAN_QID_FIRST_MARK, 3, u"<none>"}), Shown[0]);  // prompt string 0
  EXPECT_EQ(RowsFor({{10, 0}, {20, 0}})[1], Shown[1]);
  EXPECT_EQ((std::vector<uint16_t>{10, 20}), Listed());
}

// When the form cannot be updated, the rows on screen stay, and so must the
// VLAN IDs that their ticks name.
TEST_F(VlanForm, FailedFormUpdateKeepsTheTicksOnTheShownRows) {
  StartNic();
  Nic->AddVlan(10, 0);
  Nic->AddVlan(20, 0);
  OpenMainForm();
  ASSERT_EQ(RowsFor({{10, 0}, {20, 0}}), Rows());
  // The service now reports 20 before 10.
  Nic->RemoveVlan(10);
  Nic->AddVlan(10, 0);
  // The refresh can build its rows in the new order but cannot put them on the form, so the driver
  // has to keep its old list of IDs too.
  Core.FailCall("HiiDatabase.UpdatePackageList", EFI_OUT_OF_RESOURCES);
  OpenMainForm();
  Core.ClearFaults();
  EXPECT_EQ(RowsFor({{10, 0}, {20, 0}}), Rows());
  EXPECT_EQ((std::vector<uint16_t>{10, 20}), Listed());

  ClearRecords();
  Values() = {};
  Values().RemoveMarks[0] = 1;  // the row that shows 10
  ASSERT_EQ(EFI_SUCCESS, Act(EFI_BROWSER_ACTION_CHANGED, VLAN_QID_REMOVE));
  EXPECT_EQ(std::vector<uint16_t>{10}, VlanCalls("Remove"));
  // With the fault cleared, the refresh after the removal reaches the form, and 20 moves up to row
  // 0.
  EXPECT_EQ(RowsFor({{20, 0}}), Rows());
}

// Covers the widths of the ID field: 0 and 5 get three spaces, 10 gets two, 4094 none, and five
// digits widen the row. The last case is the longest text possible, 10 + 5 + 11 + 3 = 29
// characters.
TEST(VlanRowText, PadsTheIdToFourPlaces) {
  struct Case {
    UINT16 Id;
    UINT8 Priority;
    const char16_t *Text;
  } Cases[] = {{0, 0, u"  VLAN ID:   0, Priority:0"},      {5, 0, u"  VLAN ID:   5, Priority:0"},
               {10, 7, u"  VLAN ID:  10, Priority:7"},     {4094, 7, u"  VLAN ID:4094, Priority:7"},
               {10000, 3, u"  VLAN ID:10000, Priority:3"}, {65535, 255, u"  VLAN ID:65535, Priority:255"}};
  for (const Case &c : Cases) {
    // One place more than the builder may use; the sentinel in it would show a write past
    // VLAN_ROW_SIZE.
    CHAR16 Row[VLAN_ROW_SIZE + 1];
    Row[VLAN_ROW_SIZE] = 0x5A5A;  // sentinel
    VlanRowTextBuild(c.Id, c.Priority, Row);
    EXPECT_EQ(std::u16string(c.Text), Row);
    EXPECT_EQ(0x5A5A, Row[VLAN_ROW_SIZE]);
  }
}

// ---- MAC text and title ----

TEST_F(VlanForm, MacTextFromEveryKindOfNetworkService) {
  // The cases follow the order in which the mode is looked for: on the controller itself, above it
  // on the device path, then through a child of the managed network service.
  struct Case {
    const char *Name;
    NetworkControllerOptions Options;
    EFI_STATUS ModeStatus;
    bool FillsMode;
    const char16_t *Text;
  } Cases[] = {
      {"simple network on the controller", {}, EFI_SUCCESS, true, u"000A0B0C0D0E"},
      {"simple network above the controller",
       {.simple_network = SimpleNetworkPlace::OnParent},
       EFI_SUCCESS,
       true,
       u"000A0B0C0D0E"},
      {"managed network",
       {.mac = {0x52, 0x54, 0x00, 0x12, 0xAB, 0xCD},
        .simple_network = SimpleNetworkPlace::None,
        .managed_network = true},
       EFI_SUCCESS,
       true,
       u"52540012ABCD"},
      {"managed network not started",
       {.simple_network = SimpleNetworkPlace::None, .managed_network = true},
       EFI_NOT_STARTED,
       true,
       u"000A0B0C0D0E"},
      // A service that reports nothing leaves a zeroed mode: no address.
      {"managed network reporting nothing",
       {.simple_network = SimpleNetworkPlace::None, .managed_network = true},
       EFI_NOT_STARTED,
       false,
       u""},
  };
  // Each controller gets a PCI device number of its own, which keeps the device paths of the cases
  // apart.
  uint8_t Device = 10;
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    NetworkControllerOptions Options = c.Options;
    Options.pci_device = Device++;
    NetworkController Controller(Core, Options);
    Controller.SetModeDataResult(c.ModeStatus, c.FillsMode);
    CHAR16 *Text = nullptr;
    ASSERT_EQ(EFI_SUCCESS, VlanMacTextBuild(Controller.Controller(), &Text));
    EXPECT_EQ(std::u16string(c.Text), Text);
    Bs->FreePool(Text);
    // Mode data is asked for only where no simple network was found, and the child made for the
    // question must be gone afterwards.
    EXPECT_EQ(c.Options.managed_network ? 1u : 0u, Controller.CallCount("GetModeData"));
    EXPECT_EQ(0u, Controller.LiveManagedChildren());
  }
}

// A failure after the child exists must destroy it once; a failure to make the child leaves
// nothing to destroy. Either way the caller gets the service's status, a null text and no leaked
// memory.
TEST_F(VlanForm, MacTextFailsWithTheManagedNetworkStatus) {
  struct Case {
    const char *Name;
    const char *Failing;
    EFI_STATUS Status;
    size_t Destroys;
  } Cases[] = {{"mode data", "GetModeData", EFI_DEVICE_ERROR, 1}, {"child", "CreateChild", EFI_OUT_OF_RESOURCES, 0}};
  uint8_t Device = 10;
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    NetworkController Controller(
        Core, {.pci_device = Device++, .simple_network = SimpleNetworkPlace::None, .managed_network = true});
    if (std::string(c.Failing) == "GetModeData") Controller.SetModeDataResult(c.Status);
    else Controller.FailCall(c.Failing, c.Status);
    CHAR16 *Text = nullptr;
    size_t Blocks = Core.OutstandingPoolBlocks();
    EXPECT_EQ(c.Status, VlanMacTextBuild(Controller.Controller(), &Text));
    EXPECT_EQ(nullptr, Text);
    // Read before Start below, which goes through the same service and could add to the count.
    EXPECT_EQ(c.Destroys, Controller.CallCount("DestroyChild"));
    EXPECT_EQ(0u, Controller.LiveManagedChildren());
    EXPECT_EQ(Blocks, Core.OutstandingPoolBlocks());
    // Start fails the same way and leaves the controller unmanaged.
    EXPECT_EQ(c.Status, VlanDriverBinding.Start(&VlanDriverBinding, Controller.Controller(), nullptr));
    EXPECT_EQ(nullptr, Core.FindProtocol(Controller.Controller(), VlanContextGuid));
  }
}

// The VLAN ID of the path is added as four hexadecimal digits: 100 is 0x64 and becomes 0064 after
// the backslash. The first VLAN node decides, so an ID of 0 or a node too short for an ID gives no
// suffix even with a good node behind it. An instance end is stepped over.
TEST_F(VlanForm, MacTextNamesTheVlanOfAVlanDevice) {
  using quna::VlanNode;
  struct Case {
    const char *Name;
    std::vector<std::vector<uint8_t>> Extra;
    const char16_t *Text;
  } Cases[] = {
      {"VLAN 100", {VlanNode(100)}, u"000A0B0C0D0E\\0064"},
      {"VLAN 4094", {VlanNode(4094)}, u"000A0B0C0D0E\\0FFE"},
      {"first VLAN node has ID 0", {VlanNode(0), VlanNode(5)}, u"000A0B0C0D0E"},
      {"VLAN node after an instance end", {{0x7F, 0x01, 4, 0}, VlanNode(7)}, u"000A0B0C0D0E\\0007"},
      {"VLAN node too short for an ID", {{0x03, 0x14, 5, 0, 9}, VlanNode(5)}, u"000A0B0C0D0E"},
  };
  uint8_t Device = 10;
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    NetworkController Controller(Core, {.pci_device = Device++, .extra_nodes = c.Extra});
    CHAR16 *Text = nullptr;
    ASSERT_EQ(EFI_SUCCESS, VlanMacTextBuild(Controller.Controller(), &Text));
    EXPECT_EQ(std::u16string(c.Text), Text);
    Bs->FreePool(Text);
  }
}

// The walk over a malformed path ends; it reads no byte past the path.
TEST(VlanDevicePath, WalkStopsAtMalformedNodes) {
  using quna::VlanNode;
  auto Join = [](std::vector<std::vector<uint8_t>> Nodes) {
    std::vector<uint8_t> Bytes;
    for (const auto &N : Nodes) Bytes.insert(Bytes.end(), N.begin(), N.end());
    return Bytes;
  };
  // Subtype 0xFF ends the whole path, in contrast to the instance end with subtype 0x01 that the
  // walk passes.
  const std::vector<uint8_t> End = {0x7F, 0xFF, 4, 0};
  // VLAN 300 is 0x012C and is stored as the bytes 0x2C and 0x01. Several malformed paths have a
  // good VLAN node behind the bad one, so the answer 0 shows that the walk stopped there instead
  // of going on.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Path;
    UINT16 Id;
  } Cases[] = {
      {"well formed", Join({quna::PciRootNode(), VlanNode(300), End}), 300},
      {"no end node: the size bounds it", Join({quna::PciRootNode(), VlanNode(300)}), 300},
      {"zero-length node", Join({quna::PciRootNode(), {0x03, 0x0B, 0, 0}, VlanNode(300), End}), 0},
      {"node shorter than its header", Join({{0x01, 0x01, 3, 0}, VlanNode(300), End}), 0},
      // Stepping by a length of 3 would find a node of 4 bytes and then the VLAN node.
      {"node of three bytes", {0x01, 0x01, 3, 0, 0x99, 4, 0, 0x03, 0x14, 6, 0, 0x2C, 0x01, 0x7F, 0xFF, 4, 0}, 0},
      {"node running past the path", Join({quna::PciRootNode(), {0x03, 0x0B, 0x40, 0}, VlanNode(300)}), 0},
      {"VLAN node running past the path", Join({quna::PciRootNode(), {0x03, 0x14, 8, 0, 1, 0}}), 0},
      {"VLAN node one byte past the path", Join({quna::PciRootNode(), {0x03, 0x14, 7, 0, 0x2C, 0x01}}), 0},
      {"truncated header", {0x03, 0x14, 6}, 0},
      {"nothing", {}, 0},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    // An exact-size copy, so that the sanitizer sees any read past it.
    std::unique_ptr<uint8_t[]> Copy(new uint8_t[c.Path.size() + 1]);
    // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
    // bytes.
    if (!c.Path.empty()) std::memcpy(Copy.get(), c.Path.data(), c.Path.size());
    const auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Copy.get());
    EXPECT_EQ(c.Id, VlanIdFromDevicePath(Path, c.Path.size()));
  }
}

// The mode may claim more address bytes than its buffer of 32 holds. Sizes of 33 and 0xFFFFFFFF
// must give the same 64 digits as 32 does.
TEST_F(VlanForm, MacTextTakesAtMostTheThirtyTwoAddressBytes) {
  std::vector<uint8_t> Mac;
  std::u16string Digits;
  for (int i = 0; i < 32; ++i) {
    Mac.push_back((uint8_t)(0xE0 + i / 2));
    Digits += Hex({Mac.back()});
  }
  // Hex writes small letters and the MAC text capitals, so the expected digits are converted.
  for (auto &ch : Digits)
    if (ch >= u'a' && ch <= u'f') ch = (char16_t)(ch - u'a' + u'A');
  struct Case {
    uint32_t Size;
    std::u16string Text;
  } Cases[] = {{0, u""}, {1, Digits.substr(0, 2)}, {32, Digits}, {33, Digits}, {0xFFFFFFFF, Digits}};
  uint8_t Device = 10;
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Size);
    NetworkController Controller(Core, {.mac = Mac, .hw_address_size = c.Size, .pci_device = Device++});
    CHAR16 *Text = nullptr;
    ASSERT_EQ(EFI_SUCCESS, VlanMacTextBuild(Controller.Controller(), &Text));
    EXPECT_EQ(c.Text, Text);
    Bs->FreePool(Text);
  }
}

// A piece is appended whole or not at all. The prefix has 24 characters and the title has room for
// 90: 24 + 65 + 1 fills it exactly, with 66 the closing parenthesis finds no room, and with 67 the
// MAC text is skipped and the parenthesis fits again.
TEST(VlanTitle, PiecesThatDoNotFitAreLeftOut) {
  const std::u16string Prefix = u"VLAN Configuration (MAC:";
  auto Mac = [](size_t n) { return std::u16string(n, u'A'); };
  struct Case {
    size_t MacLength;
    std::u16string Title;
  } Cases[] = {
      {0, Prefix + u")"},
      {12, Prefix + Mac(12) + u")"},
      {65, Prefix + Mac(65) + u")"},  // 90 characters: the buffer is full
      {66, Prefix + Mac(66)},         // the MAC text fits, the ")" does not
      {67, Prefix + u")"},            // the MAC text does not fit at all
      {200, Prefix + u")"},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.MacLength);
    CHAR16 Title[VLAN_TITLE_SIZE + 1];
    Title[VLAN_TITLE_SIZE] = 0x5A5A;
    VlanTitleBuild(Mac(c.MacLength).c_str(), Title);
    EXPECT_EQ(c.Title, Title);
    EXPECT_EQ(0x5A5A, Title[VLAN_TITLE_SIZE]);
  }
}

// Behind the prefix there is room for 66 characters, and the text has 64 address digits, a
// backslash and four ID digits. The title therefore closes its parenthesis around nothing, while
// the context keeps the full text.
TEST_F(VlanForm, TitleOfTheLongestMacTextLeavesItOut) {
  // 32 address bytes and a VLAN suffix make 69 characters: too long.
  StartNic({.mac = std::vector<uint8_t>(32, 0x11), .hw_address_size = 32, .extra_nodes = {quna::VlanNode(1)}});
  EXPECT_EQ(69u, std::u16string(Context->MacText).size());
  EXPECT_EQ(u"VLAN Configuration (MAC:)", StringOf(VLAN_STR_FORM_SET_HELP));
}

// ---- The stored packages, as registered ----

TEST_F(VlanForm, StringsAreRegisteredInEnglish) {
  StartNic();
  // String IDs start at 1, so the first entry stands for ID 1. The form's opcodes refer to strings
  // by these numbers, and a text inserted in between would shift the ones behind it.
  const char16_t *Expected[] = {
      u"English",
      u"VLAN Configuration",
      u"VLAN Configuration (MAC:000A0B0C0D0E)",  // the help string, replaced by the title
      u"VLAN Configuration",
      u"VLAN Configuration Help",
      u"Create new VLAN",
      u"  VLAN ID",
      u"VLAN ID of new VLAN or existing VLAN, valid value is 0~4094",
      u"  Priority",
      u"802.1Q Priority, valid value is 0~7",
      u"Add VLAN",
      u"Create a new VLAN or update existing VLAN",
      u"Configured VLAN List",
      u"Select for remove",
      u"Remove VLAN",
      u"Remove selected VLANs",
      u"",
      u"Enter Configuration Menu",
      u"Press ENTER to enter configuration menu for VLAN configuration.",
  };
  for (EFI_STRING_ID Id = 1; Id <= 19; ++Id) {
    SCOPED_TRACE(Id);
    EXPECT_EQ(std::u16string(Expected[Id - 1]), StringOf(Id));
  }
  // Row texts are stored as new strings when the main form is opened. This test does not open it,
  // so the ID after the last one is still free.
  EXPECT_EQ(u"<none>", StringOf(20));
  // The stored package before the title replaced string 3.
  const UINT8 *Bytes = VlanStringPackage.Bytes;
  // The package starts at byte 4 of the stored array, with three bytes of length and then the
  // type. The language code stands 46 bytes into the package.
  EXPECT_EQ(992u, (UINT32)(Bytes[4] | Bytes[5] << 8 | Bytes[6] << 16));
  EXPECT_EQ(EFI_HII_PACKAGE_STRINGS, Bytes[7]);
  EXPECT_STREQ("en-US", reinterpret_cast<const char *>(Bytes + 4 + 46));
}

// Compares the registered opcodes one by one with the expected layout. In the second number, 0x80
// marks an opcode that opens a scope, which a later END closes. The checks after the loop address
// opcodes by index, so one inserted opcode would shift those behind it.
TEST_F(VlanForm, FormPackageHasTheEntryAndMainForms) {
  StartNic();
  // The numbers are those of the form's published layout, written out here.
  // Opcode, length and scope of each opcode, in order.
  const std::vector<std::pair<uint8_t, uint8_t>> Expected = {
      {EFI_IFR_FORM_SET_OP, 39 | 0x80},
      {EFI_IFR_DEFAULTSTORE_OP, 6},
      {EFI_IFR_DEFAULTSTORE_OP, 6},
      {EFI_IFR_VARSTORE_OP, 33},
      {EFI_IFR_FORM_OP, 6 | 0x80},
      {EFI_IFR_REF_OP, 15},
      {EFI_IFR_END_OP, 2},
      {EFI_IFR_FORM_OP, 6 | 0x80},
      {EFI_IFR_SUBTITLE_OP, 7 | 0x80},
      {EFI_IFR_END_OP, 2},
      {EFI_IFR_NUMERIC_OP, 20 | 0x80},
      {EFI_IFR_END_OP, 2},
      {EFI_IFR_NUMERIC_OP, 17 | 0x80},
      {EFI_IFR_END_OP, 2},
      {EFI_IFR_ACTION_OP, 15 | 0x80},
      {EFI_IFR_END_OP, 2},
      {EFI_IFR_SUBTITLE_OP, 7 | 0x80},
      {EFI_IFR_END_OP, 2},
      {EFI_IFR_SUBTITLE_OP, 7 | 0x80},
      {EFI_IFR_END_OP, 2},
      {EFI_IFR_GUID_OP, 21},
      {EFI_IFR_GUID_OP, 21},
      {EFI_IFR_ACTION_OP, 15 | 0x80},
      {EFI_IFR_END_OP, 2},
      {EFI_IFR_END_OP, 2},
      {EFI_IFR_END_OP, 2},
  };
  std::vector<std::vector<uint8_t>> Ops = FormOpcodes();
  // A different count ends the test here, since the checks below index Ops directly.
  ASSERT_EQ(Expected.size(), Ops.size());
  for (size_t i = 0; i < Ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Expected[i].first, Ops[i][0]);
    EXPECT_EQ(Expected[i].second, Ops[i][1]);
  }
  // Fields inside an opcode are little-endian and need not be aligned, so they are put together
  // from single bytes.
  auto U16At = [](const std::vector<uint8_t> &Op, size_t At) { return (UINT16)(Op[At] | Op[At + 1] << 8); };
  EXPECT_EQ(0, std::memcmp(&Ops[0][2], &VlanFormSetGuid, 16));
  EXPECT_EQ(1, Ops[0][22]);  // one class GUID: platform setup
  EXPECT_EQ(0, std::memcmp(&Ops[0][23], &EfiHiiPlatformSetupFormsetGuid, 16));
  EXPECT_EQ(1, U16At(Ops[2], 4));  // manufacturing defaults
  EXPECT_EQ(1, U16At(Ops[3], 18));
  EXPECT_EQ(104, U16At(Ops[3], 20));
  EXPECT_STREQ("VlanNvData", reinterpret_cast<const char *>(&Ops[3][22]));
  EXPECT_EQ(2, U16At(Ops[4], 2));  // the entry form comes first
  // The goto of the entry form leads to form 1, the main form. Its callback flag is what lets the
  // driver rebuild the list on the way there.
  EXPECT_EQ(0x3000, U16At(Ops[5], 6));
  EXPECT_EQ(EFI_IFR_FLAG_CALLBACK, Ops[5][12]);
  EXPECT_EQ(1, U16At(Ops[5], 13));
  EXPECT_EQ(1, U16At(Ops[7], 2));
  // VLAN ID: 2 bytes at offset 0, 0 to 4094; priority: 1 byte at offset 2, 0 to 7.
  EXPECT_EQ(0x0001, U16At(Ops[10], 6));
  EXPECT_EQ(0, U16At(Ops[10], 10));
  EXPECT_EQ(0x11, Ops[10][13]);
  // The limits start at byte 14 with the minimum. For 2-byte values the maximum follows at 16, for
  // the 1-byte priority at 15; minimum, maximum and step also account for the lengths 14 + 6 = 20
  // and 14 + 3 = 17.
  EXPECT_EQ(4094, U16At(Ops[10], 16));
  EXPECT_EQ(0x0002, U16At(Ops[12], 6));
  EXPECT_EQ(2, U16At(Ops[12], 10));
  EXPECT_EQ(0x10, Ops[12][13]);
  EXPECT_EQ(7, Ops[12][15]);
  EXPECT_EQ(0x1000, U16At(Ops[14], 6));
  EXPECT_EQ(EFI_IFR_FLAG_CALLBACK, Ops[14][12]);
  // The two labels are neighbours in the registered package: the section between them stays empty
  // until a refresh fills it.
  EXPECT_TRUE(IsLabel(Ops[20], 0x0001));
  EXPECT_TRUE(IsLabel(Ops[21], 0xFFFF));
  EXPECT_EQ(0x2000, U16At(Ops[22], 6));
  EXPECT_EQ(EFI_IFR_FLAG_CALLBACK, Ops[22][12]);
}

}  // namespace
