// HII: package formats, the database, string and configuration-routing
// protocols, configuration access and the form browser (UEFI 2.10,
// chapters 33 to 35).
#pragma once

#include "support/uefi/device_path.h"
#include "support/uefi/system_table.h"

// The handle is opaque and must not be dereferenced. As a plain VOID pointer it accepts any
// non-const object pointer without a cast, so the compiler will not catch a wrong handle.
typedef VOID *EFI_HII_HANDLE;
// These identifiers are all aliases of one integer type. Passing a form number where a question
// number belongs compiles without a warning.
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;

// Section 33.3.1: 24-bit length, 8-bit type.
struct EFI_HII_PACKAGE_HEADER {
  // The first bit-field takes the low bits, so Length is bits 0 to 23 and Type bits 24 to 31. A
  // string package of 0x50 bytes is the word 0x04000050, stored as 50 00 00 04. Length includes
  // these four header bytes and cannot exceed 0xFFFFFF.
  UINT32 Length : 24;
  UINT32 Type : 8;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4, "package header");

// PackageLength covers the whole list, this header included. The packages follow at byte 20, each
// found by adding the Length of the one before, so a list holding nothing but its end package is
// 20 + 4 = 24 bytes.
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header");

// This value is a search filter for the calls that take a PackageType; it does not occur as the
// type of a stored package.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
// With this type a PackageGuid narrows the search further; for the other types the GUID argument
// is expected to be null.
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
// The end package is a bare header of length 4. A walk through a list stops at it, so a list built
// without one would be read past its last package.
#define EFI_HII_PACKAGE_END 0xDF

// Section 33.3.6: the string package header, followed by the ASCII language.
struct __attribute__((packed)) EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  // CHAR8 Language[] follows.
};
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 46, "string package header");

#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32

// The type stays incomplete, so this header allows pointers to it but not its size or members.
// Callers that do not care about fonts pass null.
struct EFI_FONT_INFO;

// Section 34.8: the HII database.
struct EFI_HII_DATABASE_PROTOCOL;
typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                      const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                         const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                        const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                        EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                          UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                             const EFI_GUID *PackageGuid,
                                                             EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             EFI_HANDLE *NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                               EFI_HANDLE NotificationHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                                        UINT16 *KeyboardLayoutLength, VOID *KeyboardLayout);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE *DriverHandle);
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
#define HII_AT(type, member, index) static_assert(offsetof(type, member) == 8 * (index), #type "." #member)
HII_AT(EFI_HII_DATABASE_PROTOCOL, NewPackageList, 0);
HII_AT(EFI_HII_DATABASE_PROTOCOL, RemovePackageList, 1);
HII_AT(EFI_HII_DATABASE_PROTOCOL, UpdatePackageList, 2);
HII_AT(EFI_HII_DATABASE_PROTOCOL, ListPackageLists, 3);
HII_AT(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists, 4);
HII_AT(EFI_HII_DATABASE_PROTOCOL, RegisterPackageNotify, 5);
HII_AT(EFI_HII_DATABASE_PROTOCOL, UnregisterPackageNotify, 6);
HII_AT(EFI_HII_DATABASE_PROTOCOL, FindKeyboardLayouts, 7);
HII_AT(EFI_HII_DATABASE_PROTOCOL, GetKeyboardLayout, 8);
HII_AT(EFI_HII_DATABASE_PROTOCOL, SetKeyboardLayout, 9);
HII_AT(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle, 10);
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88, "HII database size");

// Section 34.3: HII strings.
struct EFI_HII_STRING_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                                               const CHAR16 *LanguageName, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                               UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, const CHAR8 *Language, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                  CHAR8 *Languages, UINTN *LanguagesSize);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                      const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                                      UINTN *SecondaryLanguagesSize);
struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
HII_AT(EFI_HII_STRING_PROTOCOL, NewString, 0);
HII_AT(EFI_HII_STRING_PROTOCOL, GetString, 1);
HII_AT(EFI_HII_STRING_PROTOCOL, SetString, 2);
HII_AT(EFI_HII_STRING_PROTOCOL, GetLanguages, 3);
HII_AT(EFI_HII_STRING_PROTOCOL, GetSecondaryLanguages, 4);
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40, "HII string size");

