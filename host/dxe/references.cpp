// What the core holds for later calls and reads, searched for addresses in
// a range of guest memory: the check that a freed image leaves nothing
// behind that would run or read it.
#include <cstring>

#include "host/dxe/dxe_core.h"
#include "host/dxe/dxe_core_state.h"

namespace quna {

std::vector<std::string> DxeCore::ReferencesInto(uint64_t from, uint64_t to) const {
  const auto in_range = [&](const void *p) {
    const uint64_t at = reinterpret_cast<uint64_t>(p);
    return at >= from && at < to;
  };
  // A pointer into the range, or into a pool block (a driver's private data)
  // any word of which points into the range.
  const auto reaches = [&](const void *p) {
    if (in_range(p)) return true;
    auto block = state_->pool.upper_bound(p);
    if (p == nullptr || block == state_->pool.begin()) return false;
    --block;
    const auto *start = static_cast<const uint8_t *>(block->first);
    if (static_cast<const uint8_t *>(p) >= start + block->second.size) return false;
    for (size_t i = 0; i + 8 <= block->second.size; i += 8) {
      uint64_t word;
      memcpy(&word, start + i, 8);
      if (word >= from && word < to) return true;
    }
    return false;
  };
  std::vector<std::string> found;
  for (const auto &h : state_->handles) {
    if (!h->alive) continue;
    for (const ProtocolRecord &p : h->protocols)
      if (reaches(p.interface)) found.push_back(DxeGuidText(p.guid) + " on " + state_->HandleText(h.get()));
  }
  for (const auto &e : state_->events) {
    if (!e->alive) continue;
    std::string event = "an event";
    for (const auto &r : state_->registrations)
      if (r->alive && r->event == e.get()) event += " notified of " + DxeGuidText(r->guid);
    if (in_range(reinterpret_cast<const void *>(e->function))) found.push_back(event + " whose notify function");
    if (reaches(e->context)) found.push_back(event + " whose notify context");
  }
  for (const EFI_CONFIGURATION_TABLE &t : state_->config_tables)
    if (reaches(t.VendorTable)) found.push_back("the configuration table " + DxeGuidText(t.VendorGuid));
  return found;
}

}  // namespace quna
