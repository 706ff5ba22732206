// What the earlier boot phases hand to DXE drivers: the platform
// configuration database protocol, through which a driver leaves values for
// later boot stages under the platform's token numbers, and the
// configuration table that holds the HOB list.
#pragma once

#include "support/uefi/base.h"

struct PLATFORM_CONFIG_DB_PROTOCOL;

// The operations this system calls. Each takes the token number first (no
// instance argument). The other members of the table are never called here;
// their arguments are left unstated.
typedef EFI_STATUS(EFIAPI *PLATFORM_CONFIG_DB_SET_8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PLATFORM_CONFIG_DB_SET_32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PLATFORM_CONFIG_DB_OPERATION)();

// A table of operations: position 15 sets an 8-bit value, position 17 a
// 32-bit value. The real table may be longer; nothing past position 17 is
// used.
struct PLATFORM_CONFIG_DB_PROTOCOL {
  PLATFORM_CONFIG_DB_OPERATION Other0To14[15];
  PLATFORM_CONFIG_DB_SET_8 Set8;
  PLATFORM_CONFIG_DB_OPERATION Other16;
  PLATFORM_CONFIG_DB_SET_32 Set32;
};
static_assert(offsetof(PLATFORM_CONFIG_DB_PROTOCOL, Other0To14) == 0, "configuration database layout");
static_assert(offsetof(PLATFORM_CONFIG_DB_PROTOCOL, Set8) == 15 * 8, "configuration database layout");
static_assert(offsetof(PLATFORM_CONFIG_DB_PROTOCOL, Other16) == 16 * 8, "configuration database layout");
static_assert(offsetof(PLATFORM_CONFIG_DB_PROTOCOL, Set32) == 17 * 8, "configuration database layout");
static_assert(sizeof(PLATFORM_CONFIG_DB_PROTOCOL) == 18 * 8, "configuration database size");

inline constexpr EFI_GUID PlatformConfigDbProtocolGuid = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

// The system table's configuration table entry whose table is the HOB list
// that the PEI phase left (PI specification, volume 3, chapter 5; pi_pei.h
// has the HOB layouts).
inline constexpr EFI_GUID EfiHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
