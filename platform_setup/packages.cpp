// The stored HII packages: one form with the current preference, a label
// after which the list of modes is inserted at run time, and the two buttons.
#include "platform_setup/platform_setup.h"

// The packages are written as they nest: a scope's opcodes one level in.
// clang-format off

// The buttons have no storage: varstore 0 and the offset that stands for none.
static constexpr UINT16 NoVarStoreOffset = 0xFFFF;

// Five openers (the form set, the form, the string question and both buttons) each need their own
// End(), and a missing one would change the nesting of what follows. The one-of for the next
// resolution is absent because its options depend on the graphics output; its code must find the
// label by number, so the label stays between the current value and the buttons.
constexpr PackageArray<PLATFORM_FORM_PACKAGE_SIZE> PlatformFormPackage = PackageArrayOf(FormsPackage(
    FormSet(PlatformSettingsGuid, PLATFORM_STR_FORM_SET_TITLE, PLATFORM_STR_FORM_SET_HELP,
            EfiHiiPlatformSetupFormsetGuid),
      DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
      DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
      VarStore(PlatformSettingsGuid, PLATFORM_VARSTORE_ID, sizeof(MainFormState), "MainFormState"),
      Form(PLATFORM_FORM_ID, PLATFORM_STR_FORM_TITLE),
        String(IfrQuestion{PLATFORM_STR_CURRENT_PROMPT, PLATFORM_STR_CURRENT_HELP, PLATFORM_QID_CURRENT_RESOLUTION,
                           PLATFORM_VARSTORE_ID, offsetof(MainFormState, CurrentResolutionText),
                           EFI_IFR_FLAG_READ_ONLY},
               0, PLATFORM_RESOLUTION_TEXT_SIZE, 0),
        End(),
        Label(PLATFORM_RESOLUTION_LABEL),
        Action(IfrQuestion{PLATFORM_STR_COMMIT, PLATFORM_STR_COMMIT, PLATFORM_QID_COMMIT, 0, NoVarStoreOffset,
                           EFI_IFR_FLAG_CALLBACK}, 0),
        End(),
        Action(IfrQuestion{PLATFORM_STR_DISCARD, PLATFORM_STR_DISCARD, PLATFORM_QID_DISCARD, 0, NoVarStoreOffset,
                           EFI_IFR_FLAG_CALLBACK}, 0),
        End(),
      End(),
    End()));
// Adding or removing a statement changes this size; PLATFORM_FORM_PACKAGE_SIZE in the header has
// to change with it.
static_assert(sizeof(PlatformFormPackage) == 178, "forms package array");

// String ids come from position, counting from 1: "English" is 1, the form set title 2, the
// discard button 10. Inserting a text in the middle shifts the later ids away from their
// PLATFORM_STR_ numbers, so append new ones before EndBlock().
constexpr PackageArray<PLATFORM_STRING_PACKAGE_SIZE> PlatformStringPackage = PackageArrayOf(StringsPackage(
    "en-US", PLATFORM_STR_LANGUAGE_NAME,
    Ucs2String(u"English"),
    Ucs2String(u"QUNA Platform Configuration"),
    Ucs2String(u"Change various QUNA platform settings."),
    Ucs2String(u"QUNA Settings"),
    Ucs2String(u"Preferred Resolution at Next Boot"),
    Ucs2String(u"The preferred resolution of the Graphics Console at next boot. It might be unset, or even "
               u"invalid (hence ignored) wrt. the video RAM size."),
    Ucs2String(u"Change Preferred Resolution for Next Boot"),
    Ucs2String(u"You can specify a new preference for the Graphics Console here. The list is filtered against "
               u"the video RAM size."),
    Ucs2String(u"Commit Changes and Exit"),
    Ucs2String(u"Discard Changes and Exit"),
    EndBlock()));
// Each UCS-2 character takes two bytes, so one more letter in a text makes this 1001.
static_assert(sizeof(PlatformStringPackage) == 999, "strings package array");
// clang-format on
