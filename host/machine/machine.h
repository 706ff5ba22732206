// The simulated QUNA virtual machine: guest memory at its guest-physical
// addresses, processors with their registers, port and memory-mapped devices,
// and (in a trust domain) the TDX module. A test creates one Machine, runs
// firmware code against it and throws it away; only one exists at a time,
// because guest memory sits at fixed host addresses.
//
// Firmware code reaches the machine only through the processor layer
// (support/cpu/cpu.h, implemented in cpu_host.cpp) and by reading and
// writing guest memory as plain memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/machine/fault.h"
#include "support/cpu/cpu.h"

namespace quna {

// The low guest window: firmware code reads the work area (0x80B000) and the
// saved-state region (0x806000) in it as plain memory. Page 0 stays unmapped
// so that a null pointer still faults.
constexpr uint64_t kLowWindowBase = 0x1000;
constexpr uint64_t kLowWindowEnd = 0x1000000;
// Where the window starts on this host: kLowWindowBase, or higher where the
// kernel keeps the lowest pages from being mapped.
uint64_t LowWindowBase();
// Guest memory must stay below the sanitizer's shadow.
constexpr uint64_t kGuestAddressLimit = 0x7FFF8000;
// Maps whole pages at their guest address (throws std::invalid_argument or
// std::runtime_error when it cannot), and unmaps them.
void MapGuestMemory(uint64_t base, uint64_t size);
void UnmapGuestMemory(uint64_t base, uint64_t size);

// Where the simulated platform puts things in the low window.
constexpr uint64_t kWorkAreaGuestType = 0x0080B000;  // the work area's guest-type byte
constexpr uint8_t kGuestTypeOrdinary = 0, kGuestTypeTdx = 2;
constexpr uint64_t kIdtBase = 0x00700000;        // IDT of the boot processor
constexpr uint64_t kPeiMemoryBase = 0x00900000;  // HOB list and PEI pool
constexpr uint64_t kPeiMemorySize = 0x00100000;
// Where the DXE core's pages and the DXE images lie (GuestPages), above the
// low window.
constexpr uint64_t kDxeMemoryBase = 0x10000000;
constexpr uint64_t kDxeMemorySize = 0x10000000;

// Architectural MSRs that the machine keeps as plain storage per processor.
constexpr uint32_t kMsrApicBase = 0x1B;
constexpr uint32_t kMsrMtrrCap = 0xFE;
constexpr uint32_t kMsrMtrrPhysBase0 = 0x200;  // base/mask pairs up to 0x20F
constexpr uint32_t kMsrMtrrFix64k = 0x250;
constexpr uint32_t kMsrMtrrFix16k80000 = 0x258;
constexpr uint32_t kMsrMtrrFix16kA0000 = 0x259;
constexpr uint32_t kMsrMtrrFix4kC0000 = 0x268;  // eight registers up to 0x26F
constexpr uint32_t kMsrMtrrDefType = 0x2FF;

enum class ApicMode { XApic, X2Apic };

struct MachineConfig {
  unsigned cpu_count = 1;
  bool tdx = false;                   // a trust domain: TDCALL works, the guest-type byte is 2
  unsigned gpaw = 48;                 // guest-physical address width of a trust domain (48 or 52)
  bool smm = false;                   // the platform has system-management mode
  bool s3_resume = false;             // this start is an S3 resume
  std::optional<ApicMode> apic_mode;  // default: x2APIC in a trust domain, else xAPIC
};

// An empty text when the combination exists on some machine, else why not.
std::string CheckMachineConfig(const MachineConfig &config);

struct CpuidValue {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
constexpr uint32_t kAnySubleaf = 0xFFFFFFFF;

// One logical processor. Its fields are touched only by the thread that runs
// as this processor (see RunOnAllCpus), or by a test between runs.
struct Processor {
  unsigned index = 0;
  uint32_t apic_id = 0;
  std::map<uint32_t, uint64_t> msr;
  uint64_t cr0 = 0x80000033, cr3 = 0, cr4 = 0x668;
  bool interrupts_enabled = false;
  IA32_DESCRIPTOR idtr{}, gdtr{};
  uint16_t cs = 0x38, data_selector = 0x30;
  uint64_t wbinvd_count = 0;
  uint64_t pause_streak = 0;  // PAUSEs since this processor last did anything else
};

// A device on a range of I/O ports. `size` is 1, 2 or 4.
struct PortHandler {
  std::function<uint32_t(uint16_t port, unsigned size)> read;
  std::function<void(uint16_t port, unsigned size, uint32_t value)> write;
};

// A device on a range of guest-physical addresses, accessed 32 bits at a time.
struct MmioHandler {
  std::function<uint32_t(uint64_t address)> read32;
  std::function<void(uint64_t address, uint32_t value)> write32;
};

// Overrides the plain storage of one MSR (or a range): either member may be
// empty, and then the storage is used for that direction.
struct MsrHook {
  std::function<uint64_t(Processor &cpu, uint32_t index)> read;
  std::function<void(Processor &cpu, uint32_t index, uint64_t value)> write;
};

enum class IoPath { Native, Vmcall };

struct PortAccess {
  uint16_t port;
  uint8_t size;
  bool write;
  uint32_t value;
  IoPath path;
};

struct MmioAccess {
  uint64_t address;
  bool write;
  uint32_t value;
  IoPath path;
};

struct TdcallRecord {
  unsigned cpu;
  TdxRegisters in, out;
};

// The calls of the TDX module that a test can make fail.
enum class TdxCall { VpInfo, RtmrExtend, VmcallHlt, VmcallIo, VmcallRdmsr, VmcallWrmsr, VmcallMmio, Count };

// How an injected TDX failure looks: a non-zero rax is a refusal by the TDX
// module (for VMCALL: before the host is asked); otherwise the host answers
// with r10 as its status and r11 as its value.
struct TdxFailure {
  uint64_t rax = 0;
  uint64_t r10 = 0x8000000000000000ULL;
  uint64_t r11 = 0;
};

// How a scenario ended: returned, or left through Machine::Escape.
struct ScenarioEnd {
  bool escaped = false;
  std::string reason;
  uint64_t value = 0;
};

class Machine {
 public:
  explicit Machine(const MachineConfig &config = {});
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The machine that the processor layer talks to; aborts when there is none.
  static Machine &Current();
  static Machine *CurrentOrNull();

