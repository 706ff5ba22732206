// The simulated machine: memory, processors, CPUID, MSRs, port and MMIO
// dispatch, recorders and the scenario escape. The TDX module is in
// tdx_module.cpp, the processor layer on top of this in cpu_host.cpp.
#include "host/machine/machine.h"

#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// LeakSanitizer scans registered regions for pointers into the heap; guest
// memory holds such pointers (the PEI services pointer, PPI interfaces).
// Weak, so that the build without sanitizers links too.
extern "C" void __lsan_register_root_region(const void *p, size_t size) __attribute__((weak));
extern "C" void __lsan_unregister_root_region(const void *p, size_t size) __attribute__((weak));

namespace quna {
namespace {

// The constructor claims this slot and the destructor clears it. It is atomic because the threads
// of RunOnAllCpus find the machine through it too.
std::atomic<Machine *> g_current{nullptr};
// Null means that the thread runs as processor 0; CurrentProcessor makes that substitution.
thread_local Processor *t_processor = nullptr;

// One active RunScenario call. The record lies in that call's stack frame, and `previous` links it
// to the enclosing scenario of the same thread, so nested scenarios form a stack with t_root at
// its top. A record must be popped before its frame ends, or t_root would point into dead stack.
struct ScenarioRoot {
  jmp_buf jump;
  char reason[256];
  uint64_t value;
  ScenarioRoot *previous;
};
thread_local ScenarioRoot *t_root = nullptr;

uint64_t CpuidKey(uint32_t leaf, uint32_t subleaf) { return (uint64_t)leaf << 32 | subleaf; }

// Packs four characters with the first in the lowest byte, the order in which CPUID registers
// spell text: "Genu" becomes 0x756E6547. The casts through uint8_t keep a character above 0x7F
// from sign-extending into the other bytes.
constexpr uint32_t Ascii4(const char *s) {
  return (uint32_t)(uint8_t)s[0] | (uint32_t)(uint8_t)s[1] << 8 | (uint32_t)(uint8_t)s[2] << 16 |
         (uint32_t)(uint8_t)s[3] << 24;
}

// The mask for an access of `size` bytes: 1 gives 0xFF, 2 gives 0xFFFF. Size 4 is handled apart
// because shifting a 32-bit value by 32 is undefined.
uint32_t AllOnes(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

}  // namespace

uint64_t LowWindowBase() {
  // The kernel may refuse the lowest pages (vm.mmap_min_addr); the window
  // then starts above them. Every fixed address of the platform lies higher.
  uint64_t lowest = 0;
  // If the file cannot be opened or parsed, `lowest` stays 0 and the window starts at
  // kLowWindowBase.
  if (FILE *f = std::fopen("/proc/sys/vm/mmap_min_addr", "r")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1) lowest = v;
    std::fclose(f);
  }
  constexpr uint64_t kPage = 4096;
  // Rounds up to a whole page, since mmap takes only page-aligned fixed addresses: 5000 becomes
  // 8192, while 65536 stays as it is.
  lowest = (lowest + kPage - 1) & ~(kPage - 1);
  return lowest > kLowWindowBase ? lowest : kLowWindowBase;
}

std::string CheckMachineConfig(const MachineConfig &config) {
  if (config.cpu_count < 1 || config.cpu_count > 64) return "the machine has 1 to 64 processors";
  if (config.tdx && config.gpaw != 48 && config.gpaw != 52)
    return "a trust domain's guest-physical address width is 48 or 52";
  if (config.tdx && config.smm) return "a trust domain has no system-management mode";
  if (config.tdx && config.s3_resume) return "a trust domain does not resume from S3";
  // An unset apic_mode compares unequal to XApic, so a trust domain that leaves the mode to its
  // default passes.
  if (config.tdx && config.apic_mode == ApicMode::XApic)
    return "a trust domain runs its local APIC in x2APIC mode only";
  return "";
}

Machine::Machine(const MachineConfig &config)
    : config_(config), apic_mode_(config.apic_mode.value_or(config.tdx ? ApicMode::X2Apic : ApicMode::XApic)) {
  std::string refusal = CheckMachineConfig(config);
  if (!refusal.empty()) throw std::invalid_argument(refusal);
  Machine *expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this))
    throw std::logic_error("only one simulated machine can exist at a time");
  try {
    const uint64_t base = LowWindowBase();
    MapGuest(base, kLowWindowEnd - base);
  } catch (...) {
    g_current = nullptr;
    throw;
  }
  for (unsigned i = 0; i < config.cpu_count; ++i) {
    processors_.push_back(std::make_unique<Processor>());
    processors_.back()->index = i;
    InitProcessor(*processors_.back());
  }
  InitCpuid();
  // The earlier boot phase leaves the guest type in the work area.
  WriteGuest8(kWorkAreaGuestType, config.tdx ? kGuestTypeTdx : kGuestTypeOrdinary);
}

