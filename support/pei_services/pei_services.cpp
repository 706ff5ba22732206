/*
 * Recovers the services pointer through the processor's IDTR.
 */
#include "support/pei_services/pei_services.h"

#include "support/cpu/cpu.h"

const EFI_PEI_SERVICES **EFIAPI PeiServicesTablePointer(VOID) {
  IA32_DESCRIPTOR Idtr;
  CpuReadIdtr(&Idtr);
  const EFI_PEI_SERVICES **Services;
  // A byte copy needs no alignment of Idtr.Base.
  __builtin_memcpy(&Services, reinterpret_cast<const VOID *>(Idtr.Base - sizeof(Services)), sizeof(Services));
  return Services;
}