  const MachineConfig &Config() const { return config_; }
  ApicMode ApicModeInUse() const { return apic_mode_; }

  // Guest memory. Every guest address the machine itself touches is checked:
  // outside the mapped ranges it is refused, never dereferenced.
  void AddRam(uint64_t base, uint64_t size);
  // Guest RAM mapped by its owner (GuestPages), part of guest memory until
  // DetachRam; the machine never unmaps it.
  void AttachRam(uint64_t base, uint64_t size);
  void DetachRam(uint64_t base);
  bool Contains(uint64_t address, uint64_t length) const;
  uint8_t *GuestBytes(uint64_t address, uint64_t length);  // null when outside
  // What the TDX module may read: guest memory, and the loaded segments of the
  // program and its objects, where host-built firmware keeps its module-static
  // data (in a real guest that lies in guest memory too).
  bool Readable(uint64_t address, uint64_t length) const;
  void WriteGuest(uint64_t address, const void *data, uint64_t length);
  void ReadGuest(uint64_t address, void *data, uint64_t length) const;
  void WriteGuest8(uint64_t address, uint8_t value) { WriteGuest(address, &value, 1); }
  void WriteGuest64(uint64_t address, uint64_t value) { WriteGuest(address, &value, 8); }

  // Processors. Code runs as processor 0 unless RunOnAllCpus (or
  // ScopedCurrentProcessor) says otherwise.
  unsigned CpuCount() const { return static_cast<unsigned>(processors_.size()); }
  Processor &Cpu(unsigned index) { return *processors_.at(index); }
  Processor &CurrentProcessor();
  // Runs Procedure(Context) once per processor, each on its own thread, and
  // waits for all of them.
  void RunOnAllCpus(void(EFIAPI *procedure)(VOID *context), VOID *context);
  class ScopedCurrentProcessor {
   public:
    ScopedCurrentProcessor(Machine &machine, unsigned index);
    ~ScopedCurrentProcessor();

   private:
    Processor *previous_;
  };

  // CPUID: an entry for (leaf, kAnySubleaf) answers every sub-leaf that has
  // no entry of its own; leaves without an entry read as zeros.
  void SetCpuid(uint32_t leaf, uint32_t subleaf, CpuidValue value);
  CpuidValue Cpuid(uint32_t leaf, uint32_t subleaf);

  // MSRs of the current processor, through the hooks.
  void SetMsrHook(uint32_t first, uint32_t count, MsrHook hook);
  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);

  // Port I/O. Unclaimed ports read as all ones and ignore writes. Ranges may
  // not overlap; Map returns an id for Unmap.
  int MapPorts(uint16_t first, uint32_t count, PortHandler handler);
  void UnmapPorts(int id);
  uint32_t PortRead(uint16_t port, unsigned size, IoPath path = IoPath::Native);
  void PortWrite(uint16_t port, unsigned size, uint32_t value, IoPath path = IoPath::Native);

