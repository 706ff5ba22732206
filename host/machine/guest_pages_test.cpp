// The deterministic page allocator: first fit from the top, each bound of a
// request checked, and its range guest RAM of the machine while both live.
#include "host/machine/guest_pages.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "host/machine/machine.h"

namespace quna {
namespace {

constexpr uint64_t kBase = 0x20000000;  // apart from the ranges the platform uses
constexpr uint64_t kPages = 8;
constexpr uint64_t P = kGuestPageSize;

TEST(GuestPages, AllocatesFromTheTopDownAndReusesFreedPages) {
  GuestPages pages(kBase, kPages * P);
  EXPECT_EQ(kBase + 7 * P, pages.Allocate(1));
  EXPECT_EQ(kBase + 5 * P, pages.Allocate(2));
  EXPECT_TRUE(pages.AllocateAt(kBase, 1));
  EXPECT_EQ(std::nullopt, pages.Allocate(5));  // pages 1 to 4 are the only run left
  EXPECT_EQ(kBase + 1 * P, pages.Allocate(4));
  EXPECT_EQ(std::nullopt, pages.Allocate(1));
  EXPECT_EQ(std::nullopt, pages.Allocate(0));  // not a run of taken pages either
  EXPECT_EQ(8u, pages.TakenPages());
  // Part of an allocation goes back, and is the first to be reused.
  EXPECT_TRUE(pages.Free(kBase + 6 * P, 1));
  EXPECT_FALSE(pages.Free(kBase + 6 * P, 1));
  EXPECT_EQ(kBase + 6 * P, pages.Allocate(1));
  // The pages are memory at their addresses.
  *reinterpret_cast<volatile uint64_t *>(kBase + 7 * P + P - 8) = 0x1122334455667788;
  EXPECT_EQ(0x1122334455667788u, *reinterpret_cast<volatile uint64_t *>(kBase + 7 * P + P - 8));
}

// A fresh range of 8 pages for each request.
TEST(GuestPages, EachBoundOfARequest) {
  struct Case {
    const char *What;
    uint64_t Pages, MaxAddress;
    std::optional<uint64_t> Expected;
  } Cases[] = {
      {"one page", 1, UINT64_MAX, kBase + 7 * P},
      {"the whole range", kPages, UINT64_MAX, kBase},
      {"one page more than the range", kPages + 1, UINT64_MAX, std::nullopt},
      {"no pages", 0, UINT64_MAX, std::nullopt},
      {"limit at the range's last byte", 1, kBase + kPages * P - 1, kBase + 7 * P},
      {"limit one byte lower", 1, kBase + kPages * P - 2, kBase + 6 * P},
      {"limit at the end of page 2", 1, kBase + 3 * P - 1, kBase + 2 * P},
      {"limit at the end of page 0", 1, kBase + P - 1, kBase},
      {"limit inside page 0", 1, kBase + P - 2, std::nullopt},
      {"limit below the range", 1, kBase - 1, std::nullopt},
      {"two pages below the end of page 1", 2, kBase + 2 * P - 1, kBase},
      {"three pages below the end of page 1", 3, kBase + 2 * P - 1, std::nullopt},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.What);
    GuestPages pages(kBase, kPages * P);
    EXPECT_EQ(c.Expected, pages.Allocate(c.Pages, c.MaxAddress));
    EXPECT_EQ(c.Expected ? c.Pages : 0, pages.TakenPages());
  }
}

// At a given address, and frees: only whole pages inside the range, and only
// pages in the state the call needs; a refused call changes nothing.
TEST(GuestPages, AtAnAddressAndFreesTakeOnlyWhatTheyMayTake) {
  struct Case {
    const char *What;
    uint64_t Address, Pages;
    bool Taken;  // AllocateAt succeeds; then Free of the same pages too
  } Cases[] = {
      {"the last page", kBase + 7 * P, 1, true},
      {"the last two pages", kBase + 6 * P, 2, true},
      {"past the end by a page", kBase + 7 * P, 2, false},
      {"the first page", kBase, 1, true},
      {"below the range", kBase - P, 1, false},
      {"inside a page", kBase + 8, 1, false},
      {"no pages", kBase, 0, false},
      {"the whole range", kBase, kPages, true},
      {"a page past the range", kBase + kPages * P, 1, false},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.What);
    GuestPages pages(kBase, kPages * P);
    EXPECT_EQ(c.Taken, pages.AllocateAt(c.Address, c.Pages));
    EXPECT_EQ(c.Taken ? c.Pages : 0, pages.TakenPages());
    if (!c.Taken) continue;
    EXPECT_FALSE(pages.AllocateAt(c.Address, c.Pages));  // taken already
    EXPECT_FALSE(pages.AllocateAt(c.Address + (c.Pages - 1) * P, 1));
    EXPECT_TRUE(pages.Free(c.Address, c.Pages));
    EXPECT_EQ(0u, pages.TakenPages());
  }
  // A free over a taken page and a free one frees neither.
  GuestPages pages(kBase, kPages * P);
  ASSERT_TRUE(pages.AllocateAt(kBase + 3 * P, 1));
  EXPECT_FALSE(pages.Free(kBase + 3 * P, 2));
  EXPECT_FALSE(pages.Free(kBase + 2 * P, 2));
  EXPECT_EQ(1u, pages.TakenPages());
  EXPECT_FALSE(pages.Free(kBase + 3 * P + 8, 1));
  EXPECT_TRUE(pages.Free(kBase + 3 * P, 1));
}

TEST(GuestPages, TheRangeIsGuestRamOfTheMachineWhileBothLive) {
  std::optional<Machine> machine(std::in_place);
  {
    GuestPages pages(kBase, kPages * P);
    EXPECT_TRUE(machine->Contains(kBase, kPages * P));
    EXPECT_FALSE(machine->Contains(kBase, kPages * P + 1));
    machine->WriteGuest64(kBase + 7 * P, 42);
    EXPECT_EQ(42u, *reinterpret_cast<volatile uint64_t *>(kBase + 7 * P));
    EXPECT_THROW(GuestPages(kBase + P, P), std::runtime_error);  // mapped already
  }
  EXPECT_FALSE(machine->Contains(kBase, P));
  // The machine goes first: the range outlives it, and is still memory.
  std::optional<GuestPages> pages(std::in_place, kBase, kPages * P);
  machine.reset();
  *reinterpret_cast<volatile uint64_t *>(kBase) = 1;
  pages.reset();

  EXPECT_THROW(GuestPages(kBase + 1, P), std::invalid_argument);
  EXPECT_THROW(GuestPages(kBase, 0), std::invalid_argument);
  EXPECT_THROW(GuestPages(kGuestAddressLimit - P, 2 * P), std::invalid_argument);
}

}  // namespace
}  // namespace quna
