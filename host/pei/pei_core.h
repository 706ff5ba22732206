// The simulated PEI core: a real EFI_PEI_SERVICES table whose services work
// on this object, the PPI database, the HOB list in guest memory (hand-off
// table first, end-of-list HOB last), the PEI pool carved from it as memory
// pool HOBs, the boot mode and a record of status codes. The pointer to the
// table's pointer stands in the eight bytes below the boot processor's IDT,
// where PEI modules look for it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/machine/fault.h"
#include "host/machine/machine.h"
#include "support/uefi/pi_pei.h"

namespace quna {

struct PpiRecord {
  const EFI_PEI_PPI_DESCRIPTOR *descriptor;
  EFI_GUID guid;
  VOID *ppi;
};

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  std::optional<EFI_GUID> caller;
  bool has_data;
};

// How an injected CreateHob failure looks to the caller.
enum class HobFault {
  Status,    // the given error status, no HOB
  NullHob,   // success, but no HOB
  ShortHob,  // success with a HOB 8 bytes shorter than asked for
};

struct PeiCoreConfig {
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  uint64_t memory_base = kPeiMemoryBase;  // the HOB list and the pool
  uint64_t memory_size = kPeiMemorySize;
  uint64_t idt_base = kIdtBase;
};

class PeiCore {
 public:
  explicit PeiCore(Machine &machine, const PeiCoreConfig &config = {});
  PeiCore(const PeiCore &) = delete;
  PeiCore &operator=(const PeiCore &) = delete;

  // What a PEI module's entry point receives as its second argument.
  const EFI_PEI_SERVICES **services() { return &slot_.table; }
  const EFI_PEI_SERVICES &ServicesTable() const { return table_; }
  Machine &SimulatedMachine() { return machine_; }

  EFI_HOB_HANDOFF_INFO_TABLE *HandoffTable() { return phit_; }
  EFI_BOOT_MODE BootMode() const;
  std::vector<PpiRecord> Ppis() const;
  bool IsInstalled(const EFI_GUID &guid) const;
  std::vector<StatusCodeRecord> StatusCodes() const;
  // The names of the services called, in order.
  std::vector<std::string> Calls() const;

  // Fault injection: after `skip` calls pass, the next `count` fail.
  void FailCreateHob(HobFault kind, EFI_STATUS status = EFI_OUT_OF_RESOURCES, unsigned count = 1, unsigned skip = 0);
  void FailAllocatePool(unsigned count = 1, unsigned skip = 0);
  void FailInstallPpi(EFI_STATUS status = EFI_OUT_OF_RESOURCES, unsigned count = 1, unsigned skip = 0);

  // Runs after each successful InstallPpi (the dispatcher looks again).
  std::function<void()> on_install;

  // The services, reached through the table.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *list);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *old_ppi, const EFI_PEI_PPI_DESCRIPTOR *new_ppi);
  EFI_STATUS LocatePpi(const EFI_GUID *guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi);
  EFI_STATUS GetBootMode(EFI_BOOT_MODE *mode);
  EFI_STATUS SetBootMode(EFI_BOOT_MODE mode);
  EFI_STATUS GetHobList(VOID **list);
  EFI_STATUS CreateHob(UINT16 type, UINT16 length, VOID **hob);
  EFI_STATUS AllocatePool(UINTN size, VOID **buffer);
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID *caller, const EFI_STATUS_CODE_DATA *data);

  // The entry guard of every service: traces the call and checks that the
  // caller passed this core's table pointer. Returns the core, or null.
  static PeiCore *Enter(const EFI_PEI_SERVICES **services, const char *name);
  void Trace(const char *name);

  // Largest HOB: the 16-bit length rounded down to a multiple of 8.
  static constexpr uint32_t kMaxHobLength = 0xFFF8;

 private:
  // The pointer to the table, followed by the core it belongs to, so that a
  // service finds its core from the pointer it is given.
  struct Slot {
    const EFI_PEI_SERVICES *table;
    PeiCore *core;
  };

  // Appends a HOB of `length` bytes (already a multiple of 8) before the
  // end-of-list HOB; null when it does not fit.
  EFI_HOB_GENERIC_HEADER *AppendHob(UINT16 type, uint32_t length);

  Machine &machine_;
  PeiCoreConfig config_;
  EFI_PEI_SERVICES table_{};
  Slot slot_{};
  EFI_HOB_HANDOFF_INFO_TABLE *phit_ = nullptr;

  mutable std::mutex mutex_;
  std::vector<PpiRecord> ppis_;
  std::vector<StatusCodeRecord> status_codes_;
  std::vector<std::string> calls_;
  FaultCounter create_hob_fault_, allocate_pool_fault_, install_ppi_fault_;
  EFI_STATUS install_ppi_fault_status_ = EFI_OUT_OF_RESOURCES;
  HobFault create_hob_fault_kind_ = HobFault::Status;
  EFI_STATUS create_hob_fault_status_ = EFI_OUT_OF_RESOURCES;
};

}  // namespace quna
