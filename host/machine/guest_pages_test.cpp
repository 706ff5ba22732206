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
constexpr uint64_t kPage = kGuestPageSize;

TEST(GuestPages, AllocatesFromTheTopDownAndReusesFreedPages) {
  GuestPages pages(kBase, kPages * kPage);
  EXPECT_EQ(kBase + 7 * kPage, pages.Allocate(1));
  EXPECT_EQ(kBase + 5 * kPage, pages.Allocate(2));
  EXPECT_TRUE(pages.AllocateAt(kBase, 1));
  EXPECT_EQ(std::nullopt, pages.Allocate(5));  // pages 1 to 4 are the only run left
  EXPECT_EQ(kBase + 1 * kPage, pages.Allocate(4));
  EXPECT_EQ(std::nullopt, pages.Allocate(1));
  EXPECT_EQ(std::nullopt, pages.Allocate(0));  // not a run of taken pages either
  EXPECT_EQ(8u, pages.TakenPages());
  // Part of an allocation goes back, and is the first to be reused.
  EXPECT_TRUE(pages.Free(kBase + 6 * kPage, 1));
  EXPECT_FALSE(pages.Free(kBase + 6 * kPage, 1));
  EXPECT_EQ(kBase + 6 * kPage, pages.Allocate(1));
  // The pages are memory at their addresses.
  *reinterpret_cast<volatile uint64_t *>(kBase + 7 * kPage + kPage - 8) = 0x1122334455667788;
  EXPECT_EQ(0x1122334455667788u, *reinterpret_cast<volatile uint64_t *>(kBase + 7 * kPage + kPage - 8));
}

// A fresh range of 8 pages for each request.
TEST(GuestPages, EachBoundOfARequest) {
  struct Case {
    const char *what;
    uint64_t pages, max_address;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"one page", 1, UINT64_MAX, kBase + 7 * kPage},
      {"the whole range", kPages, UINT64_MAX, kBase},
      {"one page more than the range", kPages + 1, UINT64_MAX, std::nullopt},
      {"no pages", 0, UINT64_MAX, std::nullopt},
      {"limit at the range's last byte", 1, kBase + kPages * kPage - 1, kBase + 7 * kPage},
      {"limit one byte lower", 1, kBase + kPages * kPage - 2, kBase + 6 * kPage},
      {"limit at the end of page 2", 1, kBase + 3 * kPage - 1, kBase + 2 * kPage},
      {"limit at the end of page 0", 1, kBase + kPage - 1, kBase},
      {"limit inside page 0", 1, kBase + kPage - 2, std::nullopt},
      {"limit below the range", 1, kBase - 1, std::nullopt},
      {"two pages below the end of page 1", 2, kBase + 2 * kPage - 1, kBase},
      {"three pages below the end of page 1", 3, kBase + 2 * kPage - 1, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GuestPages pages(kBase, kPages * kPage);
    EXPECT_EQ(c.expected, pages.Allocate(c.pages, c.max_address));
    EXPECT_EQ(c.expected ? c.pages : 0, pages.TakenPages());
  }
}

// At a given address, and frees: only whole pages inside the range, and only
// pages in the state the call needs; a refused call changes nothing.
TEST(GuestPages, AtAnAddressAndFreesTakeOnlyWhatTheyMayTake) {
  struct Case {
    const char *what;
    uint64_t address, pages;
    bool taken;  // AllocateAt succeeds; then Free of the same pages too
  } cases[] = {
      {"the last page", kBase + 7 * kPage, 1, true},
      {"the last two pages", kBase + 6 * kPage, 2, true},
      {"past the end by a page", kBase + 7 * kPage, 2, false},
      {"the first page", kBase, 1, true},
      {"below the range", kBase - kPage, 1, false},
      {"inside a page", kBase + 8, 1, false},
      {"no pages", kBase, 0, false},
      {"the whole range", kBase, kPages, true},
      {"a page past the range", kBase + kPages * kPage, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GuestPages pages(kBase, kPages * kPage);
    EXPECT_EQ(c.taken, pages.AllocateAt(c.address, c.pages));
    EXPECT_EQ(c.taken ? c.pages : 0, pages.TakenPages());
    if (!c.taken) continue;
    EXPECT_FALSE(pages.AllocateAt(c.address, c.pages));  // taken already
    EXPECT_FALSE(pages.AllocateAt(c.address + (c.pages - 1) * kPage, 1));
    EXPECT_TRUE(pages.Free(c.address, c.pages));
    EXPECT_EQ(0u, pages.TakenPages());
  }
  // A free over a taken page and a free one frees neither.
  GuestPages pages(kBase, kPages * kPage);
  ASSERT_TRUE(pages.AllocateAt(kBase + 3 * kPage, 1));
  EXPECT_FALSE(pages.Free(kBase + 3 * kPage, 2));
  EXPECT_FALSE(pages.Free(kBase + 2 * kPage, 2));
  EXPECT_EQ(1u, pages.TakenPages());
  EXPECT_FALSE(pages.Free(kBase + 3 * kPage + 8, 1));
  EXPECT_TRUE(pages.Free(kBase + 3 * kPage, 1));
}

TEST(GuestPages, TheRangeIsGuestRamOfTheMachineWhileBothLive) {
  std::optional<Machine> machine(std::in_place);
  {
    GuestPages pages(kBase, kPages * kPage);
    EXPECT_TRUE(machine->Contains(kBase, kPages * kPage));
    EXPECT_FALSE(machine->Contains(kBase, kPages * kPage + 1));
    machine->WriteGuest64(kBase + 7 * kPage, 42);
    EXPECT_EQ(42u, *reinterpret_cast<volatile uint64_t *>(kBase + 7 * kPage));
    EXPECT_THROW(GuestPages(kBase + kPage, kPage), std::runtime_error);  // mapped already
  }
  EXPECT_FALSE(machine->Contains(kBase, kPage));
  // The machine goes first: the range outlives it, and is still memory.
  std::optional<GuestPages> pages(std::in_place, kBase, kPages * kPage);
  machine.reset();
  *reinterpret_cast<volatile uint64_t *>(kBase) = 1;
  pages.reset();

  EXPECT_THROW(GuestPages(kBase + 1, kPage), std::invalid_argument);
  EXPECT_THROW(GuestPages(kBase, 0), std::invalid_argument);
  EXPECT_THROW(GuestPages(kGuestAddressLimit - kPage, 2 * kPage), std::invalid_argument);
}

}  // namespace
}  // namespace quna
