// Finding a GUID-extension HOB in a HOB list, as a PEI module has it from
// GetHobList and a DXE driver from the configuration table.
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/pi_pei.h"

// The first GUID-extension HOB named Name in the list at HobList. The list
// starts with the phase hand-off table, whose EfiEndOfHobList is the address
// of the list's end HOB: the walk stops there or at an end HOB met before
// it. A HOB shorter than its header, or one that would reach past the end
// the table gives, makes the list malformed: no HOB length can lead the walk
// past it. A GUID-extension HOB too short for its name is passed over.
//   EFI_SUCCESS           *Data is the HOB's data (after its name) and
//                         *DataSize its length
//   EFI_NOT_FOUND         no such HOB, or no list (HobList null)
//   EFI_VOLUME_CORRUPTED  the list is malformed before such a HOB, or does
//                         not start with a hand-off table
EFI_STATUS EFIAPI FindGuidHob(const VOID *HobList, const EFI_GUID *Name, const UINT8 **Data, UINTN *DataSize);
