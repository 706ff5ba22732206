// The stored HII packages: two form sets of one layout, and the strings in
// English and French.
#include "health_manager/health_manager.h"

// The packages are written as they nest: a scope's opcodes one level in.
// clang-format off

// The trigger question has no storage: varstore 0 and the offset that stands
// for none.
static constexpr UINT16 NoVarStoreOffset = 0xFFFF;

// One form that lists nothing until a form is opened: the entries go between
// the two labels. The hidden action carries the callback flag, so that the
// browser tells the module when the form opens and closes.
static constexpr auto InstanceListForms(const EFI_GUID &FormSetGuid, const EFI_GUID &ClassGuid,
                                        EFI_QUESTION_ID Trigger) {
  return PackageArrayOf(FormsPackage(
      FormSet(FormSetGuid, STR_FORM_SET_TITLE, STR_FORM_SET_HELP, ClassGuid),
        DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
        DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
        Form(InstanceListFormId, STR_FORM_SET_TITLE),
          Label(InstanceListStartLabel),
          Label(InstanceListEndLabel),
          SuppressIf(),
            True(),
            Action(IfrQuestion{STR_EMPTY, STR_EMPTY, Trigger, 0, NoVarStoreOffset, EFI_IFR_FLAG_CALLBACK}, 0),
            End(),
          End(),
        End(),
      End()));
}

constexpr PackageArray<HEALTH_FORM_PACKAGE_SIZE> AllInstancesFormPackage =
    InstanceListForms(AllInstancesFormSetGuid, EfiHiiPlatformSetupFormsetGuid, AllInstancesTriggerQuestion);
constexpr PackageArray<HEALTH_FORM_PACKAGE_SIZE> NeedsConfigurationFormPackage = InstanceListForms(
    NeedsConfigurationFormSetGuid, NeedsConfigurationFormSetGuid, NeedsConfigurationTriggerQuestion);

// The stored length of an array, from its 4-byte prefix.
template <UINTN N>
static constexpr UINT32 StoredLength(const PackageArray<N> &Array) {
  return Array.Bytes[0] | (Array.Bytes[1] << 8) | (Array.Bytes[2] << 16) | ((UINT32)Array.Bytes[3] << 24);
}
static_assert(sizeof(AllInstancesFormPackage) == 134 && StoredLength(AllInstancesFormPackage) == 134,
              "all-instances form package");
static_assert(sizeof(NeedsConfigurationFormPackage) == 134 && StoredLength(NeedsConfigurationFormPackage) == 134,
              "needs-configuration form package");

// String 4, the hidden action's empty prompt, exists in English only.
static constexpr auto EnglishStrings = StringsPackage(
    "en-US", STR_LANGUAGE_NAME,
    Ucs2String(u"English"),
    Ucs2String(u"Driver Health Manager"),
    Ucs2String(u"List all the Driver Health instances to manage"),
    Ucs2String(u""),
    Ucs2String(u"Repair Required."),
    Ucs2String(u"Configuration Required."),
    Ucs2String(u"Failed."),
    Ucs2String(u"Reconnect Required."),
    Ucs2String(u"Reboot Required."),
    Ucs2String(u"Healthy."),
    EndBlock());
static constexpr auto FrenchStrings = StringsPackage(
    "fr-FR", STR_LANGUAGE_NAME,
    Ucs2String(u"Fran\u00e7ais"),
    Ucs2String(u"Driver Health Manager"),
    Ucs2String(u"List all the Driver Health instances to manage"),
    Skip2(1),
    Ucs2String(u"Repair Required."),
    Ucs2String(u"Configuration Required."),
    Ucs2String(u"Failed."),
    Ucs2String(u"Reconnect Required."),
    Ucs2String(u"Reboot Required."),
    Ucs2String(u"Healthy."),
    EndBlock());
static_assert(sizeof(EnglishStrings) == 409, "English string package");
static_assert(sizeof(FrenchStrings) == 411, "French string package");

constexpr PackageArray<HEALTH_STRING_PACKAGES_SIZE> HealthManagerStringPackages =
    PackageArrayOf(EnglishStrings, FrenchStrings);
static_assert(sizeof(HealthManagerStringPackages) == 824 && StoredLength(HealthManagerStringPackages) == 824,
              "string packages");
// clang-format on
