// PCI configuration mechanism #1: the address register at port 0xCF8 (read
// back as written) and the data window at 0xCFC..0xCFF into the 256-byte
// configuration space of the addressed function.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>

#include "host/machine/machine.h"

namespace quna {

struct PciFunction {
  std::array<uint8_t, 256> config{};
  std::array<uint8_t, 256> writable{};  // per byte: the bits a write may change
  // Called after each write, with the register (dword-aligned) it touched.
  std::function<void(unsigned reg)> on_write;

  uint8_t Read8(unsigned reg) const { return config[reg]; }
  uint16_t Read16(unsigned reg) const { return config[reg] | config[reg + 1] << 8; }
  uint32_t Read32(unsigned reg) const { return Read16(reg) | (uint32_t)Read16(reg + 2) << 16; }
  // Sets a register's reset value and which of its bits software may change.
  void Define(unsigned reg, unsigned size, uint32_t reset, uint32_t writable_bits);
};

class PciHost {
 public:
  explicit PciHost(Machine &machine);
  ~PciHost();
  PciHost(const PciHost &) = delete;
  PciHost &operator=(const PciHost &) = delete;

  // A function with its identity filled in; every other register reads 0 and
  // is read-only until Define makes it otherwise.
  PciFunction &AddFunction(unsigned bus, unsigned device, unsigned function, uint16_t vendor_id, uint16_t device_id,
                           uint32_t class_code, bool multi_function = false);
  PciFunction *Find(unsigned bus, unsigned device, unsigned function);
  uint32_t Address() const { return address_; }

  static uint32_t Key(unsigned bus, unsigned device, unsigned function) { return bus << 8 | device << 3 | function; }

 private:
  uint32_t Read(uint16_t port, unsigned size);
  void Write(uint16_t port, unsigned size, uint32_t value);
  PciFunction *Addressed(unsigned &reg, uint16_t port);

  Machine &machine_;
  int ports_id_;
  uint32_t address_ = 0;
  std::map<uint32_t, PciFunction> functions_;
};

}  // namespace quna
