// The VLAN form's stored packages: English strings and the form set with an
// entry form (a goto whose callback refreshes the list) and the main form
// (the add fields and actions, and the list between two labels).
#include "support/uefi/ifr.h"
#include "vlan_setup/vlan_setup.h"

// The packages are written as they nest: a scope's opcodes one level in.
// clang-format off

namespace {

// One string for each id of VLAN_STR_LANGUAGE_NAME (1) to VLAN_STR_OPEN_MAIN_HELP (19), in order.
constexpr auto StringPackage = PackageArrayOf(StringsPackage(
    "en-US", VLAN_STR_LANGUAGE_NAME,
    Ucs2String(u"English"),
    Ucs2String(u"VLAN Configuration"),
    Ucs2String(u"VLAN configuration for this network device"),
    Ucs2String(u"VLAN Configuration"),
    Ucs2String(u"VLAN Configuration Help"),
    Ucs2String(u"Create new VLAN"),
    Ucs2String(u"  VLAN ID"),
    Ucs2String(u"VLAN ID of new VLAN or existing VLAN, valid value is 0~4094"),
    Ucs2String(u"  Priority"),
    Ucs2String(u"802.1Q Priority, valid value is 0~7"),
    Ucs2String(u"Add VLAN"),
    Ucs2String(u"Create a new VLAN or update existing VLAN"),
    Ucs2String(u"Configured VLAN List"),
    Ucs2String(u"Select for remove"),
    Ucs2String(u"Remove VLAN"),
    Ucs2String(u"Remove selected VLANs"),
    Ucs2String(u""),
    Ucs2String(u"Enter Configuration Menu"),
    Ucs2String(u"Press ENTER to enter configuration menu for VLAN configuration."),
    EndBlock()));
static_assert(sizeof(StringPackage) == 996, "the strings package array is 996 bytes");

// An action or goto that only reports to the callback: no varstore, and
// the offset that stands for none.
constexpr UINT16 NoVarStoreOffset = 0xFFFF;
constexpr IfrQuestion CallbackQuestion(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id) {
  return {Prompt, Help, Id, 0, NoVarStoreOffset, EFI_IFR_FLAG_CALLBACK};
}

constexpr auto FormPackage = PackageArrayOf(FormsPackage(
    FormSet(VlanFormSetGuid, VLAN_STR_FORM_SET_TITLE, VLAN_STR_FORM_SET_HELP, EfiHiiPlatformSetupFormsetGuid),
      DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
      DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
      VarStore(VlanFormSetGuid, VLAN_VARSTORE_ID, VLAN_NV_DATA_SIZE, "VlanNvData"),
      Form(VLAN_FORM_ENTRY, VLAN_STR_FORM_TITLE),
        Ref(CallbackQuestion(VLAN_STR_OPEN_MAIN_PROMPT, VLAN_STR_OPEN_MAIN_HELP, VLAN_QID_OPEN_MAIN), VLAN_FORM_MAIN),
      End(),
      Form(VLAN_FORM_MAIN, VLAN_STR_FORM_TITLE),
        Subtitle(VLAN_STR_NEW_SUBTITLE, 0, 0), End(),
        Numeric<EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC>(
            {VLAN_STR_ID_PROMPT, VLAN_STR_ID_HELP, VLAN_QID_NEW_ID, VLAN_VARSTORE_ID, offsetof(VlanNvData, NewVlanId),
             0},
            0, VLAN_ID_MAX, 0),
        End(),
        Numeric<EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC>(
            {VLAN_STR_PRIORITY_PROMPT, VLAN_STR_PRIORITY_HELP, VLAN_QID_NEW_PRIORITY, VLAN_VARSTORE_ID,
             offsetof(VlanNvData, NewPriority), 0},
            0, VLAN_PRIORITY_MAX, 0),
        End(),
        Action(CallbackQuestion(VLAN_STR_ADD_PROMPT, VLAN_STR_ADD_HELP, VLAN_QID_ADD), 0), End(),
        Subtitle(VLAN_STR_BLANK, 0, 0), End(),
        Subtitle(VLAN_STR_LIST_SUBTITLE, 0, 0), End(),
        Label(VLAN_LABEL_LIST_START),
        Label(VLAN_LABEL_LIST_END),
        Action(CallbackQuestion(VLAN_STR_REMOVE_PROMPT, VLAN_STR_REMOVE_HELP, VLAN_QID_REMOVE), 0), End(),
      End(),
    End()));
static_assert(sizeof(FormPackage) == 269, "the forms package array is 269 bytes");

}  // namespace

const PackageArray<996> VlanStringPackage = StringPackage;
const PackageArray<269> VlanFormPackage = FormPackage;
// clang-format on
