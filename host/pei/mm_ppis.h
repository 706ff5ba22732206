// The MM side of the simulated platform as the PEI phase meets it: the MM
// access PPI (open, close and lock a few SMRAM regions), the MM communication
// PPI (every message recorded), and the SMRAM HOB that announces SMM to the
// S3 resume.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/pei/pei_core.h"
#include "support/uefi/s3.h"

namespace quna {

class MmAccess {
 public:
  // Installs the PPI with `regions` SMRAM descriptors.
  MmAccess(PeiCore &core, unsigned regions = 2);
  MmAccess(const MmAccess &) = delete;
  MmAccess &operator=(const MmAccess &) = delete;

  // A faulty PPI that accepts every index, however large.
  void AcceptEveryIndex(bool accept) { accept_every_index_ = accept; }

  struct Counts {
    unsigned opened = 0, closed = 0, locked = 0;  // successful calls
    unsigned calls = 0;                           // all calls
  };
  Counts CallCounts() const;
  // "open 0", "close 1", "lock 0", ... in the order they came, with the result.
  std::vector<std::string> Log() const;
  bool IsOpen(unsigned region) const;
  bool IsLocked(unsigned region) const;

  // SMRAM as the emulated chipsets show it: code outside SMM sees [base,
  // base + size) only while region 0 is open, and all ones while it is
  // closed. SmmRead and SmmWrite reach the range as code in SMM does, open or
  // closed (and any other address as it is). Called once, before any open.
  void HideWhileClosed(uint64_t base, uint64_t size);
  void SmmRead(uint64_t address, void *data, uint64_t length) const;
  void SmmWrite(uint64_t address, const void *data, uint64_t length);

 private:
  struct Instance {
    EFI_PEI_MM_ACCESS_PPI ppi;  // first: the services find the instance from This
    MmAccess *owner;
  };
  static EFI_STATUS EFIAPI Open(const EFI_PEI_SERVICES **ps, EFI_PEI_MM_ACCESS_PPI *This, UINTN index);
  static EFI_STATUS EFIAPI Close(const EFI_PEI_SERVICES **ps, EFI_PEI_MM_ACCESS_PPI *This, UINTN index);
  static EFI_STATUS EFIAPI Lock(const EFI_PEI_SERVICES **ps, EFI_PEI_MM_ACCESS_PPI *This, UINTN index);
  static EFI_STATUS EFIAPI GetCapabilities(const EFI_PEI_SERVICES **ps, EFI_PEI_MM_ACCESS_PPI *This, UINTN *size,
                                           EFI_SMRAM_DESCRIPTOR *map);
  EFI_STATUS Operate(const char *what, const EFI_PEI_SERVICES **ps, UINTN index);
  // Moves the hidden range's bytes between guest memory and the shadow.
  void Show(bool shown);

  PeiCore &core_;
  Instance instance_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
  bool accept_every_index_ = false;
  mutable std::mutex mutex_;
  std::vector<bool> open_, locked_;
  uint64_t hidden_base_ = 0, hidden_size_ = 0;
  bool shown_ = true;            // guest memory holds the range's bytes
  std::vector<uint8_t> shadow_;  // the range's bytes while it is hidden
  Counts counts_;
  std::vector<std::string> log_;
};

struct MmMessage {
  EFI_GUID guid;
  UINTN message_length;
  UINTN size;  // the size passed with the buffer
};

class MmCommunication {
 public:
  explicit MmCommunication(PeiCore &core);
  MmCommunication(const MmCommunication &) = delete;
  MmCommunication &operator=(const MmCommunication &) = delete;
  std::vector<MmMessage> Messages() const;

 private:
  struct Instance {
    EFI_PEI_MM_COMMUNICATION_PPI ppi;
    MmCommunication *owner;
  };
  static EFI_STATUS EFIAPI Communicate(const EFI_PEI_MM_COMMUNICATION_PPI *This, VOID *buffer, UINTN *size);

  Instance instance_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
  mutable std::mutex mutex_;
  std::vector<MmMessage> messages_;
};

// Adds the SMRAM HOB: a GUID-extension HOB named after the S3 resume context
// address item, carrying one descriptor. `length` other than 0 makes a HOB of
// that length instead (a damaged one). Returns the HOB.
EFI_HOB_GUID_TYPE *AddSmramHob(PeiCore &core, const EFI_SMRAM_DESCRIPTOR &descriptor, UINT16 length = 0);

}  // namespace quna
