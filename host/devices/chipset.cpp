#include "host/devices/chipset.h"

#include <cstdio>

namespace quna {

const char *ChipsetName(ChipsetKind kind) {
  switch (kind) {
    case ChipsetKind::Q35: return "q35";
    case ChipsetKind::I440fx: return "i440fx";
    default: return "unknown";
  }
}

Chipset::Chipset(Machine &machine, ChipsetKind kind, uint16_t unknown_device_id)
    : machine_(machine), kind_(kind), pci_(machine) {
  constexpr uint16_t kIntel = 0x8086;
  if (kind == ChipsetKind::I440fx) {
    host_bridge_id_ = 0x1237;
    pci_.AddFunction(0, 0, 0, kIntel, host_bridge_id_, 0x060000);
    pci_.AddFunction(0, 1, 0, kIntel, 0x7000, 0x060100, true);  // ISA bridge
    // PIIX4 power management: PMBA (0x40) has bit 0 fixed at 1 (I/O space)
    // and bits 15:6 writable; PMREGMISC (0x80) bit 0 enables the decode.
    PciFunction &pm = pci_.AddFunction(0, 1, 3, kIntel, 0x7113, 0x068000);
    pm.Define(0x40, 4, 0x00000001, 0x0000FFC0);
    pm.Define(0x80, 1, 0x00, 0x01);
    pm_function_ = &pm;
    base_reg_ = 0x40, enable_reg_ = 0x80, enable_bit_ = 0x01, base_mask_ = 0xFFC0, block_size_ = 64;
  } else if (kind == ChipsetKind::Q35) {
    host_bridge_id_ = 0x29C0;
    pci_.AddFunction(0, 0, 0, kIntel, host_bridge_id_, 0x060000);
    // ICH9 LPC: PMBASE (0x40) has bit 0 fixed at 1 and bits 15:7 writable;
    // ACPI_CNTL (0x44) holds ACPI_EN (bit 7) and the SCI routing (bits 2:0).
    PciFunction &lpc = pci_.AddFunction(0, 0x1F, 0, kIntel, 0x2918, 0x060100, true);
    lpc.Define(0x40, 4, 0x00000001, 0x0000FF80);
    lpc.Define(0x44, 1, 0x00, 0x87);
    pm_function_ = &lpc;
    base_reg_ = 0x40, enable_reg_ = 0x44, enable_bit_ = 0x80, base_mask_ = 0xFF80, block_size_ = 128;
  } else {
    host_bridge_id_ = unknown_device_id;
    pci_.AddFunction(0, 0, 0, kIntel, host_bridge_id_, 0x060000);
  }
  if (pm_function_) {
    pm_block_.assign(block_size_, 0);
    pm_function_->on_write = [this](unsigned) { UpdatePmDecode(); };
  }
}

Chipset::~Chipset() {
  if (pm_ports_id_ >= 0) machine_.UnmapPorts(pm_ports_id_);
}

uint16_t Chipset::pm_base() const {
  return pm_function_ ? (uint16_t)(pm_function_->Read32(base_reg_) & base_mask_) : 0;
}

bool Chipset::pm_enabled() const { return pm_function_ && (pm_function_->Read8(enable_reg_) & enable_bit_); }

void Chipset::UpdatePmDecode() {
  int want = pm_enabled() ? pm_base() : -1;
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
    pm_function_->config[base_reg_] = 0x01;
  } else {
    for (unsigned i = 0; i < 4; ++i) pm_function_->config[base_reg_ + i] = i == 0 ? 0x01 : 0x00;
  }
  pm_function_->config[enable_reg_] = 0;
  UpdatePmDecode();
}

uint32_t Chipset::PmTimer() const {
  unsigned __int128 ticks = (unsigned __int128)machine_.NowNs() * kPmTimerHz / 1000000000u;
  return (uint32_t)ticks & 0xFFFFFF;  // a 24-bit counter
}

uint32_t Chipset::PmRead(uint16_t port, unsigned size) {
  unsigned offset = port - decoded_base_;
  uint32_t value = 0;
  for (unsigned i = 0; i < size && offset + i < block_size_; ++i) {
    unsigned at = offset + i;
    uint8_t byte = at >= 8 && at < 12 ? (uint8_t)(PmTimer() >> 8 * (at - 8)) : pm_block_[at];
    value |= (uint32_t)byte << 8 * i;
  }
  return value;
}

void Chipset::PmWrite(uint16_t port, unsigned size, uint32_t value) {
  unsigned offset = port - decoded_base_;
  for (unsigned i = 0; i < size && offset + i < block_size_; ++i) {
    unsigned at = offset + i;
    if (at >= 8 && at < 12) continue;  // the timer is read-only
    pm_block_[at] = (uint8_t)(value >> 8 * i);
  }
}

}  // namespace quna
