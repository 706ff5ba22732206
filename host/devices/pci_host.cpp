#include "host/devices/pci_host.h"

namespace quna {

namespace {

constexpr uint16_t kAddressPort = 0xCF8, kDataPort = 0xCFC;
constexpr uint32_t kAddressEnable = 0x80000000;
constexpr uint32_t kRegisterMask = 0xFC;  // dword-aligned registers 0 to 0xFC
constexpr unsigned kConfigSpaceSize = 256;
// Configuration header registers.
constexpr unsigned kVendorId = 0x00, kDeviceId = 0x02, kCommand = 0x04, kRevisionAndClass = 0x08, kHeaderType = 0x0E;
constexpr uint32_t kCommandIoMemoryBusMaster = 0x0007;
constexpr uint8_t kMultiFunction = 0x80;

}  // namespace

// Bytes are stored low byte first, and a later Define of the same register replaces both value and
// mask. The caller keeps reg + size within 256, since the array indexing is unchecked.
void PciFunction::Define(unsigned reg, unsigned size, uint32_t reset, uint32_t writable_bits) {
  for (unsigned i = 0; i < size; ++i) {
    config[reg + i] = (uint8_t)(reset >> 8 * i);
    writable[reg + i] = (uint8_t)(writable_bits >> 8 * i);
  }
}

PciHost::PciHost(Machine &machine) : machine_(machine) {
  ports_id_ = machine.MapPorts(kAddressPort, 8,
                               {[this](uint16_t p, unsigned s) { return Read(p, s); },
                                [this](uint16_t p, unsigned s, uint32_t v) { Write(p, s, v); }});
}

PciHost::~PciHost() { machine_.UnmapPorts(ports_id_); }

PciFunction &PciHost::AddFunction(unsigned bus, unsigned device, unsigned function, uint16_t vendor_id,
                                  uint16_t device_id, uint32_t class_code, bool multi_function) {
  // Adding an address twice reuses the existing entry. References handed out stay valid as more
  // functions are added, because map nodes do not move.
  PciFunction &f = functions_[Key(bus, device, function)];
  f.Define(kVendorId, 2, vendor_id, 0);
  f.Define(kDeviceId, 2, device_id, 0);
  f.Define(kCommand, 2, 0x0000, kCommandIoMemoryBusMaster);
  f.Define(kRevisionAndClass, 4, class_code << 8, 0);  // class code over revision 0
  f.Define(kHeaderType, 1, multi_function ? kMultiFunction : 0x00, 0);
  return f;
}

PciFunction *PciHost::Find(unsigned bus, unsigned device, unsigned function) {
  auto it = functions_.find(Key(bus, device, function));
  return it == functions_.end() ? nullptr : &it->second;
}

// The function and register that a data-port access reaches, or null when
// the address register is not enabled or names no function.
PciFunction *PciHost::Addressed(unsigned &reg, uint16_t port) {
  if (!(address_ & kAddressEnable)) return nullptr;
  // With 0x80001810 latched, port 0xCFE gives register 0x12 of bus 0, device 3, function 0.
  reg = (address_ & kRegisterMask) + (port - kDataPort);
  return Find(address_ >> 16 & 0xFF, address_ >> 11 & 0x1F, address_ >> 8 & 0x7);
}

uint32_t PciHost::Read(uint16_t port, unsigned size) {
  if (port < kDataPort) return port == kAddressPort && size == 4 ? address_ : 0xFFFFFFFF;
  unsigned reg;
  PciFunction *f = Addressed(reg, port);
  if (!f) return 0xFFFFFFFF;
  uint32_t value = 0;
  // An access that runs past the space is cut short: 4 bytes from register 0xFF read one byte, and
  // the upper bytes stay 0.
  for (unsigned i = 0; i < size && reg + i < kConfigSpaceSize; ++i) value |= (uint32_t)f->config[reg + i] << 8 * i;
  return value;
}

void PciHost::Write(uint16_t port, unsigned size, uint32_t value) {
  if (port < kDataPort) {
    if (port == kAddressPort && size == 4) address_ = value;  // narrower accesses go elsewhere
    return;
  }
  unsigned reg;
  PciFunction *f = Addressed(reg, port);
  if (!f) return;
  for (unsigned i = 0; i < size && reg + i < kConfigSpaceSize; ++i) {
    uint8_t mask = f->writable[reg + i];
    // Read-only bits keep their old value: writing 0xFFFF to the command register of a new
    // function leaves 0x0007.
    f->config[reg + i] = (uint8_t)((f->config[reg + i] & ~mask) | ((value >> 8 * i) & mask));
  }
  // The callback comes after the bytes are stored, so it sees the new contents, and it runs even
  // if the mask dropped every bit.
  if (f->on_write) f->on_write(reg & ~3u);
}

}  // namespace quna
