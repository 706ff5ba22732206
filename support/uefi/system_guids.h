// The GUIDs this system's modules define for themselves, here so that the one
// table of GUID names (guid_names.h) can name them; each module's public
// header includes this one.
#pragma once

#include "support/uefi/base.h"

// TdMeasure: its measurement PPI and the name of every event-record HOB.
inline constexpr EFI_GUID MeasurementPpiGuid = {
    0x8C8F17C3, 0xBB8D, 0x4D4E, {0x96, 0x0E, 0xD3, 0x33, 0xCF, 0x2B, 0xCB, 0x20}};
inline constexpr EFI_GUID CcEventHobGuid = {
    0x20F8FD36, 0x6D00, 0x40FB, {0xB7, 0x04, 0xD1, 0x2C, 0x15, 0x3C, 0x62, 0xEB}};

// PlatformSetup: vendor GUID of "PlatformConfig", also the form set and
// varstore GUID.
inline constexpr EFI_GUID PlatformSettingsGuid = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};

// VlanSetup: the form set (also the varstore and package list GUID) and the
// GUID under which a managed controller carries its context.
inline constexpr EFI_GUID VlanFormSetGuid = {
    0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
inline constexpr EFI_GUID VlanContextGuid = {
    0xE4F61863, 0xFE2C, 0x4B56, {0xA8, 0xF4, 0x08, 0x51, 0x9B, 0xC4, 0x39, 0xDF}};