// Section 35.4: configuration routing. Inputs are const strings; a Progress
// result points into the caller's input.
struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HII_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request,
                                                   EFI_STRING *Progress, EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                 const CHAR16 *Configuration, EFI_STRING *Progress);
typedef EFI_STATUS(EFIAPI *EFI_HII_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const CHAR16 *ConfigRequest, const UINT8 *Block, UINTN BlockSize,
                                                    EFI_STRING *Config, EFI_STRING *Progress);
typedef EFI_STATUS(EFIAPI *EFI_HII_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                                    EFI_STRING *Progress);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp,
                                                const EFI_GUID *Guid, const CHAR16 *Name,
                                                const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId,
                                                EFI_STRING *AltCfgResp);
struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
HII_AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, ExtractConfig, 0);
HII_AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, ExportConfig, 1);
HII_AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, RouteConfig, 2);
HII_AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig, 3);
HII_AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock, 4);
HII_AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, GetAltConfig, 5);
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48, "config routing size");

// Section 33.3.8.3: the value a question callback receives.
struct __attribute__((packed)) EFI_HII_TIME {
  UINT8 Hour, Minute, Second;
};
struct __attribute__((packed)) EFI_HII_DATE {
  // The two-byte year comes first, so the date takes 4 bytes and Month is at offset 2.
  UINT16 Year;
  UINT8 Month, Day;
};
struct __attribute__((packed)) EFI_HII_REF {
  // The members add up to 2 + 2 + 16 + 2 = 22 bytes. Natural alignment would pad this to 24, which
  // packing prevents.
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  // This is a string identifier for the text form of a device path, not a pointer to a path.
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_HII_REF) == 22, "EFI_HII_REF");
// The members overlap, and nothing inside the union says which one is valid; the Type passed along
// with it does. The largest member has 22 bytes, but u64 aligns the union to 8, hence the size of
// 24.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  // The text itself is not here: it has to be fetched with GetString, using the package list of
  // the form.
  EFI_STRING_ID string;
  EFI_HII_REF ref;
};
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 24, "EFI_IFR_TYPE_VALUE");

// For the four numeric types the width in bytes is 1 shifted left by the type value: type 2 gives
// 4 bytes, held in u32. Reading a wider member than the type names would pick up unrelated bytes.
#define EFI_IFR_TYPE_NUM_SIZE_8 0x00
#define EFI_IFR_TYPE_NUM_SIZE_16 0x01
#define EFI_IFR_TYPE_NUM_SIZE_32 0x02
#define EFI_IFR_TYPE_NUM_SIZE_64 0x03
#define EFI_IFR_TYPE_BOOLEAN 0x04
#define EFI_IFR_TYPE_TIME 0x05
#define EFI_IFR_TYPE_DATE 0x06
#define EFI_IFR_TYPE_STRING 0x07
// The union has no member for this type, for UNDEFINED or for BUFFER, so a callback should not
// read Value as if it held one.
#define EFI_IFR_TYPE_OTHER 0x08
#define EFI_IFR_TYPE_UNDEFINED 0x09
#define EFI_IFR_TYPE_ACTION 0x0A
#define EFI_IFR_TYPE_BUFFER 0x0B
#define EFI_IFR_TYPE_REF 0x0C

// Section 35.5: configuration access, which each form's driver offers.
typedef UINTN EFI_BROWSER_ACTION;
// Sent before a new value is accepted, so an error returned from the callback can still refuse it.
// CHANGED comes after that point, when the value has been taken.
#define EFI_BROWSER_ACTION_CHANGING 0
#define EFI_BROWSER_ACTION_CHANGED 1
// Sent when the browser fetches a question's value, which gives the driver a chance to supply its
// own through Value.
#define EFI_BROWSER_ACTION_RETRIEVE 2
#define EFI_BROWSER_ACTION_FORM_OPEN 3
#define EFI_BROWSER_ACTION_FORM_CLOSE 4
#define EFI_BROWSER_ACTION_SUBMITTED 5

