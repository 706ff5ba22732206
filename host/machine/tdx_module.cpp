// The TDX module of a simulated trust domain, and the host behind
// TDG.VP.VMCALL. Refusals look as the real module's: TDX_OPERAND_INVALID with
// the number of the refused operand in bits 31:0.
#include <cstdio>
#include <cstring>

#include "host/machine/machine.h"
#include "support/uefi/tdx.h"
#include "support/crypto/sha384.h"

namespace quna {
namespace {

// What a host leaves in exposed registers that carry no result: never zero,
// so that a caller relying on them shows up.
constexpr uint64_t kHostScratch = 0x5A5A5A5A5A5A5A5AULL;

// The registers of TdxRegisters in GHCI bitmap order (bit n: register n).
uint64_t *RegisterByNumber(TdxRegisters &r, unsigned n) {
  switch (n) {
    case 0: return &r.Rax;
    case 1: return &r.Rcx;
    case 2: return &r.Rdx;
    case 3: return &r.Rbx;
    case 5: return &r.Rbp;
    case 6: return &r.Rsi;
    case 7: return &r.Rdi;
    case 8: return &r.R8;
    case 9: return &r.R9;
    case 10: return &r.R10;
    case 11: return &r.R11;
    case 12: return &r.R12;
    case 13: return &r.R13;
    case 14: return &r.R14;
    case 15: return &r.R15;
    default: return nullptr;  // RSP is never exposed
  }
}

}  // namespace

bool Machine::TdxFaultTrips(TdxCall call, TdxFailure &failure) {
  size_t i = static_cast<size_t>(call);
  if (!tdx_faults_[i].Trip()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  failure = tdx_failures_[i];
  return true;
}

void Machine::FailTdx(TdxCall call, TdxFailure failure, unsigned count, unsigned skip) {
  size_t i = static_cast<size_t>(call);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tdx_failures_[i] = failure;
  }
  tdx_faults_[i].Arm(count, skip);
}

std::array<uint8_t, 48> Machine::Rtmr(unsigned index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtmr_.at(index);
}

void Machine::Tdcall(TdxRegisters &regs) {
  Touch();
  if (!config_.tdx) Escape("TDCALL outside a trust domain (#UD)");
  TdcallRecord record{CurrentProcessor().index, regs, {}};
  TdxFailure failure;
  switch (regs.Rax) {
    case TDG_VP_VMCALL: TdVmcall(regs); break;
    case TDG_VP_INFO:
      if (TdxFaultTrips(TdxCall::VpInfo, failure)) {
        regs.Rax = failure.rax;
        break;
      }
      regs.Rax = TDX_SUCCESS;
      regs.Rcx = config_.gpaw;  // bits 5:0; no other attributes
      regs.Rdx = 0;
      regs.R8 = (uint64_t)CpuCount() << 32 | CpuCount();  // max and current vCPUs
      regs.R9 = CurrentProcessor().index;
      regs.R10 = 0;
      regs.R11 = 0;
      break;
    case TDG_MR_RTMR_EXTEND: {
      if (TdxFaultTrips(TdxCall::RtmrExtend, failure)) {
        regs.Rax = failure.rax;
        break;
      }
      uint64_t address = regs.Rcx;
      if (address % 64 != 0 || !Readable(address, 48)) {
        regs.Rax = TDX_OPERAND_INVALID | TDX_OPERAND_RCX;
        break;
      }
      if (regs.Rdx > 3) {
        regs.Rax = TDX_OPERAND_INVALID | TDX_OPERAND_RDX;
        break;
      }
      uint8_t message[96];
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::memcpy(message, rtmr_[regs.Rdx].data(), 48);
      }
      std::memcpy(message + 48, reinterpret_cast<const void *>(address), 48);
      uint8_t digest[48];
      Sha384HashAll(message, sizeof message, digest);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::memcpy(rtmr_[regs.Rdx].data(), digest, 48);
      }
      regs.Rax = TDX_SUCCESS;
      break;
    }
    default:
      regs.Rax = TDX_OPERAND_INVALID;  // operand 0: the leaf in RAX
      break;
  }
  record.out = regs;
  std::lock_guard<std::mutex> lock(mutex_);
  tdcall_log_.push_back(record);
}

