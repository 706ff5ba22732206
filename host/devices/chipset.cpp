#include "host/devices/chipset.h"

#include <cstdio>

namespace quna {

namespace {

constexpr uint16_t kIntel = 0x8086;
constexpr uint32_t kHostBridgeClass = 0x060000, kIsaBridgeClass = 0x060100, kOtherBridgeClass = 0x068000;
constexpr uint16_t kI440fxHostBridge = 0x1237, kPiix4Isa = 0x7000, kPiix4Pm = 0x7113;
constexpr uint16_t kQ35HostBridge = 0x29C0, kIch9Lpc = 0x2918;
// PIIX4 function 3: PMBA has bit 0 fixed at 1 (I/O space) and bits 15:6
// writable; PMREGMISC bit 0 enables the decode of the 64-byte block.
constexpr unsigned kPiix4Device = 1, kPiix4PmFunction = 3;
constexpr unsigned kPiix4Pmba = 0x40, kPiix4PmRegMisc = 0x80;
constexpr uint32_t kPiix4PmbaBits = 0xFFC0;
constexpr uint8_t kPiix4PmIoSe = 0x01;
constexpr uint16_t kPiix4PmBlock = 64;
// ICH9 LPC bridge (device 0x1F): PMBASE has bit 0 fixed at 1 and bits 15:7
// writable; ACPI_CNTL holds ACPI_EN (bit 7) and the SCI routing (bits 2:0).
constexpr unsigned kIch9LpcDevice = 0x1F;
constexpr unsigned kIch9PmBase = 0x40, kIch9AcpiCntl = 0x44;
constexpr uint32_t kIch9PmBaseBits = 0xFF80;
constexpr uint8_t kIch9AcpiEn = 0x80, kIch9AcpiCntlBits = 0x87;
constexpr uint16_t kIch9PmBlock = 128;
constexpr uint32_t kIoSpace = 0x01;  // bit 0 of a base register: the block is in I/O space
// The PM timer at block offset 8 counts in 24 bits.
constexpr unsigned kPmTimerOffset = 8, kPmTimerBytes = 4;
constexpr uint32_t kPmTimerMask = 0xFFFFFF;
constexpr uint64_t kNsPerSecond = 1000000000u;

}  // namespace

const char *ChipsetName(ChipsetKind kind) {
  switch (kind) {
    case ChipsetKind::Q35: return "q35";
    case ChipsetKind::I440fx: return "i440fx";
    default: return "unknown";
  }
}

Chipset::Chipset(Machine &machine, ChipsetKind kind, uint16_t unknown_device_id)
    : machine_(machine), kind_(kind), pci_(machine) {
  if (kind == ChipsetKind::I440fx) {
    host_bridge_id_ = kI440fxHostBridge;
    pci_.AddFunction(0, 0, 0, kIntel, host_bridge_id_, kHostBridgeClass);
    pci_.AddFunction(0, kPiix4Device, 0, kIntel, kPiix4Isa, kIsaBridgeClass, true);
    PciFunction &pm = pci_.AddFunction(0, kPiix4Device, kPiix4PmFunction, kIntel, kPiix4Pm, kOtherBridgeClass);
    pm.Define(kPiix4Pmba, 4, kIoSpace, kPiix4PmbaBits);
    pm.Define(kPiix4PmRegMisc, 1, 0x00, kPiix4PmIoSe);
    pm_function_ = &pm;
    base_reg_ = kPiix4Pmba, enable_reg_ = kPiix4PmRegMisc, enable_bit_ = kPiix4PmIoSe;
    base_mask_ = kPiix4PmbaBits, block_size_ = kPiix4PmBlock;
  } else if (kind == ChipsetKind::Q35) {
    host_bridge_id_ = kQ35HostBridge;
    pci_.AddFunction(0, 0, 0, kIntel, host_bridge_id_, kHostBridgeClass);
    PciFunction &lpc = pci_.AddFunction(0, kIch9LpcDevice, 0, kIntel, kIch9Lpc, kIsaBridgeClass, true);
    lpc.Define(kIch9PmBase, 4, kIoSpace, kIch9PmBaseBits);
    lpc.Define(kIch9AcpiCntl, 1, 0x00, kIch9AcpiCntlBits);
    pm_function_ = &lpc;
    base_reg_ = kIch9PmBase, enable_reg_ = kIch9AcpiCntl, enable_bit_ = kIch9AcpiEn;
    base_mask_ = kIch9PmBaseBits, block_size_ = kIch9PmBlock;
  } else {
    host_bridge_id_ = unknown_device_id;
    pci_.AddFunction(0, 0, 0, kIntel, host_bridge_id_, kHostBridgeClass);
  }
  // An unknown bridge has no PM function, so it gets neither a block nor a write hook. The block
  // is allocated once, and its contents survive a move of the base.
  if (pm_function_) {
    pm_block_.assign(block_size_, 0);
    pm_function_->on_write = [this](unsigned) { UpdatePmDecode(); };
  }
}

Chipset::~Chipset() {
  // The mapped handlers capture this, so the mapping must not outlive the object.
  if (pm_ports_id_ >= 0) machine_.UnmapPorts(pm_ports_id_);
}

uint16_t Chipset::PmBase() const { return pm_function_ ? (uint16_t)(pm_function_->Read32(base_reg_) & base_mask_) : 0; }

bool Chipset::PmEnabled() const { return pm_function_ && (pm_function_->Read8(enable_reg_) & enable_bit_); }

void Chipset::UpdatePmDecode() {
  int want = PmEnabled() ? PmBase() : -1;
  if (want == decoded_base_) return;
  if (pm_ports_id_ >= 0) machine_.UnmapPorts(pm_ports_id_);
  pm_ports_id_ = -1;
  decoded_base_ = -1;
  if (want < 0) return;
  try {
    pm_ports_id_ = machine_.MapPorts((uint16_t)want, block_size_,
                                     {[this](uint16_t p, unsigned s) { return PmRead(p, s); },
                                      [this](uint16_t p, unsigned s, uint32_t v) { PmWrite(p, s, v); }});
    decoded_base_ = want;
  } catch (const std::exception &) {
    char text[96];
    std::snprintf(text, sizeof text, "ACPI PM block at 0x%x collides with another device", want);
    machine_.NoteViolation(text);
  }
}

void Chipset::ResetOnWake() {
  if (!pm_function_) return;
  if (kind_ == ChipsetKind::I440fx) {
    // These stores go straight to the config bytes, so the decode has to be refreshed explicitly
    // at the end. A PIIX4 base of 0xB0C1 becomes 0xB001.
    pm_function_->config[base_reg_] = kIoSpace;
  } else {
    for (unsigned i = 0; i < 4; ++i) pm_function_->config[base_reg_ + i] = i == 0 ? kIoSpace : 0x00;
  }
  pm_function_->config[enable_reg_] = 0;
  UpdatePmDecode();
}

uint32_t Chipset::PmTimer() const {
  // The product needs 128 bits: in 64 it would overflow after about 5153 seconds of machine time.
  // One second gives 3579545 ticks.
  unsigned __int128 ticks = (unsigned __int128)machine_.NowNs() * kPmTimerHz / kNsPerSecond;
  return (uint32_t)ticks & kPmTimerMask;
}

uint32_t Chipset::PmRead(uint16_t port, unsigned size) {
  unsigned offset = port - decoded_base_;
  uint32_t value = 0;
  // Assembles the value low byte first; bytes past the end of the block read as zero. A 4-byte
  // read at offset 6 returns two stored bytes below the timer's bits 15:0.
  for (unsigned i = 0; i < size && offset + i < block_size_; ++i) {
    unsigned at = offset + i;
    bool timer = at >= kPmTimerOffset && at < kPmTimerOffset + kPmTimerBytes;
    uint8_t byte = timer ? (uint8_t)(PmTimer() >> 8 * (at - kPmTimerOffset)) : pm_block_[at];
    value |= (uint32_t)byte << 8 * i;
  }
  return value;
}

void Chipset::PmWrite(uint16_t port, unsigned size, uint32_t value) {
  unsigned offset = port - decoded_base_;
  // Bytes that would fall past the end of the block are dropped.
  for (unsigned i = 0; i < size && offset + i < block_size_; ++i) {
    unsigned at = offset + i;
    pm_block_[at] = (uint8_t)(value >> 8 * i);  // the timer's bytes are read from the timer, never from here
  }
}

}  // namespace quna
