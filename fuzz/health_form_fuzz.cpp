// The health manager's form over what another driver reports: its states,
// message list, language lists, names, the platform's language variables and
// the forms package of its own list (where the goto target is looked up).
// A platform is made for each input; the form is opened, an entry acted on
// and the form closed, and then no pool block may be left.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "health_manager/health_manager.h"
#include "host/devices/health_driver.h"

namespace {

const EFI_GUID ListGuid = {0x2718, 0x2818, 0x2845, {9, 0, 4, 5, 2, 3, 5, 3}};

// The next zero-ended piece of the input (the rest when there is no zero).
std::string Piece(const uint8_t *&Data, size_t &Size) {
  std::string Text;
  while (Size > 0) {
    uint8_t c = *Data++;
    --Size;
    if (c == 0) break;
    Text += (char)c;
  }
  return Text;
}

}  // namespace

// Bytes 0-1: the driver's and the controller's states; byte 2: bit 0 a
// component name 2, bit 1 a component name, bit 2 null names, bit 3 an empty
// message list, bit 4 the form list for the goto, bit 5 the form of only the
// records that need configuration; byte 3: the string id of the second
// message; then, zero-ended: the two language lists, "PlatformLang", "Lang";
// the rest is the content of the driver's forms package.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 4) return 0;
  const auto DriverState = (EFI_DRIVER_HEALTH_STATUS)(Data[0] % 6);
  const auto ControllerState = (EFI_DRIVER_HEALTH_STATUS)(Data[1] % 6);
  const uint8_t Flags = Data[2];
  const EFI_STRING_ID SecondMessage = Data[3];
  Data += 4, Size -= 4;
  std::string Languages2 = Piece(Data, Size), Languages = Piece(Data, Size);
  std::string PlatformLang = Piece(Data, Size), Lang = Piece(Data, Size);
  std::vector<UINT8> Forms = {0, 0, 0, EFI_HII_PACKAGE_FORMS};
  Forms.insert(Forms.end(), Data, Data + (Size < 0xFFF0 ? Size : 0xFFF0));
  Forms[0] = (UINT8)Forms.size(), Forms[1] = (UINT8)(Forms.size() >> 8);

  quna::DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");
  EFI_HANDLE Controller = Core.CreateHandle("C0");
  quna::SetLanguageVariables(Core, Lang.c_str(), PlatformLang.c_str());
  {
    quna::HealthDriverModel Driver(Core, "Driver");
    Driver.SetDriverState(DriverState);
    if (Flags & 1) {
      auto &Names = Driver.OfferComponentName2(Languages2.c_str());
      Names.driver_names[Languages2.substr(0, Languages2.find(';'))] = u"Driver";
      Names.controller_names[{Controller, nullptr, "en-US"}] = u"C0";
      Names.null_names = Flags & 4;
    }
    if (Flags & 2) Driver.OfferComponentName(Languages.c_str()).driver_names[Languages.substr(0, 3)] = u"Old";
    EFI_HII_HANDLE Own = Driver.RegisterPackageList(
        quna::HiiPackageList(ListGuid, {Forms, quna::HiiStringsPackage("en-US", {u"Message one", u"Message two"})}));
    auto &State = Driver.Instance(Controller);
    State.status = ControllerState;
    State.messages = {{Own, 1}, {Own, SecondMessage}};
    State.empty_message_list = Flags & 8;
    if (Flags & 16) State.form_list = Own;
    State.after_repair = EfiDriverHealthStatusHealthy;

    if (Core.RunEntryPoint(Image, HealthManagerEntry) != EFI_SUCCESS) abort();
    const EFI_QUESTION_ID Trigger = (Flags & 32) ? NeedsConfigurationTriggerQuestion : AllInstancesTriggerQuestion;
    auto Callback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question) {
      EFI_IFR_TYPE_VALUE Value = {};
      EFI_BROWSER_ACTION_REQUEST Request = 0;
      HealthManagerConfigAccess.Callback(&HealthManagerConfigAccess, Action, Question, 0, &Value, &Request);
    };
    Core.RunScenario([&] {
      Callback(EFI_BROWSER_ACTION_FORM_OPEN, Trigger);
      Callback(EFI_BROWSER_ACTION_CHANGED, FirstInstanceQuestion);
      Callback(EFI_BROWSER_ACTION_CHANGED, FirstInstanceQuestion + 1);
    });
    Callback(EFI_BROWSER_ACTION_FORM_CLOSE, Trigger);
    FreeInstanceList();
  }
  return 0;
}
