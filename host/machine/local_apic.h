// The local APICs of the simulated machine, as far as firmware uses them: the
// ID and interrupt command registers, memory-mapped at the APIC base in xAPIC
// mode and as MSRs in x2APIC mode. Each processor reaches its own APIC. Every
// command is recorded, and every SMI with the processors it reached.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "host/machine/machine.h"

namespace quna {

struct ApicCommand {
  unsigned sender;                // index of the processor that wrote the command register
  ApicMode mode;                  // the register interface it used
  uint32_t command;               // the low 32 bits of the interrupt command
  uint32_t destination;           // the destination APIC ID (xAPIC: bits 31:24 of the high word)
  std::vector<uint32_t> targets;  // APIC IDs of the processors that got it
  bool IsSmi() const { return (command & 0x700) == 0x200; }
};

class LocalApic {
 public:
  static constexpr uint64_t kBase = 0xFEE00000;
  static constexpr uint32_t kIdRegister = 0x20;
  static constexpr uint32_t kIcrLow = 0x300;
  static constexpr uint32_t kIcrHigh = 0x310;
  static constexpr uint32_t kDeliveryPending = 0x1000;

  // Attaches the APICs to the machine (the MMIO page at kBase, the x2APIC MSRs).
  explicit LocalApic(Machine &machine);
  ~LocalApic();
  LocalApic(const LocalApic &) = delete;
  LocalApic &operator=(const LocalApic &) = delete;

  // How many reads of the low command word show the delivery-status bit after
  // a command is written (default 2), and how many show it before any command.
  void SetPendingReads(unsigned after_command, unsigned initially = 0);
  // The high command word of a processor, as firmware would find it.
  void SetIcrHigh(unsigned cpu, uint32_t value);
  uint32_t IcrHigh(unsigned cpu) const;

  std::vector<ApicCommand> Commands() const;
  std::vector<ApicCommand> Smis() const;

 private:
  struct State {
    uint32_t icr_low = 0, icr_high = 0;
    unsigned pending = 0;
  };
  uint32_t ReadMmio(uint64_t address);
  void WriteMmio(uint64_t address, uint32_t value);
  void Deliver(Processor &sender, ApicMode mode, uint32_t command, uint32_t destination);

  Machine &machine_;
  int mmio_id_;
  mutable std::mutex mutex_;
  std::vector<State> state_;
  unsigned pending_after_command_ = 2;
  std::vector<ApicCommand> commands_;
};

}  // namespace quna