void Machine::TdVmcall(TdxRegisters &regs) {
  // RCX must not expose RAX, RCX or RSP; the host sees only exposed registers.
  const uint64_t exposed = regs.Rcx;
  if (exposed & 0x13 || exposed >> 16) {
    regs.Rax = TDX_OPERAND_INVALID | TDX_OPERAND_RCX;
    return;
  }
  auto seen = [&](unsigned n) { return exposed >> n & 1 ? *RegisterByNumber(regs, n) : 0; };
  const uint64_t kind = seen(10), sub = seen(11);
  const uint64_t a = seen(12), b = seen(13), c = seen(14), d = seen(15);

  TdxCall call = TdxCall::Count;
  switch (sub) {
    case TDVMCALL_HLT: call = TdxCall::VmcallHlt; break;
    case TDVMCALL_IO: call = TdxCall::VmcallIo; break;
    case TDVMCALL_RDMSR: call = TdxCall::VmcallRdmsr; break;
    case TDVMCALL_WRMSR: call = TdxCall::VmcallWrmsr; break;
    case TDVMCALL_MMIO: call = TdxCall::VmcallMmio; break;
  }
  TdxFailure failure;
  const bool tripped = call != TdxCall::Count && TdxFaultTrips(call, failure);
  if (tripped && failure.rax != 0) {
    regs.Rax = failure.rax;
    return;
  }

  uint64_t status = TDVMCALL_STATUS_SUCCESS, value = 0;
  if (tripped) {
    status = failure.r10;
    value = failure.r11;
  } else if (kind != 0 || call == TdxCall::Count) {
    status = TDVMCALL_STATUS_INVALID_OPERAND;  // not a GHCI call this host knows
  } else if (call == TdxCall::VmcallHlt) {
    ++hlt_requests_;
  } else if (call == TdxCall::VmcallIo) {
    if ((a != 1 && a != 2 && a != 4) || b > TDVMCALL_IO_WRITE || c > UINT16_MAX)
      status = TDVMCALL_STATUS_INVALID_OPERAND;  // a size of 1, 2 or 4; read or write; a 16-bit port
    else if (b == TDVMCALL_IO_WRITE) PortWrite((uint16_t)c, (unsigned)a, (uint32_t)d, IoPath::Vmcall);
    else value = PortRead((uint16_t)c, (unsigned)a, IoPath::Vmcall);
  } else if (call == TdxCall::VmcallRdmsr) {
    if (a > UINT32_MAX) status = TDVMCALL_STATUS_INVALID_OPERAND;  // MSR indices are 32 bits
    else value = ReadMsr((uint32_t)a);
  } else if (call == TdxCall::VmcallWrmsr) {
    if (a > UINT32_MAX) status = TDVMCALL_STATUS_INVALID_OPERAND;
    else WriteMsr((uint32_t)a, b);
  } else if (call == TdxCall::VmcallMmio) {
    // The host sees the shared alias; the device sits at the address without it.
    const uint64_t address = c & ~(1ULL << (config_.gpaw - 1));
    if (a != 4 || b > 1 || !FindMmio(address)) status = TDVMCALL_STATUS_INVALID_OPERAND;
    else if (b == TDVMCALL_IO_WRITE) MmioWrite32(address, (uint32_t)d, IoPath::Vmcall);
    else value = MmioRead32(address, IoPath::Vmcall);
  }

  regs.Rax = TDX_SUCCESS;
  for (unsigned n = 2; n < 16; ++n)
    if (exposed >> n & 1) *RegisterByNumber(regs, n) = kHostScratch;
  if (exposed >> 10 & 1) regs.R10 = status;
  if (exposed >> 11 & 1) regs.R11 = value;
}

}  // namespace quna