Machine::~Machine() {
  // Ranges added by AttachRam are not owned and stay mapped for whoever mapped them.
  for (const Range &r : ram_)
    if (r.owned) UnmapGuestMemory(r.base, r.size);
  // The processors go away with the machine, so a pointer left in this thread would dangle when
  // the next machine asks for the current processor.
  if (t_processor) t_processor = nullptr;
  g_current = nullptr;
}

Machine &Machine::Current() {
  Machine *m = g_current.load();
  if (!m) {
    std::fprintf(stderr, "quna: firmware code ran with no simulated machine\n");
    std::abort();
  }
  return *m;
}

Machine *Machine::CurrentOrNull() { return g_current.load(); }

// ---- Memory ---------------------------------------------------------------

void MapGuestMemory(uint64_t base, uint64_t size) {
  if (base == 0 || base % 4096 || size % 4096 || size == 0 || base + size > kGuestAddressLimit || base + size < base)
    throw std::invalid_argument("guest RAM must be whole pages between page 1 and 0x7FFF8000");
  void *want = reinterpret_cast<void *>(base);
  void *got = mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED || got != want) {
    if (got != MAP_FAILED) munmap(got, size);
    char text[160];
    std::snprintf(text, sizeof text, "cannot map guest memory at 0x%llx (%s)", (unsigned long long)base,
                  std::strerror(errno));
    throw std::runtime_error(text);
  }
  if (__lsan_register_root_region) __lsan_register_root_region(want, size);
}

void UnmapGuestMemory(uint64_t base, uint64_t size) {
  // Unregistered before unmapping, so that the leak scan does not walk a region that is no longer
  // there.
  if (__lsan_unregister_root_region) __lsan_unregister_root_region(reinterpret_cast<void *>(base), size);
  munmap(reinterpret_cast<void *>(base), size);
}

void Machine::MapGuest(uint64_t base, uint64_t size) {
  // The range is recorded only after mapping succeeded, so the destructor does not unmap a range
  // that failed.
  MapGuestMemory(base, size);
  ram_.push_back({base, size});
}

void Machine::AddRam(uint64_t base, uint64_t size) {
  // Ranges are half-open, so neighbours may touch: RAM that starts at 0x1000000, right behind the
  // low window, is accepted.
  for (const Range &r : ram_)
    if (base < r.base + r.size && r.base < base + size) throw std::invalid_argument("guest RAM ranges overlap");
  MapGuest(base, size);
}

void Machine::AttachRam(uint64_t base, uint64_t size) {
  for (const Range &r : ram_)
    if (base < r.base + r.size && r.base < base + size) throw std::invalid_argument("guest RAM ranges overlap");
  ram_.push_back({base, size, false});
}

void Machine::DetachRam(uint64_t base) {
  // Owned ranges are skipped even when the base matches. A base that was not attached changes
  // nothing.
  ram_.erase(std::remove_if(ram_.begin(), ram_.end(), [&](const Range &r) { return !r.owned && r.base == base; }),
             ram_.end());
}

