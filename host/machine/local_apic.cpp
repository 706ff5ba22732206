// The local APIC model: xAPIC registers in the MMIO page, x2APIC registers as
// MSRs, and delivery of interrupt commands to the simulated processors.
#include "host/machine/local_apic.h"

#include <cstdio>

namespace quna {

namespace {
constexpr uint32_t kMsrX2ApicId = 0x802;
constexpr uint32_t kMsrX2ApicIcr = 0x830;
constexpr uint64_t kRegisterPage = 0x1000;  // the xAPIC registers fill one page

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)value);
  return text;
}
}  // namespace

LocalApic::LocalApic(Machine &machine) : machine_(machine), state_(machine.CpuCount()) {
  mmio_id_ = machine.MapMmio(
      kBase, kRegisterPage,
      {[this](uint64_t a) { return ReadMmio(a); }, [this](uint64_t a, uint32_t v) { WriteMmio(a, v); }});
  // The x2APIC registers answer only in x2APIC mode; in xAPIC mode the
  // processor would fault, which the machine notes.
  machine.SetMsrHook(
      kMsrX2ApicId, 1,
      {[this](Processor &cpu, uint32_t) -> uint64_t {
         if (machine_.ApicModeInUse() != ApicMode::X2Apic) machine_.NoteViolation("x2APIC ID read in xAPIC mode");
         return cpu.apic_id;
       },
       [this](Processor &, uint32_t, uint64_t) { machine_.NoteViolation("write of the read-only x2APIC ID"); }});
  machine.SetMsrHook(kMsrX2ApicIcr, 1,
                     {[this](Processor &cpu, uint32_t) -> uint64_t {
                        std::lock_guard<std::mutex> lock(mutex_);
                        const State &s = state_.at(cpu.index);
                        return (uint64_t)s.icr_high << 32 | s.icr_low;
                      },
                      [this](Processor &cpu, uint32_t, uint64_t value) {
                        if (machine_.ApicModeInUse() != ApicMode::X2Apic)
                          machine_.NoteViolation("x2APIC command written in xAPIC mode");
                        Deliver(cpu, ApicMode::X2Apic, (uint32_t)value, (uint32_t)(value >> 32));
                      }});
}

LocalApic::~LocalApic() { machine_.UnmapMmio(mmio_id_); }

// Both arguments count reads of the low command register that still show delivery as pending, the
// first after each xAPIC command, the second from now on.
void LocalApic::SetPendingReads(unsigned after_command, unsigned initially) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_after_command_ = after_command;
  for (State &s : state_) s.pending = initially;
}

void LocalApic::SetIcrHigh(unsigned cpu, uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.at(cpu).icr_high = value;
}

uint32_t LocalApic::IcrHigh(unsigned cpu) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.at(cpu).icr_high;
}

std::vector<ApicCommand> LocalApic::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<ApicCommand> LocalApic::Smis() const {
  std::vector<ApicCommand> smis;
  for (const ApicCommand &c : Commands())
    if (c.IsSmi()) smis.push_back(c);
  return smis;
}

uint32_t LocalApic::ReadMmio(uint64_t address) {
  Processor &cpu = machine_.CurrentProcessor();
  if (machine_.ApicModeInUse() != ApicMode::XApic) {
    machine_.NoteViolation("xAPIC register read in x2APIC mode at " + Hex(address));
    return 0xFFFFFFFF;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  State &s = state_.at(cpu.index);
  switch (address - kBase) {
    case kIdRegister: return cpu.apic_id << 24;
    case kIcrHigh: return s.icr_high;
    case kIcrLow: {
      uint32_t value = s.icr_low & ~kDeliveryPending;
      if (s.pending > 0) {
        --s.pending;
        value |= kDeliveryPending;
      }
      return value;
    }
    default: return 0;
  }
}

void LocalApic::WriteMmio(uint64_t address, uint32_t value) {
  Processor &cpu = machine_.CurrentProcessor();
  if (machine_.ApicModeInUse() != ApicMode::XApic) {
    machine_.NoteViolation("xAPIC register write in x2APIC mode at " + Hex(address));
    return;
  }
  uint32_t destination;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    State &s = state_.at(cpu.index);
    if (address - kBase == kIcrHigh) {
      s.icr_high = value;
      return;
    }
    if (address - kBase != kIcrLow) return;
    // A command written while the last is still being delivered is lost on
    // real parts; note it.
    if (s.pending > 0) machine_.NoteViolation("xAPIC command written while delivery was pending");
    destination = s.icr_high >> 24;
  }
  Deliver(cpu, ApicMode::XApic, value, destination);
}

void LocalApic::Deliver(Processor &sender, ApicMode mode, uint32_t command, uint32_t destination) {
  ApicCommand c{sender.index, mode, command, destination, {}};
  unsigned shorthand = (command >> 18) & 3;
  for (unsigned i = 0; i < machine_.CpuCount(); ++i) {
    Processor &p = machine_.Cpu(i);
    bool self = &p == &sender;
    bool hit = shorthand == 0 ? p.apic_id == destination : shorthand == 1 ? self : shorthand == 2 ? true : !self;
    if (hit) c.targets.push_back(p.apic_id);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  State &s = state_.at(sender.index);
  s.icr_low = command & ~kDeliveryPending;
  if (mode == ApicMode::XApic) s.pending = pending_after_command_;
  else s.icr_high = destination;
  commands_.push_back(std::move(c));
}

}  // namespace quna
