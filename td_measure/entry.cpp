// The module's entry point: the chipset's ACPI PM block first, then the
// measurement service, offered only inside a trust domain.
#include "support/crypto/sha384.h"
#include "support/guest_io/guest_io.h"
#include "support/pei_services/pei_services.h"
#include "td_measure/td_measure.h"

extern "C" EFI_STATUS EFIAPI TdMeasureEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  // Each boot starts afresh: no digest of an earlier boot stays behind.
  MeasurementReset();
  EnableAcpiPmIo();
  if (!ProbeTdxGuest()) return EFI_UNSUPPORTED;
  Sha384ChooseRounds();  // the fastest round path this processor has
  const EFI_PEI_SERVICES **Services = PeiServicesTablePointer();
  return (*Services)->InstallPpi(Services, &MeasurementPpiDescriptor);
}
