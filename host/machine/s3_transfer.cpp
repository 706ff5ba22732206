// The host transfers: they record the entry and call the code placed at the
// target. What would be a jump with no way back ends the scenario through
// Machine::Escape.
#include "host/machine/s3_transfer.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace quna {

namespace {
std::atomic<GuestCode *> g_code{nullptr};

TransferRecord Snapshot(TransferKind kind, uint64_t entry, uint64_t context1, uint64_t context2, uint64_t stack_top) {
  Processor &cpu = Machine::Current().CurrentProcessor();
  TransferRecord r{};
  r.kind = kind;
  r.entry = entry;
  r.context1 = context1;
  r.context2 = context2;
  r.stack_top = stack_top;
  r.cs = cpu.cs;
  r.interrupts_enabled = cpu.interrupts_enabled;
  r.gdtr = cpu.gdtr;
  r.data_selector = cpu.data_selector;
  return r;
}

// Runs the code placed at the record's entry; nothing there is a jump into
// the void, which ends the scenario.
void Enter(const TransferRecord &r) {
  GuestCode *code = GuestCode::Current();
  if (code) code->Record(r);
  const GuestCode::Code *target = code ? code->Find(r.entry) : nullptr;
  if (!target) Machine::Escape("transfer to an address with no code", r.entry);
  (*target)(r);
}
}  // namespace

GuestCode::GuestCode() {
  GuestCode *expected = nullptr;
  if (!g_code.compare_exchange_strong(expected, this))
    throw std::logic_error("only one set of guest code can exist at a time");
}

GuestCode::~GuestCode() { g_code = nullptr; }

GuestCode *GuestCode::Current() { return g_code.load(); }

void GuestCode::Place(uint64_t address, Code code) {
  std::lock_guard<std::mutex> lock(mutex_);
  code_[address] = std::move(code);
}

std::vector<TransferRecord> GuestCode::Transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_;
}

void GuestCode::Record(const TransferRecord &record) {
  std::lock_guard<std::mutex> lock(mutex_);
  transfers_.push_back(record);
}

const GuestCode::Code *GuestCode::Find(uint64_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = code_.find(address);
  return it == code_.end() ? nullptr : &it->second;
}

}  // namespace quna

using quna::Machine;

extern "C" {

VOID CpuSwitchStackAndCall(UINT64 Entry, UINT64 Context1, UINT64 Context2, UINT64 StackTop,
                           TRANSFER_RETURNED Returned) {
  if (StackTop % 16 != 0) Machine::Current().NoteViolation("stack switch to a stack top not 16-byte aligned");
  quna::TransferRecord r = quna::Snapshot(quna::TransferKind::NewStack, Entry, Context1, Context2, StackTop);
  quna::Enter(r);
  // The entry returned onto the new stack: the caller's rule follows there.
  Returned();
  Machine::Escape("halted");  // the instructions halt for good after it
}

VOID CpuFarReturnToFlat32(UINT16 Selector, const UINT8 *Piece, UINT32 Entry, UINT32 Context1, UINT32 Context2,
                          UINT32 StackTop) {
  quna::TransferRecord r = quna::Snapshot(quna::TransferKind::Flat32, Entry, Context1, Context2, StackTop);
  r.selector = Selector;
  std::memcpy(r.piece.data(), Piece, r.piece.size());
  quna::Enter(r);
  // The piece ends in HLT with interrupts off.
  Machine::Escape("halted");
}

VOID CpuHaltLoop(const volatile UINT64 *Word) {
  for (;;) {
    UINT64 first = *Word;
    while (*Word == first) CpuPause();
  }
}

}  // extern "C"