typedef UINTN EFI_BROWSER_ACTION_REQUEST;
// Zero asks the browser for nothing beyond its normal course.
#define EFI_BROWSER_ACTION_REQUEST_NONE 0
#define EFI_BROWSER_ACTION_REQUEST_RESET 1
#define EFI_BROWSER_ACTION_REQUEST_SUBMIT 2
#define EFI_BROWSER_ACTION_REQUEST_EXIT 3
// From here on, names with FORM concern the current form alone, where the plain SUBMIT and EXIT
// above concern the form set.
#define EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT 4
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT 5
#define EFI_BROWSER_ACTION_REQUEST_FORM_APPLY 6
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD 7
#define EFI_BROWSER_ACTION_REQUEST_RECONNECT 8
#define EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY 9

struct EFI_HII_CONFIG_ACCESS_PROTOCOL;
// The parameters mirror the routing protocol's ExtractConfig, which passes each part of a larger
// request to the driver it is addressed to. The distinct This type keeps the two apart.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                          const CHAR16 *Request, EFI_STRING *Progress,
                                                          EFI_STRING *Results);
// Progress should point to the start of Configuration if nothing was applied and to its terminator
// if everything was, so the caller can tell a partial failure from a complete one.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_ROUTE_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                        const CHAR16 *Configuration, EFI_STRING *Progress);
// Type tells which member of Value to use. Value can carry data both ways, depending on Action,
// and ActionRequest is an output that tells the browser what to do next.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_FORM_CALLBACK)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                         EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                                                         UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// Unlike the database and routing services, this table is supplied by the driver that owns the
// forms, and the browser calls into it.
struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
HII_AT(EFI_HII_CONFIG_ACCESS_PROTOCOL, ExtractConfig, 0);
HII_AT(EFI_HII_CONFIG_ACCESS_PROTOCOL, RouteConfig, 1);
HII_AT(EFI_HII_CONFIG_ACCESS_PROTOCOL, Callback, 2);
static_assert(sizeof(EFI_HII_CONFIG_ACCESS_PROTOCOL) == 24, "config access size");

// Section 35.6: the form browser.
struct EFI_SCREEN_DESCRIPTOR {
  // Both columns come before both rows, so a positional initialiser for an 80 by 25 screen reads
  // {0, 80, 0, 25}, not left, top, right, bottom.
  UINTN LeftColumn, RightColumn, TopRow, BottomRow;
};
struct EFI_FORM_BROWSER2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                                           UINTN HandleCount, EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                           const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                                  EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                                  const EFI_GUID *VariableGuid, const CHAR16 *VariableName);
struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
HII_AT(EFI_FORM_BROWSER2_PROTOCOL, SendForm, 0);
HII_AT(EFI_FORM_BROWSER2_PROTOCOL, BrowserCallback, 1);
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16, "form browser size");
#undef HII_AT
static_assert(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16, "package list header");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4, "string package header");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8, "string package header");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12, "string package header");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44, "string package header");
static_assert(offsetof(EFI_HII_REF, FormId) == 2, "EFI_HII_REF");
static_assert(offsetof(EFI_HII_REF, FormSetGuid) == 4, "EFI_HII_REF");
static_assert(offsetof(EFI_HII_REF, DevicePath) == 20, "EFI_HII_REF");

// Lookup compares all 16 bytes, so one wrong digit does not fail the build: the protocol is simply
// not found at run time.
inline constexpr EFI_GUID EfiHiiDatabaseProtocolGuid = {
    0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};
inline constexpr EFI_GUID EfiHiiStringProtocolGuid = {
    0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};
inline constexpr EFI_GUID EfiHiiConfigRoutingProtocolGuid = {
    0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};
// Many handles can carry this protocol, one for each driver with forms, so it is opened on a
// particular driver handle and not located as a single system-wide instance.
inline constexpr EFI_GUID EfiHiiConfigAccessProtocolGuid = {
    0x330D4706, 0xF2A0, 0x4E4F, {0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85}};
inline constexpr EFI_GUID EfiFormBrowser2ProtocolGuid = {
    0xB9D4C360, 0xBCFB, 0x4F9B, {0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58}};
