// How PEI modules reach the PEI core.
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/pi_pei.h"

// The address of the pointer to the PEI services table. On x64 the PEI core
// keeps it in the eight bytes just below the base of the interrupt descriptor
// table, so a module finds it without being handed it.
const EFI_PEI_SERVICES **EFIAPI PeiServicesTablePointer(VOID);
