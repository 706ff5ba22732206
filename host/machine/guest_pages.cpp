#include "host/machine/guest_pages.h"

#include "host/machine/machine.h"

namespace quna {

GuestPages::GuestPages(uint64_t Base, uint64_t Size) : Base_(Base) {
  MapGuestMemory(Base, Size);
  Taken_.assign(Size / kGuestPageSize, false);
  if (Machine *m = Machine::CurrentOrNull()) {
    try {
      m->AttachRam(Base, Size);
    } catch (...) {
      UnmapGuestMemory(Base, Size);
      throw;
    }
    Machine_ = m;
  }
}

GuestPages::~GuestPages() {
  if (Machine_ != nullptr && Machine::CurrentOrNull() == Machine_) Machine_->DetachRam(Base_);
  UnmapGuestMemory(Base_, Size());
}

std::optional<uint64_t> GuestPages::FirstPage(uint64_t Address, uint64_t Pages) const {
  if (Address < Base_ || Address % kGuestPageSize) return std::nullopt;
  uint64_t first = (Address - Base_) / kGuestPageSize;
  // The first test keeps the second from wrapping.
  if (first > PageCount() || Pages > PageCount() - first) return std::nullopt;
  return first;
}

std::optional<uint64_t> GuestPages::Allocate(uint64_t Pages, uint64_t MaxAddress) {
  if (Pages == 0 || Pages > PageCount()) return std::nullopt;
  // The pages past the one that holds MaxAddress are out of reach.
  uint64_t end = PageCount();
  if (MaxAddress < Base_ + Size() - 1) {
    if (MaxAddress < Base_) return std::nullopt;  // keeps the division below from wrapping
    end = (MaxAddress - Base_ + 1) / kGuestPageSize;
  }
  uint64_t run = 0;
  for (uint64_t page = end; page-- > 0;) {
    run = Taken_[page] ? 0 : run + 1;
    if (run == Pages) {
      for (uint64_t p = page; p < page + Pages; ++p) Taken_[p] = true;
      return Base_ + page * kGuestPageSize;
    }
  }
  return std::nullopt;
}

bool GuestPages::AllocateAt(uint64_t Address, uint64_t Pages) {
  std::optional<uint64_t> first = FirstPage(Address, Pages);
  if (!first || Pages == 0) return false;
  for (uint64_t p = *first; p < *first + Pages; ++p)
    if (Taken_[p]) return false;
  for (uint64_t p = *first; p < *first + Pages; ++p) Taken_[p] = true;
  return true;
}

bool GuestPages::Free(uint64_t Address, uint64_t Pages) {
  std::optional<uint64_t> first = FirstPage(Address, Pages);
  if (!first || Pages == 0) return false;
  for (uint64_t p = *first; p < *first + Pages; ++p)
    if (!Taken_[p]) return false;
  for (uint64_t p = *first; p < *first + Pages; ++p) Taken_[p] = false;
  return true;
}

bool GuestPages::IsTaken(uint64_t Address) const {
  std::optional<uint64_t> page = FirstPage(Address, 1);
  return page && Taken_[*page];
}

uint64_t GuestPages::TakenPages() const {
  uint64_t n = 0;
  for (bool t : Taken_) n += t;
  return n;
}

}  // namespace quna
