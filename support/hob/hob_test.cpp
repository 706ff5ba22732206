#include "support/hob/hob.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr EFI_GUID Wanted = {0x3A0D1E52, 0x6B1C, 0x4F7E, {0x91, 0x2D, 0x5C, 0x40, 0x8E, 0x77, 0x13, 0xA6}};
constexpr EFI_GUID Other = {0x3A0D1E52, 0x6B1C, 0x4F7E, {0x91, 0x2D, 0x5C, 0x40, 0x8E, 0x77, 0x13, 0xA7}};

// A HOB list as a producer lays it out: the hand-off table, the HOBs added,
// then an end HOB, whose address the table's EfiEndOfHobList holds unless a
// case sets it elsewhere (as bytes from the list's start).
class HobList {
 public:
  HobList() {
    EFI_HOB_HANDOFF_INFO_TABLE Phit = {};
    Phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Phit), 0};
    Phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    Append(&Phit, sizeof(Phit));
  }
  HobList &Hob(UINT16 Type, UINT16 Length, const std::vector<UINT8> &Body = {}) {
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    Append(&Header, sizeof(Header));
    Append(Body.data(), Body.size());
    return *this;
  }
  // A GUID-extension HOB with Data after its name.
  HobList &Guid(const EFI_GUID &Name, const std::vector<UINT8> &Data) {
    std::vector<UINT8> Body(sizeof(EFI_GUID));
    memcpy(Body.data(), &Name, sizeof(Name));
    Body.insert(Body.end(), Data.begin(), Data.end());
    return Hob(EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)(8 + Body.size()), Body);
  }
  HobList &EndAt(UINTN Offset) {
    EndOffset = Offset;
    return *this;
  }
  // The list's memory ends where its table says it does: no end HOB follows.
  HobList &CutAt(UINTN Offset) {
    EndOffset = Offset;
    Cut = true;
    return *this;
  }
  HobList &Patch(UINTN Offset, UINT8 Value) {
    Patches.push_back({Offset, Value});
    return *this;
  }
  // The list in 8-byte aligned memory, its end HOB appended.
  const VOID *Install() {
    std::vector<UINT8> All = Bytes;
    const UINTN EndHob = All.size();
    EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
    All.insert(All.end(), reinterpret_cast<UINT8 *>(&End), reinterpret_cast<UINT8 *>(&End) + sizeof(End));
    for (auto [Offset, Value] : Patches) All[Offset] = Value;
    if (Cut) All.resize(*EndOffset);
    // Heap memory of exactly the list's size (malloc aligns it for HOBs): the
    // sanitizer sees a read past it.
    Memory.reset(static_cast<UINT8 *>(malloc(All.size())), free);
    memcpy(Memory.get(), All.data(), All.size());
    const UINT64 EndAddress = reinterpret_cast<UINTN>(Memory.get()) + EndOffset.value_or(EndHob);
    memcpy(Memory.get() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &EndAddress, sizeof(EndAddress));
    return Memory.get();
  }

 private:
  void Append(const VOID *Data, size_t Size) {
    const UINT8 *p = static_cast<const UINT8 *>(Data);
    Bytes.insert(Bytes.end(), p, p + Size);
  }
  std::vector<UINT8> Bytes;
  std::shared_ptr<UINT8> Memory;
  std::optional<UINTN> EndOffset;
  bool Cut = false;
  std::vector<std::pair<UINTN, UINT8>> Patches;
};

// The first Count bytes of the wanted name.
std::vector<UINT8> NameBytes(size_t Count) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(&Wanted);
  return std::vector<UINT8>(p, p + Count);
}

