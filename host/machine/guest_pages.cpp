/*
 * Maps a range of guest memory and keeps one taken bit for each page, which the allocating and
 * freeing calls search and flip. Calls that name an address turn it into a page index through
 * FirstPage first. The bits have no lock, so callers on several threads must take turns.
 */
#include "host/machine/guest_pages.h"

#include "host/machine/machine.h"

namespace quna {

GuestPages::GuestPages(uint64_t base, uint64_t size) : base_(base) {
  MapGuestMemory(base, size);
  taken_.assign(size / kGuestPageSize, false);
  if (Machine *m = Machine::CurrentOrNull()) {
    try {
      m->AttachRam(base, size);
    } catch (...) {
      // The destructor does not run when a constructor throws, so the mapping is undone here.
      UnmapGuestMemory(base, size);
      throw;
    }
    machine_ = m;
  }
}

GuestPages::~GuestPages() {
  // A machine that is no longer current may be gone, so the pointer is compared before it is used.
  if (machine_ != nullptr && Machine::CurrentOrNull() == machine_) machine_->DetachRam(base_);
  UnmapGuestMemory(base_, Size());
}

std::optional<uint64_t> GuestPages::FirstPage(uint64_t address, uint64_t pages) const {
  if (address < base_ || address % kGuestPageSize) return std::nullopt;
  uint64_t first = (address - base_) / kGuestPageSize;
  // The first test keeps the second from wrapping.
  if (first > PageCount() || pages > PageCount() - first) return std::nullopt;
  return first;
}

std::optional<uint64_t> GuestPages::Allocate(uint64_t pages, uint64_t max_address) {
  if (pages == 0 || pages > PageCount()) return std::nullopt;
  // The pages past the one that holds max_address are out of reach.
  uint64_t end = PageCount();
  if (max_address < base_ + Size() - 1) {
    if (max_address < base_) return std::nullopt;  // keeps the division below from wrapping
    // With base_ 0x20000000 and max_address 0x20002FFF this gives 3, leaving pages 0 to 2; one
    // byte lower gives 2.
    end = (max_address - base_ + 1) / kGuestPageSize;
  }
  uint64_t run = 0;
  for (uint64_t page = end; page-- > 0;) {
    run = taken_[page] ? 0 : run + 1;
    if (run == pages) {
      for (uint64_t p = page; p < page + pages; ++p) taken_[p] = true;
      return base_ + page * kGuestPageSize;
    }
  }
  return std::nullopt;
}

bool GuestPages::AllocateAt(uint64_t address, uint64_t pages) {
  std::optional<uint64_t> first = FirstPage(address, pages);
  if (!first || pages == 0) return false;
  // All pages are checked before the first is marked, so a refusal changes nothing.
  for (uint64_t p = *first; p < *first + pages; ++p)
    if (taken_[p]) return false;
  for (uint64_t p = *first; p < *first + pages; ++p) taken_[p] = true;
  return true;
}

bool GuestPages::Free(uint64_t address, uint64_t pages) {
  std::optional<uint64_t> first = FirstPage(address, pages);
  if (!first || pages == 0) return false;
  for (uint64_t p = *first; p < *first + pages; ++p)
    if (!taken_[p]) return false;
  for (uint64_t p = *first; p < *first + pages; ++p) taken_[p] = false;
  return true;
}

bool GuestPages::IsTaken(uint64_t address) const {
  std::optional<uint64_t> page = FirstPage(address, 1);
  return page && taken_[*page];
}

uint64_t GuestPages::TakenPages() const {
  uint64_t n = 0;
  for (bool t : taken_) n += t;
  return n;
}

}  // namespace quna
