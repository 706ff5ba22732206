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
  // Maps [Base, Base + Size), whole pages below kGuestAddressLimit; throws
  // std::invalid_argument or std::runtime_error when it cannot.
  GuestPages(uint64_t Base, uint64_t Size);
  ~GuestPages();
  GuestPages(const GuestPages &) = delete;
  GuestPages &operator=(const GuestPages &) = delete;

  uint64_t Base() const { return Base_; }
  uint64_t Size() const { return PageCount() * kGuestPageSize; }

  // The address of Pages free pages, the highest run that fits (and whose
  // last byte is at or below MaxAddress); none when no run fits or Pages is 0.
  std::optional<uint64_t> Allocate(uint64_t Pages, uint64_t MaxAddress = UINT64_MAX);
  // Takes the pages at Address; false unless all of them are in the range and free.
  bool AllocateAt(uint64_t Address, uint64_t Pages);
  // Gives back pages taken before (any part of an allocation); false, and
  // nothing freed, unless every one of them is taken.
  bool Free(uint64_t Address, uint64_t Pages);
  uint64_t TakenPages() const;
  // Whether the page at Address (a page boundary) is taken; false off a
  // boundary or outside the range.
  bool IsTaken(uint64_t Address) const;

 private:
  uint64_t PageCount() const { return Taken_.size(); }
  // The index of Address's page, when Address is a page of the range and
  // Pages pages from it stay inside.
  std::optional<uint64_t> FirstPage(uint64_t Address, uint64_t Pages) const;

  uint64_t Base_;
  std::vector<bool> Taken_;     // one per page
  Machine *Machine_ = nullptr;  // the machine told of the range, if any
};

}  // namespace quna