TEST(FindGuidHob, WalksOnlyTheListTheHandOffTableGives) {
  static_assert(Wanted.Data4[7] == 0xA6, "the 23-byte case below");
  const std::vector<UINT8> Data = {1, 2, 3, 4, 5, 6, 7, 8};
  // The PHIT is 56 bytes, a GUID HOB with 8 data bytes 32.
  struct Case {
    const char *Name;
    HobList List;
    EFI_STATUS Status;
    UINTN DataAt, DataSize;  // of a found HOB, from the list's start
  } Cases[] = {
      {"the first HOB after the table", HobList().Guid(Wanted, Data), EFI_SUCCESS, 56 + 24, 8},
      {"after other HOBs", HobList().Guid(Other, Data).Hob(EFI_HOB_TYPE_MEMORY_POOL, 16, Data).Guid(Wanted, Data),
       EFI_SUCCESS, 56 + 32 + 16 + 24, 8},
      {"the first of two", HobList().Guid(Wanted, Data).Guid(Wanted, {9}), EFI_SUCCESS, 56 + 24, 8},
      {"no data", HobList().Guid(Wanted, {}), EFI_SUCCESS, 56 + 24, 0},
      {"not there", HobList().Guid(Other, Data), EFI_NOT_FOUND, 0, 0},
      {"no HOB at all", HobList(), EFI_NOT_FOUND, 0, 0},
      {"after an end HOB", HobList().Hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 8).Guid(Wanted, Data), EFI_NOT_FOUND, 0, 0},
      // The table's end comes first; what lies after it is not the list's.
      {"after the end the table gives", HobList().Guid(Other, Data).Guid(Wanted, Data).EndAt(56 + 32), EFI_NOT_FOUND, 0,
       0},
      {"ending right at the table's end", HobList().Guid(Wanted, Data).EndAt(56 + 32), EFI_SUCCESS, 56 + 24, 8},
      {"one byte past the table's end", HobList().Guid(Wanted, Data).EndAt(56 + 31), EFI_VOLUME_CORRUPTED, 0, 0},
      {"a length leading past the end", HobList().Hob(EFI_HOB_TYPE_MEMORY_POOL, 0x1000).Guid(Wanted, Data),
       EFI_VOLUME_CORRUPTED, 0, 0},
      {"a header cut by the table's end", HobList().Guid(Other, Data).CutAt(56 + 4), EFI_VOLUME_CORRUPTED, 0, 0},
      {"one byte before the table's end", HobList().Guid(Other, Data).EndAt(56 + 32 + 1), EFI_VOLUME_CORRUPTED, 0, 0},
      {"a HOB of length 0", HobList().Hob(EFI_HOB_TYPE_MEMORY_POOL, 0).Guid(Wanted, Data), EFI_VOLUME_CORRUPTED, 0, 0},
      // Stepping 7 bytes would land on a header of type 0 and length 8 (its
      // bytes straddle two HOBs) that ends the list.
      {"a HOB of length 7", HobList().Hob(EFI_HOB_TYPE_MEMORY_POOL, 7).Hob(0x0800, 0x0100).EndAt(71),
       EFI_VOLUME_CORRUPTED, 0, 0},
      {"a HOB of length 8", HobList().Hob(EFI_HOB_TYPE_MEMORY_POOL, 8).Guid(Wanted, Data), EFI_SUCCESS, 56 + 8 + 24, 8},
      // Too short for a name: passed over, though the 15 bytes it holds and
      // the next HOB's first byte would read as the wanted name.
      {"a GUID HOB of 23 bytes",
       HobList().Hob(EFI_HOB_TYPE_GUID_EXTENSION, 23, NameBytes(15)).Hob(0x00A6, 8).Guid(Wanted, Data), EFI_SUCCESS,
       56 + 23 + 8 + 24, 8},
      {"a GUID HOB of 16 bytes", HobList().Hob(EFI_HOB_TYPE_GUID_EXTENSION, 16, Data).Guid(Wanted, Data), EFI_SUCCESS,
       56 + 16 + 24, 8},
      // The list must start with the hand-off table.
      {"no hand-off table first", HobList().Guid(Wanted, Data).Patch(0, EFI_HOB_TYPE_MEMORY_POOL), EFI_VOLUME_CORRUPTED,
       0, 0},
      // As for the 7-byte HOB: the byte after 55 (the top byte of the
      // table's end address) and the next HOB's would read as a HOB of 8.
      {"a hand-off table of 55 bytes", HobList().Hob(0x0800, 0x0100).Patch(2, 55).EndAt(63), EFI_VOLUME_CORRUPTED, 0,
       0},
      {"an end inside the table", HobList().Guid(Wanted, Data).EndAt(55), EFI_VOLUME_CORRUPTED, 0, 0},
      {"an end right after the table", HobList().Guid(Wanted, Data).EndAt(56), EFI_NOT_FOUND, 0, 0},
      {"an end before the list", HobList().Guid(Wanted, Data).EndAt((UINTN)-8), EFI_VOLUME_CORRUPTED, 0, 0},
  };
  for (Case &c : Cases) {
    const VOID *List = c.List.Install();
    const UINT8 *Found = nullptr;
    UINTN Size = 0xEE;
    EXPECT_EQ(c.Status, FindGuidHob(List, &Wanted, &Found, &Size)) << c.Name;
    if (c.Status != EFI_SUCCESS) continue;
    EXPECT_EQ(static_cast<const UINT8 *>(List) + c.DataAt, Found) << c.Name;
    EXPECT_EQ(c.DataSize, Size) << c.Name;
  }
  const UINT8 *Found = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(EFI_NOT_FOUND, FindGuidHob(nullptr, &Wanted, &Found, &Size));
}

}  // namespace
