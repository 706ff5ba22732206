// The platform's PPIs on the SMM path: MM access (one SMRAM region) and the
// multiprocessor services (this machine has one processor).
#include "harness/harness.h"
#include "support/uefi/s3.h"

static EFI_STATUS MmAccess(const CHAR8 *What, UINTN Index) {
  EFI_STATUS Status = Index == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  Say("mm-access: %a index=%d status=%a", What, Index, StatusText(Status).Text);
  return Status;
}
static EFI_STATUS EFIAPI MmOpen(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *, UINTN Index) {
  return MmAccess("open", Index);
}
static EFI_STATUS EFIAPI MmClose(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *, UINTN Index) {
  return MmAccess("close", Index);
}
static EFI_STATUS EFIAPI MmLock(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *, UINTN Index) {
  return MmAccess("lock", Index);
}
static EFI_STATUS EFIAPI MmCapabilities(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *, UINTN *,
                                        EFI_SMRAM_DESCRIPTOR *) {
  Fail("mm-access: unexpected call of GetCapabilities");
}
static EFI_PEI_MM_ACCESS_PPI MmAccessPpi = {MmOpen, MmClose, MmLock, MmCapabilities, FALSE, FALSE};

static EFI_STATUS EFIAPI MpUnused(MP_SERVICES_PPI *) { Fail("mp: unexpected call of a member other than the eighth"); }
static EFI_STATUS EFIAPI MpRunOnAllCpus(MP_SERVICES_PPI *, MP_PROCEDURE Procedure, UINTN Timeout, VOID *Argument) {
  const LoadedImage *Image = ImageAt(reinterpret_cast<UINT64>(Procedure));
  Say("mp: run-on-all-cpus procedure-image=%a timeout=%d argument=0x%lx", Image != nullptr ? Image->Name : "none",
      Timeout, reinterpret_cast<UINT64>(Argument));
  Procedure(Argument);
  return EFI_SUCCESS;
}
static MP_SERVICES_PPI MpPpi = {MpUnused, MpUnused, MpUnused, MpUnused, MpUnused, MpUnused, MpUnused, MpRunOnAllCpus};

EFI_PEI_PPI_DESCRIPTOR PlatformPpis[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID *>(&EfiPeiMmAccessPpiGuid), &MmAccessPpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID *>(&MpServicesPpiGuid),
     &MpPpi},
};