bool Machine::Contains(uint64_t address, uint64_t length) const {
  // Written with subtractions because address + length could wrap. With a window from 0x1000 of
  // size 0xFFF000, four bytes at 0xFFFFFE fail: the offset 0xFFEFFE exceeds 0xFFEFFC. The access
  // must fit in one range; one that straddles two adjacent ranges is refused.
  for (const Range &r : ram_)
    if (address >= r.base && length <= r.size && address - r.base <= r.size - length) return true;
  return false;
}

bool Machine::Readable(uint64_t address, uint64_t length) const {
  if (Contains(address, length)) return true;
  struct Query {
    uint64_t address, length;
    bool found;
  } query{address, length, false};
  // The callback is a plain C function pointer, so the lambda captures nothing and gets the query
  // through `data`. Returning non-zero ends the walk over the loaded objects.
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *q = static_cast<Query *>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_R)) continue;
          uint64_t base = info->dlpi_addr + ph.p_vaddr;
          if (q->address >= base && q->length <= ph.p_memsz && q->address - base <= ph.p_memsz - q->length) {
            q->found = true;
            return 1;
          }
        }
        return 0;
      },
      &query);
  return query.found;
}

uint8_t *Machine::GuestBytes(uint64_t address, uint64_t length) {
  // Guest addresses are host addresses, so a checked address converts straight to a pointer.
  return Contains(address, length) ? reinterpret_cast<uint8_t *>(address) : nullptr;
}

void Machine::WriteGuest(uint64_t address, const void *data, uint64_t length) {
  if (!Contains(address, length)) throw std::out_of_range("guest write outside guest memory");
  std::memcpy(reinterpret_cast<void *>(address), data, length);
}

void Machine::ReadGuest(uint64_t address, void *data, uint64_t length) const {
  if (!Contains(address, length)) throw std::out_of_range("guest read outside guest memory");
  std::memcpy(data, reinterpret_cast<const void *>(address), length);
}

// ---- Processors -------------------------------------------------------------

void Machine::InitProcessor(Processor &cpu) {
  cpu.apic_id = cpu.index;
  constexpr uint64_t kApicDefaultBase = 0xFEE00000;
  constexpr uint64_t kApicBsp = 1u << 8, kApicX2Apic = 1u << 10, kApicEnabled = 1u << 11;
  uint64_t apic_base = kApicDefaultBase | kApicEnabled;
  if (apic_mode_ == ApicMode::X2Apic) apic_base |= kApicX2Apic;
  if (cpu.index == 0) apic_base |= kApicBsp;
  cpu.msr[kMsrApicBase] = apic_base;
  cpu.msr[kMsrMtrrCap] = 0x508;      // 8 variable ranges, fixed ranges, write-combining
  cpu.msr[kMsrMtrrDefType] = 0xC06;  // MTRRs and fixed ranges on, write-back by default
  for (uint32_t i = 0; i < 16; ++i) cpu.msr[kMsrMtrrPhysBase0 + i] = 0;
  cpu.msr[kMsrMtrrFix64k] = 0x0606060606060606ULL;
  cpu.msr[kMsrMtrrFix16k80000] = 0x0606060606060606ULL;
  cpu.msr[kMsrMtrrFix16kA0000] = 0;
  for (uint32_t i = 0; i < 8; ++i) cpu.msr[kMsrMtrrFix4kC0000 + i] = 0x0505050505050505ULL;
}

Processor &Machine::CurrentProcessor() { return t_processor ? *t_processor : *processors_[0]; }

Machine::ScopedCurrentProcessor::ScopedCurrentProcessor(Machine &machine, unsigned index) : previous_(t_processor) {
  t_processor = &machine.Cpu(index);
}
Machine::ScopedCurrentProcessor::~ScopedCurrentProcessor() { t_processor = previous_; }