  // 32-bit MMIO. An address no model claims acts as RAM when it is guest
  // memory, and is refused (all ones, write dropped, a violation) otherwise.
  int MapMmio(uint64_t base, uint64_t size, MmioHandler handler);
  void UnmapMmio(int id);
  uint32_t MmioRead32(uint64_t address, IoPath path = IoPath::Native);
  void MmioWrite32(uint64_t address, uint32_t value, IoPath path = IoPath::Native);
  // False when no model and no RAM answers at the address.
  bool MmioClaimed(uint64_t address) const;

  // The TDX module (tdx_module.cpp): executes one TDCALL.
  void Tdcall(TdxRegisters &regs);
  void FailTdx(TdxCall call, TdxFailure failure, unsigned count = 1, unsigned skip = 0);
  std::array<uint8_t, 48> Rtmr(unsigned index) const;
  unsigned HltRequests() const { return hlt_requests_.load(); }

  // Virtual time, which moves with every device access and PAUSE, so that a
  // timer counts and a run is still deterministic.
  uint64_t NowNs() const { return now_ns_.load(); }
  void AdvanceNs(uint64_t ns) { now_ns_ += ns; }
  // Called for every PAUSE of the current processor: after a long run of
  // PAUSEs with nothing else done, the processor is spinning for ever and the
  // scenario ends through Escape("halted").
  void Pause();

  // Recorders (copies; safe while other threads run).
  std::vector<PortAccess> PortLog() const;
  std::vector<MmioAccess> MmioLog() const;
  std::vector<TdcallRecord> TdcallLog() const;
  // Things a real machine would fault on, noted and survived.
  std::vector<std::string> Violations() const;
  void NoteViolation(const std::string &what);
  void ClearLogs();

  // The one way out of a scenario that never returns (a halt loop, a transfer
  // of control, a reset): Escape jumps back to the innermost RunScenario of
  // this thread without unwinding the frames between (firmware frames have
  // nothing to unwind). Escape without a scenario aborts the program.
  static ScenarioEnd RunScenario(const std::function<void()> &body);
  [[noreturn]] static void Escape(const char *reason, uint64_t value = 0);

  static constexpr uint64_t kPauseLimit = 10000;

 private:
  struct Range {
    uint64_t base, size;
    bool owned = true;  // mapped by the machine, unmapped when it goes
  };
  struct PortRange {
    int id;
    uint16_t first;
    uint32_t count;
    std::shared_ptr<PortHandler> handler;
  };
  struct MmioRange {
    int id;
    uint64_t base, size;
    std::shared_ptr<MmioHandler> handler;
  };
  struct MsrRange {
    uint32_t first, count;
    std::shared_ptr<MsrHook> hook;
  };

  void MapGuest(uint64_t base, uint64_t size);
  void InitCpuid();
  void InitProcessor(Processor &cpu);
  void Touch();  // the current processor did something besides PAUSE
  std::shared_ptr<PortHandler> FindPort(uint16_t port) const;
  std::shared_ptr<MmioHandler> FindMmio(uint64_t address) const;
  std::shared_ptr<MsrHook> FindMsrHook(uint32_t index) const;
  // tdx_module.cpp
  void TdVmcall(TdxRegisters &regs);
  bool TdxFaultTrips(TdxCall call, TdxFailure &failure);

  MachineConfig config_;
  ApicMode apic_mode_;
  std::vector<Range> ram_;
  std::vector<std::unique_ptr<Processor>> processors_;

  mutable std::mutex mutex_;  // guards everything below that several threads share
  std::map<uint64_t, CpuidValue> cpuid_;
  std::vector<PortRange> ports_;
  std::vector<MmioRange> mmio_;
  std::vector<MsrRange> msr_hooks_;
  int next_id_ = 1;
  std::vector<PortAccess> port_log_;
  std::vector<MmioAccess> mmio_log_;
  std::vector<TdcallRecord> tdcall_log_;
  std::vector<std::string> violations_;
  std::array<std::array<uint8_t, 48>, 4> rtmr_{};
  std::array<FaultCounter, static_cast<size_t>(TdxCall::Count)> tdx_faults_;
  std::array<TdxFailure, static_cast<size_t>(TdxCall::Count)> tdx_failures_{};

  std::atomic<uint64_t> now_ns_{0};
  std::atomic<unsigned> hlt_requests_{0};
};

}  // namespace quna
