#include "host/devices/pci_host.h"

namespace quna {

void PciFunction::Define(unsigned reg, unsigned size, uint32_t reset, uint32_t writable_bits) {
  for (unsigned i = 0; i < size; ++i) {
    config[reg + i] = (uint8_t)(reset >> 8 * i);
    writable[reg + i] = (uint8_t)(writable_bits >> 8 * i);
  }
}

PciHost::PciHost(Machine &machine) : machine_(machine) {
  ports_id_ = machine.MapPorts(0xCF8, 8, {[this](uint16_t p, unsigned s) { return Read(p, s); },
                                          [this](uint16_t p, unsigned s, uint32_t v) { Write(p, s, v); }});
}

PciHost::~PciHost() { machine_.UnmapPorts(ports_id_); }

PciFunction &PciHost::AddFunction(unsigned bus, unsigned device, unsigned function, uint16_t vendor_id,
                                  uint16_t device_id, uint32_t class_code, bool multi_function) {
  PciFunction &f = functions_[Key(bus, device, function)];
  f.Define(0x00, 2, vendor_id, 0);
  f.Define(0x02, 2, device_id, 0);
  f.Define(0x04, 2, 0x0000, 0x0007);  // command: I/O, memory, bus master
  f.Define(0x08, 4, class_code << 8, 0);  // class code over revision 0
  f.Define(0x0E, 1, multi_function ? 0x80 : 0x00, 0);
  return f;
}

PciFunction *PciHost::Find(unsigned bus, unsigned device, unsigned function) {
  auto it = functions_.find(Key(bus, device, function));
  return it == functions_.end() ? nullptr : &it->second;
}

// The function and register that a data-port access reaches, or null when
// the address register is not enabled or names no function.
PciFunction *PciHost::Addressed(unsigned &reg, uint16_t port) {
  if (!(address_ & 0x80000000)) return nullptr;
  reg = (address_ & 0xFC) + (port - 0xCFC);
  return Find(address_ >> 16 & 0xFF, address_ >> 11 & 0x1F, address_ >> 8 & 0x7);
}

uint32_t PciHost::Read(uint16_t port, unsigned size) {
  if (port < 0xCFC) return port == 0xCF8 && size == 4 ? address_ : 0xFFFFFFFF;
  unsigned reg;
  PciFunction *f = Addressed(reg, port);
  if (!f) return 0xFFFFFFFF;
  uint32_t value = 0;
  for (unsigned i = 0; i < size && reg + i < 256; ++i) value |= (uint32_t)f->config[reg + i] << 8 * i;
  return value;
}

void PciHost::Write(uint16_t port, unsigned size, uint32_t value) {
  if (port < 0xCFC) {
    if (port == 0xCF8 && size == 4) address_ = value;  // narrower accesses go elsewhere
    return;
  }
  unsigned reg;
  PciFunction *f = Addressed(reg, port);
  if (!f) return;
  for (unsigned i = 0; i < size && reg + i < 256; ++i) {
    uint8_t mask = f->writable[reg + i];
    f->config[reg + i] = (uint8_t)((f->config[reg + i] & ~mask) | ((value >> 8 * i) & mask));
  }
  if (f->on_write) f->on_write(reg & ~3u);
}

}  // namespace quna