// Processor 0 also gets a new thread; the caller only waits. Scenario roots are per thread, so the
// caller's RunScenario does not catch an Escape on these threads: a procedure that may halt needs
// its own RunScenario inside, or the program aborts.
void Machine::RunOnAllCpus(void(EFIAPI *procedure)(VOID *context), VOID *context) {
  std::vector<std::thread> threads;
  for (auto &cpu : processors_) {
    Processor *p = cpu.get();
    threads.emplace_back([p, procedure, context] {
      t_processor = p;
      procedure(context);
      t_processor = nullptr;
    });
  }
  for (std::thread &t : threads) t.join();
}

void Machine::Touch() { CurrentProcessor().pause_streak = 0; }

void Machine::Pause() {
  AdvanceNs(10);
  Processor &cpu = CurrentProcessor();
  // The 10000th PAUSE in a row ends the scenario, after 100 microseconds of virtual time from this
  // processor's pauses. The streak is cleared first because Escape does not return, and a later
  // scenario on this processor must start counting from zero.
  if (++cpu.pause_streak >= kPauseLimit) {
    cpu.pause_streak = 0;
    Escape("halted");
  }
}

// ---- CPUID --------------------------------------------------------------------

void Machine::InitCpuid() {
  const uint32_t highest = config_.tdx ? 0x21 : 0x1F;
  SetCpuid(0, kAnySubleaf, {highest, Ascii4("Genu"), Ascii4("ntel"), Ascii4("ineI")});
  // Family 6; SSE3, x2APIC support and the hypervisor bit in ECX; FPU, TSC,
  // MSR, APIC, MTRR and SSE2 in EDX.
  SetCpuid(1, kAnySubleaf, {0x000806F8, 0x00000800, 0x80200001, 0x078BFBFF});
  // Leaf 7: BMI1 and BMI2 only where the host has them, so that the
  // simulated processor never offers an instruction the real one faults on.
  const uint32_t bmi = (__builtin_cpu_supports("bmi") ? 1u << 3 : 0) | (__builtin_cpu_supports("bmi2") ? 1u << 8 : 0);
  SetCpuid(7, 0, {0, bmi, 0, 0});
  if (config_.tdx) SetCpuid(0x21, 0, {0, Ascii4("Inte"), Ascii4("    "), Ascii4("lTDX")});
}

void Machine::SetCpuid(uint32_t leaf, uint32_t subleaf, CpuidValue value) {
  std::lock_guard<std::mutex> lock(mutex_);
  cpuid_[CpuidKey(leaf, subleaf)] = value;
}

CpuidValue Machine::Cpuid(uint32_t leaf, uint32_t subleaf) {
  Touch();
  Processor &cpu = CurrentProcessor();
  CpuidValue v;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cpuid_.find(CpuidKey(leaf, subleaf));
    if (it == cpuid_.end()) it = cpuid_.find(CpuidKey(leaf, kAnySubleaf));
    if (it != cpuid_.end()) v = it->second;
  }
  if (leaf == 1) {
    // Initial APIC ID and the number of logical processors of the package.
    v.ebx = (v.ebx & 0x0000FFFF) | (CpuCount() & 0xFF) << 16 | (cpu.apic_id & 0xFF) << 24;
  } else if (leaf == 0x0B) {
    // x2APIC topology: one thread per core, every processor a core.
    unsigned shift = 0;
    while ((1u << shift) < CpuCount()) ++shift;
    if (subleaf == 0) v = {0, 1, 0x100, cpu.apic_id};
    else if (subleaf == 1) v = {shift, CpuCount(), 0x201, cpu.apic_id};
    else v = {0, 0, subleaf & 0xFF, cpu.apic_id};
  }
  return v;
}

// ---- MSRs -------------------------------------------------------------------

void Machine::SetMsrHook(uint32_t first, uint32_t count, MsrHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  msr_hooks_.push_back({first, count, std::make_shared<MsrHook>(std::move(hook))});
}

