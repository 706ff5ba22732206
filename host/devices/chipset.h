// The emulated chipsets: an Intel 440FX host bridge with the PIIX4 power
// management function, or a Q35 host bridge with the ICH9 LPC bridge, or a
// host bridge this firmware does not know. Each decodes its ACPI PM I/O block
// at the programmed base once software enables it; the PM timer at base + 8
// counts at 3.579545 MHz of the machine's virtual time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/devices/pci_host.h"

namespace quna {

enum class ChipsetKind { Q35, I440fx, Unknown };

const char *ChipsetName(ChipsetKind kind);  // "q35", "i440fx", "unknown"

class Chipset {
 public:
  // `unknown_device_id` is the host bridge's ID for ChipsetKind::Unknown.
  Chipset(Machine &machine, ChipsetKind kind, uint16_t unknown_device_id = 0x0D57);
  ~Chipset();
  Chipset(const Chipset &) = delete;
  Chipset &operator=(const Chipset &) = delete;

  ChipsetKind Kind() const { return kind_; }
  PciHost &Pci() { return pci_; }
  uint16_t HostBridgeId() const { return host_bridge_id_; }

  // The PM function (PIIX4 0:1.3 or ICH9 LPC 0:1F.0); null for an unknown bridge.
  PciFunction *PmFunction() { return pm_function_; }
  // As software programmed them; base 0 and not enabled for an unknown bridge.
  uint16_t PmBase() const;
  bool PmEnabled() const;
  // The port where the PM block decodes now, or -1.
  int PmDecodedBase() const { return decoded_base_; }
  uint32_t PmTimer() const;
  // What an S3 wake does to the PM function: the machine is reset, and the PM
  // block is no longer decoded. As the emulator's chipsets do it: the ICH9
  // LPC bridge's PMBASE and ACPI_CNTL return to their reset values; the PIIX4
  // resets PMREGMISC and the low byte of PMBA only, so PMBA keeps bits 15:8.
  void ResetOnWake();

  static constexpr uint32_t kPmTimerHz = 3579545;

 private:
  void UpdatePmDecode();
  uint32_t PmRead(uint16_t port, unsigned size);
  void PmWrite(uint16_t port, unsigned size, uint32_t value);

  Machine &machine_;
  ChipsetKind kind_;
  uint16_t host_bridge_id_;
  PciHost pci_;
  PciFunction *pm_function_ = nullptr;
  unsigned base_reg_ = 0, enable_reg_ = 0;
  uint8_t enable_bit_ = 0;
  uint16_t base_mask_ = 0, block_size_ = 0;
  int decoded_base_ = -1;
  int pm_ports_id_ = -1;
  std::vector<uint8_t> pm_block_;
};

}  // namespace quna
