// Code outside the system that firmware transfers control to (the SMM resume
// code, the boot-script executor, the OS waking vectors), placed at guest
// addresses of its own, and the host side of support/cpu/transfer.h:
// each transfer records how its target was entered and runs the code placed
// there. A transfer to an address where nothing is placed ends the scenario.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "host/machine/machine.h"
#include "support/cpu/transfer.h"

namespace quna {

enum class TransferKind {
  NewStack,  // CpuSwitchStackAndCall: 64-bit, on a new stack
  Flat32,    // CpuFarReturnToFlat32: 32-bit protected mode, paging off
};

// How a target was entered. Trivially destructible, so that a scenario may
// end (longjmp) while one is on the stack.
struct TransferRecord {
  TransferKind kind;
  uint64_t entry;
  uint64_t context1, context2;
  uint64_t stack_top;
  uint16_t selector;        // Flat32: the code segment of the far return
  uint16_t cs;              // the code segment at the transfer
  bool interrupts_enabled;  // the interrupt flag at the transfer
  IA32_DESCRIPTOR gdtr;     // the GDT register at the transfer
  uint16_t data_selector;
  std::array<uint8_t, 40> piece;  // Flat32: the 32-bit code copied below the stack top
};

class GuestCode {
 public:
  using Code = std::function<void(const TransferRecord &)>;
  GuestCode();
  ~GuestCode();
  GuestCode(const GuestCode &) = delete;
  GuestCode &operator=(const GuestCode &) = delete;
  static GuestCode *Current();

  // Places code at an address; a transfer there runs it. Code that returns
  // hands back to the transfer, which goes on as the real instructions would.
  void Place(uint64_t address, Code code);
  std::vector<TransferRecord> Transfers() const;

  // Used by the host transfers.
  void Record(const TransferRecord &record);
  const Code *Find(uint64_t address) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, Code> code_;
  std::vector<TransferRecord> transfers_;
};

}  // namespace quna