std::shared_ptr<MsrHook> Machine::FindMsrHook(uint32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searched from the newest, so a later hook shadows an earlier one on the same MSR. It does so
  // for both directions: if the newest has no `read`, the plain storage answers, not the older
  // hook.
  for (auto it = msr_hooks_.rbegin(); it != msr_hooks_.rend(); ++it)
    if (index >= it->first && index - it->first < it->count) return it->hook;
  return nullptr;
}

uint64_t Machine::ReadMsr(uint32_t index) {
  Touch();
  Processor &cpu = CurrentProcessor();
  // The hook runs after FindMsrHook has released mutex_, so it may call back into the machine. The
  // shared pointer keeps it alive meanwhile. FindPort and FindMmio work the same way.
  if (auto hook = FindMsrHook(index); hook && hook->read) return hook->read(cpu, index);
  auto it = cpu.msr.find(index);
  return it == cpu.msr.end() ? 0 : it->second;
}

void Machine::WriteMsr(uint32_t index, uint64_t value) {
  Touch();
  Processor &cpu = CurrentProcessor();
  if (auto hook = FindMsrHook(index); hook && hook->write) return hook->write(cpu, index, value);
  cpu.msr[index] = value;
}

// ---- Port I/O -----------------------------------------------------------------

int Machine::MapPorts(uint16_t first, uint32_t count, PortHandler handler) {
  if (count == 0 || first + count > 0x10000) throw std::invalid_argument("port range outside 0..0xFFFF");
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PortRange &r : ports_)
    if (first < r.first + r.count && r.first < first + count)
      throw std::invalid_argument("port range overlaps another device");
  // Ports and MMIO draw from one counter, so an id is unique across both kinds of device.
  int id = next_id_++;
  ports_.push_back({id, first, count, std::make_shared<PortHandler>(std::move(handler))});
  return id;
}

void Machine::UnmapPorts(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(ports_, [id](const PortRange &r) { return r.id == id; });
}

std::shared_ptr<PortHandler> Machine::FindPort(uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PortRange &r : ports_)
    if (port >= r.first && (uint32_t)(port - r.first) < r.count) return r.handler;
  return nullptr;
}

uint32_t Machine::PortRead(uint16_t port, unsigned size, IoPath path) {
  Touch();
  AdvanceNs(1000);
  uint32_t value = AllOnes(size);
  // A device's answer is cut to the access width, so the log and the caller see no stray upper
  // bits.
  if (auto h = FindPort(port); h && h->read) value = h->read(port, size) & AllOnes(size);
  std::lock_guard<std::mutex> lock(mutex_);
  port_log_.push_back({port, (uint8_t)size, false, value, path});
  return value;
}

void Machine::PortWrite(uint16_t port, unsigned size, uint32_t value, IoPath path) {
  Touch();
  AdvanceNs(1000);
  value &= AllOnes(size);
  {
    // Logged before the handler runs, because a handler may end the scenario through Escape and
    // not come back. The lock is released first: mutex_ is not recursive, and a jump out past a
    // held lock would leave it locked.
    std::lock_guard<std::mutex> lock(mutex_);
    port_log_.push_back({port, (uint8_t)size, true, value, path});
  }
  if (auto h = FindPort(port); h && h->write) h->write(port, size, value);
}

// ---- MMIO -----------------------------------------------------------------------

int Machine::MapMmio(uint64_t base, uint64_t size, MmioHandler handler) {
  if (size == 0 || base + size < base) throw std::invalid_argument("empty or wrapping MMIO range");
  std::lock_guard<std::mutex> lock(mutex_);
  for (const MmioRange &r : mmio_)
    if (base < r.base + r.size && r.base < base + size)
      throw std::invalid_argument("MMIO range overlaps another device");
  int id = next_id_++;
  mmio_.push_back({id, base, size, std::make_shared<MmioHandler>(std::move(handler))});
  return id;
}

void Machine::UnmapMmio(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(mmio_, [id](const MmioRange &r) { return r.id == id; });
}

