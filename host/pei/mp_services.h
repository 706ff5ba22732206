// The multiprocessor services PPI of the simulated platform: RunOnAllCpus runs
// a procedure on every simulated processor at once, each on its own thread.
// The other members are not offered.
#pragma once

#include <mutex>
#include <vector>

#include "host/pei/pei_core.h"
#include "support/uefi/s3.h"

namespace quna {

class MpServices {
 public:
  explicit MpServices(PeiCore &core);
  MpServices(const MpServices &) = delete;
  MpServices &operator=(const MpServices &) = delete;

  struct Run {
    MP_PROCEDURE procedure;
    UINTN timeout;
    VOID *argument;
  };
  std::vector<Run> Runs() const;

 private:
  struct Instance {
    MP_SERVICES_PPI ppi;
    MpServices *owner;
  };
  static EFI_STATUS EFIAPI RunOnAllCpus(MP_SERVICES_PPI *This, MP_PROCEDURE procedure, UINTN timeout, VOID *argument);
  static EFI_STATUS EFIAPI NotOffered(MP_SERVICES_PPI *This);

  PeiCore &core_;
  Instance instance_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
  mutable std::mutex mutex_;
  std::vector<Run> runs_;
};

}  // namespace quna
