// The platform settings driver: keeps the preferred resolution of the
// graphics console for the next boot in "PlatformConfig", offers the form
// "QUNA Platform Configuration" in which the user picks one of the graphics
// output's modes, and publishes the stored preference to the platform
// configuration database at start-up.
#pragma once

#include "support/hii_forms/packages.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/platform_config_db.h"
#include "support/uefi/system_guids.h"

// ---- Stored preference ----

#define PLATFORM_CONFIG_VARIABLE u"PlatformConfig"
#define PLATFORM_CONFIG_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// The variable's contents, little-endian, no header. A later layout may
// append fields; a value shorter than 8 bytes holds no preference.
struct PlatformSettingsRecord {
  UINT32 PreferredWidth;
  UINT32 PreferredHeight;
};
static_assert(sizeof(PlatformSettingsRecord) == 8, "PlatformConfig holds 8 bytes");

// Load flags.
#define SETTINGS_HAS_RESOLUTION 0x1ULL           // at least 8 bytes were stored
#define SETTINGS_LONGER_THAN_KNOWN (1ULL << 63)  // more than 8 were; the rest was ignored

// The stored preference. EFI_NOT_FOUND (or GetVariable's other error) when
// it cannot be read, EFI_OUT_OF_RESOURCES: Record and Flags are then not
// written. A short value loads with zeros in the missing bytes and
// SETTINGS_HAS_RESOLUTION clear.
EFI_STATUS LoadPlatformSettings(PlatformSettingsRecord *Record, UINT64 *Flags);
// Writes the 8 bytes with PLATFORM_CONFIG_ATTRIBUTES; SetVariable's status.
EFI_STATUS SavePlatformSettings(const PlatformSettingsRecord *Record);

// ---- The form ----

// Characters of a resolution's text, terminator included ("1024x768").
#define PLATFORM_RESOLUTION_TEXT_SIZE 16

// The form's question storage: rebuilt on every browser call, never stored.
struct MainFormState {
  CHAR16 CurrentResolutionText[PLATFORM_RESOLUTION_TEXT_SIZE];  // "1024x768" or "Unset", terminated
  UINT32 NextResolutionIndex;                                   // into ResolutionList
};
static_assert(sizeof(MainFormState) == 36, "MainFormState is 36 bytes");
static_assert(offsetof(MainFormState, NextResolutionIndex) == 32, "the one-of's storage offset");
#define MAIN_FORM_STATE_NAME u"MainFormState"

inline constexpr EFI_GUID PlatformPackageListGuid = {
    0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};

#define PLATFORM_FORM_ID 1
#define PLATFORM_VARSTORE_ID 1
#define PLATFORM_RESOLUTION_LABEL 1

// Question ids.
#define PLATFORM_QID_CURRENT_RESOLUTION 1
#define PLATFORM_QID_NEXT_RESOLUTION 2
#define PLATFORM_QID_COMMIT 3
#define PLATFORM_QID_DISCARD 4

// String ids of the strings package.
#define PLATFORM_STR_LANGUAGE_NAME 1
#define PLATFORM_STR_FORM_SET_TITLE 2
#define PLATFORM_STR_FORM_SET_HELP 3
#define PLATFORM_STR_FORM_TITLE 4
#define PLATFORM_STR_CURRENT_PROMPT 5
#define PLATFORM_STR_CURRENT_HELP 6
#define PLATFORM_STR_NEXT_PROMPT 7
#define PLATFORM_STR_NEXT_HELP 8
#define PLATFORM_STR_COMMIT 9
#define PLATFORM_STR_DISCARD 10

#define PLATFORM_FORM_PACKAGE_SIZE 178
#define PLATFORM_STRING_PACKAGE_SIZE 999
extern const PackageArray<PLATFORM_FORM_PACKAGE_SIZE> PlatformFormPackage;
extern const PackageArray<PLATFORM_STRING_PACKAGE_SIZE> PlatformStringPackage;

// ---- Driver-wide state (from start-up to unload) ----

// One mode of the graphics output the list was built from: entry i is mode i.
struct ResolutionEntry {
  UINT32 Width;
  UINT32 Height;
};

extern EFI_HANDLE PlatformDriverHandle;  // the image handle; carries the form's device path
extern UINT64 ResolutionCount;           // 0 until a list is built
extern ResolutionEntry *ResolutionList;  // pool; freed at unload
extern EFI_HII_HANDLE PlatformHiiHandle;
extern EFI_HII_CONFIG_ACCESS_PROTOCOL PlatformConfigAccess;
extern EFI_EVENT PlatformGraphicsOutputEvent;          // null once the list is built
extern VOID *PlatformGraphicsOutputRegistration;       // null once the list is built
extern BOOLEAN PlatformEarlierOutputsTried;            // the outputs installed before start-up were tried
extern VOID *PlatformHobList;                          // null when the system table has none
extern PLATFORM_CONFIG_DB_PROTOCOL *PlatformConfigDb;  // located on first use

// The configuration table that start-up passes on from the HOB list.
inline constexpr EFI_GUID HandoffTableGuid = {
    0x95305139, 0xB20F, 0x4723, {0x84, 0x25, 0x62, 0x7C, 0x88, 0x8F, 0xF1, 0x21}};

// Database tokens written at start-up.
#define PLATFORM_TOKEN_VIDEO_HORIZONTAL 42
#define PLATFORM_TOKEN_SETUP_VIDEO_HORIZONTAL 37
#define PLATFORM_TOKEN_VIDEO_VERTICAL 43
#define PLATFORM_TOKEN_SETUP_VIDEO_VERTICAL 38
#define PLATFORM_TOKEN_RESOLUTION_FROM_SETUP 54

// ---- Operations ----

// MainFormState from the stored preference and the resolution list.
EFI_STATUS FillFormStateFromStorage(MainFormState *State);

EFI_STATUS EFIAPI PlatformSetupExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                             EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI PlatformSetupRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                           EFI_STRING *Progress);
EFI_STATUS EFIAPI PlatformSetupCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                        EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                        EFI_BROWSER_ACTION_REQUEST *ActionRequest);

extern "C" EFI_STATUS EFIAPI PlatformSetupEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PlatformSetupUnload(EFI_HANDLE ImageHandle);

// The graphics-output watch: builds ResolutionList and the one-of from the
// first graphics output whose modes can all be read.
VOID EFIAPI OnGraphicsOutputInstalled(EFI_EVENT Event, VOID *Context);

// Internal steps, shared by the files of this module.
VOID PlatformSetupPublishPreference();
VOID PlatformSetupInstallHandoffTable();
EFI_STATUS PlatformSetupBuildResolutionOneOf();
