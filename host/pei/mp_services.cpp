// The multiprocessor services PPI.
#include "host/pei/mp_services.h"

#include <stdexcept>

namespace quna {

// The core keeps pointers to the members set here, so this object must outlive their use.
MpServices::MpServices(PeiCore &core) : core_(core) {
  instance_.ppi = {NotOffered, NotOffered, NotOffered, NotOffered, NotOffered, NotOffered, NotOffered, RunOnAllCpus};
  instance_.owner = this;
  descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                 const_cast<EFI_GUID *>(&MpServicesPpiGuid), &instance_.ppi};
  if (core.InstallPpi(&descriptor_) != EFI_SUCCESS) throw std::runtime_error("cannot install the MP services PPI");
}

std::vector<MpServices::Run> MpServices::Runs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_;
}

EFI_STATUS EFIAPI MpServices::RunOnAllCpus(MP_SERVICES_PPI *This, MP_PROCEDURE procedure, UINTN timeout,
                                           VOID *argument) {
  MpServices *self = reinterpret_cast<Instance *>(This)->owner;
  if (procedure == nullptr) return EFI_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->runs_.push_back({procedure, timeout, argument});
  }
  self->core_.SimulatedMachine().RunOnAllCpus(procedure, argument);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MpServices::NotOffered(MP_SERVICES_PPI *) { return EFI_UNSUPPORTED; }

}  // namespace quna