std::shared_ptr<MmioHandler> Machine::FindMmio(uint64_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const MmioRange &r : mmio_)
    if (address >= r.base && address - r.base < r.size) return r.handler;
  return nullptr;
}

bool Machine::MmioClaimed(uint64_t address) const { return FindMmio(address) || Contains(address, 4); }

uint32_t Machine::MmioRead32(uint64_t address, IoPath path) {
  Touch();
  AdvanceNs(100);
  uint32_t value = 0xFFFFFFFF;
  // A device takes precedence over RAM at the same address. A device without read32 reads as all
  // ones and notes no violation.
  if (auto h = FindMmio(address)) {
    if (h->read32) value = h->read32(address);
  } else if (Contains(address, 4)) {
    // memcpy keeps an unaligned address well defined.
    std::memcpy(&value, reinterpret_cast<const void *>(address), 4);
  } else {
    char text[96];
    std::snprintf(text, sizeof text, "MMIO read of 0x%llx: no device and no memory", (unsigned long long)address);
    NoteViolation(text);
  }
  // Taken only now, since both the handler and NoteViolation may need mutex_ themselves.
  std::lock_guard<std::mutex> lock(mutex_);
  mmio_log_.push_back({address, false, value, path});
  return value;
}

void Machine::MmioWrite32(uint64_t address, uint32_t value, IoPath path) {
  Touch();
  AdvanceNs(100);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mmio_log_.push_back({address, true, value, path});
  }
  if (auto h = FindMmio(address)) {
    if (h->write32) h->write32(address, value);
  } else if (Contains(address, 4)) {
    std::memcpy(reinterpret_cast<void *>(address), &value, 4);
  } else {
    char text[96];
    std::snprintf(text, sizeof text, "MMIO write of 0x%llx: no device and no memory", (unsigned long long)address);
    NoteViolation(text);
  }
}

// ---- Recorders --------------------------------------------------------------------

std::vector<PortAccess> Machine::PortLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_log_;
}
std::vector<MmioAccess> Machine::MmioLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mmio_log_;
}
std::vector<TdcallRecord> Machine::TdcallLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tdcall_log_;
}
std::vector<std::string> Machine::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}
void Machine::NoteViolation(const std::string &what) {
  std::lock_guard<std::mutex> lock(mutex_);
  violations_.push_back(what);
}
// Clears the records only; virtual time, the HLT count and the attached devices carry on.
void Machine::ClearLogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  port_log_.clear();
  mmio_log_.clear();
  tdcall_log_.clear();
  violations_.clear();
}

// ---- Scenarios ------------------------------------------------------------------------

ScenarioEnd Machine::RunScenario(const std::function<void()> &body) {
  ScenarioRoot root;
  root.reason[0] = 0;
  root.value = 0;
  root.previous = t_root;
  t_root = &root;
  // setjmp returns 0 on the direct call and 1 when Escape jumps back, which leads to the code
  // after the block.
  if (setjmp(root.jump) == 0) {
    try {
      body();
    } catch (...) {
      // An exception leaves this frame too, so the root is popped before it travels on.
      t_root = root.previous;
      throw;
    }
    t_root = root.previous;
    return {};
  }
  // Escape leaves t_root on this record, so it is popped here. An enclosing scenario is then
  // current again and continues normally.
  t_root = root.previous;
  return {true, root.reason, root.value};
}

void Machine::Escape(const char *reason, uint64_t value) {
  ScenarioRoot *root = t_root;
  if (!root) {
    std::fprintf(stderr, "quna: scenario ended (%s, 0x%llx) outside Machine::RunScenario\n", reason,
                 (unsigned long long)value);
    std::abort();
  }
  // Copied before the jump, because the text may lie in a frame that the jump abandons. Anything
  // beyond 255 characters is cut.
  std::snprintf(root->reason, sizeof root->reason, "%s", reason);
  root->value = value;
  std::longjmp(root->jump, 1);
}

}  // namespace quna
