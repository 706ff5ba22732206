// Pages of guest memory handed out at addresses that depend only on the
// requests made, as a virtual machine's firmware allocates them: two boots
// that ask for the same pages in the same order get the same addresses, so
// that what is measured or logged about them is the same too.
//
// The range is mapped at its guest address (guest memory is identity-mapped
// on the host) and, while the machine that was current when it was made
// lives, it is guest RAM of that machine. Allocation is first fit from the
// top of the range down; freed pages are reused by the same rule.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quna {

class Machine;

constexpr uint64_t kGuestPageSize = 4096;

class GuestPages {
 public:
  // Maps [base, base + size), whole pages below kGuestAddressLimit; throws
  // std::invalid_argument or std::runtime_error when it cannot.
  GuestPages(uint64_t base, uint64_t size);
  ~GuestPages();
  GuestPages(const GuestPages &) = delete;
  GuestPages &operator=(const GuestPages &) = delete;

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return PageCount() * kGuestPageSize; }

  // The address of `pages` free pages, the highest run that fits (and whose
  // last byte is at or below max_address); none when no run fits or pages is 0.
  std::optional<uint64_t> Allocate(uint64_t pages, uint64_t max_address = UINT64_MAX);
  // Takes the pages at address; false unless all of them are in the range and free.
  bool AllocateAt(uint64_t address, uint64_t pages);
  // Gives back pages taken before (any part of an allocation); false, and
  // nothing freed, unless every one of them is taken.
  bool Free(uint64_t address, uint64_t pages);
  uint64_t TakenPages() const;
  // Whether the page at address (a page boundary) is taken; false off a
  // boundary or outside the range.
  bool IsTaken(uint64_t address) const;

 private:
  uint64_t PageCount() const { return taken_.size(); }
  // The index of address's page, when address is a page of the range and
  // `pages` pages from it stay inside.
  std::optional<uint64_t> FirstPage(uint64_t address, uint64_t pages) const;

  uint64_t base_;
  std::vector<bool> taken_;     // one per page
  Machine *machine_ = nullptr;  // the machine told of the range, if any
};

}  // namespace quna
