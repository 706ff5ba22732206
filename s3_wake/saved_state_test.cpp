// The saved-state store: signature, walk bounds, fetch results, in-place
// restore, and corrupt records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/machine/machine.h"
#include "s3_wake/s3_wake.h"

namespace {

// The two GUIDs differ only in Data1, so a lookup that skipped the first field would take one for
// the other.
constexpr EFI_GUID kItem = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Both areas lie far below the store at 0x806000 and 64 KB apart, so the small items placed here
// pass the range checks and do not overlap unless a test shifts them on purpose.
constexpr uint64_t kHome = 0x300000;
constexpr uint64_t kCopy = 0x310000;

class SavedStateTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so records do not carry over. Several tests count on
  // guest memory they have not written reading as zero.
  quna::Machine machine;

  // With the signature in place, PrepareSavedStateStore treats the store as preserved. Each test
  // still calls it itself: the table bounds and the preserved flag are file-level statics in the
  // module, which outlive the fixture.
  void SetUp() override { machine.WriteGuest(SAVED_STATE_STORE_ADDRESS, "LBGS", 4); }

  // Writes record `index` of the table.
  void Put(unsigned index, const EFI_GUID &guid, uint64_t home, uint64_t copy, uint32_t length, uint64_t attributes) {
    SavedStateEntry e{guid, home, copy, length, attributes};
    machine.WriteGuest(SAVED_STATE_FIRST_RECORD + index * sizeof(e), &e, sizeof(e));
  }
  void Fill(uint64_t address, uint8_t first, size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = (uint8_t)(first + i);
    machine.WriteGuest(address, bytes.data(), length);
  }
  std::vector<uint8_t> Bytes(uint64_t address, size_t length) {
    std::vector<uint8_t> bytes(length);
    machine.ReadGuest(address, bytes.data(), length);
    return bytes;
  }
};

TEST_F(SavedStateTest, SignatureIsWrittenOnlyWhenMissing) {
  Put(0, kItem, kHome, kCopy, 8, 0);
  // 0x1000 bytes take in the whole store of 0xFDC bytes and the 0x24 bytes behind it.
  auto before = Bytes(SAVED_STATE_STORE_ADDRESS, 0x1000);
  PrepareSavedStateStore();
  EXPECT_EQ(before, Bytes(SAVED_STATE_STORE_ADDRESS, 0x1000));

  machine.WriteGuest(SAVED_STATE_STORE_ADDRESS, "XXXX", 4);
  before = Bytes(SAVED_STATE_STORE_ADDRESS, 0x1000);
  PrepareSavedStateStore();
  auto after = Bytes(SAVED_STATE_STORE_ADDRESS, 0x1000);
  EXPECT_EQ(0, std::memcmp(after.data(), "LBGS", 4));
  EXPECT_TRUE(std::equal(after.begin() + 4, after.end(), before.begin() + 4)) << "records must stay";
}

TEST_F(SavedStateTest, AnUnpreservedStoreHandsOutNothing) {
  machine.WriteGuest(SAVED_STATE_STORE_ADDRESS, "XXXX", 4);
  // The record is sound and marked in place, so the missing signature alone must stop both forms
  // of fetch and the restore.
  Put(0, kItem, kHome, kCopy, 8, 1);
  Fill(kCopy, 0x40, 8);
  PrepareSavedStateStore();
  uint64_t value = 0;
  UINTN length = 8;
  EXPECT_EQ(EFI_NOT_FOUND, FetchSavedItem(&kItem, &value, &length));
  EXPECT_EQ(EFI_NOT_FOUND, FetchSavedItem(&kItem, nullptr, nullptr));
  RestoreInPlaceItems();
  EXPECT_EQ(std::vector<uint8_t>(8, 0), Bytes(kHome, 8));

  // The next boot finds the signature that this one wrote.
  PrepareSavedStateStore();
  // The length is still 8 here, because a fetch that finds nothing returns before it touches the
  // caller's length.
  EXPECT_EQ(EFI_SUCCESS, FetchSavedItem(&kItem, &value, &length));
}

TEST_F(SavedStateTest, WalkReachesTheLastRecordAndStopsAtTheEnd) {
  // Every slot before the last needs a nonzero length, or the walk would end early. Slot 91 ends
  // at 0x806FB0 + 44 = 0x806FDC, exactly the table end, which the bound check still accepts.
  for (unsigned i = 0; i < 91; ++i) Put(i, kOther, kHome, kCopy, 8, 0);
  Put(91, kItem, kHome, kCopy, 8, 0);  // at 0x806FB0, the last whole record
  ASSERT_EQ(0x806FB0u, SAVED_STATE_FIRST_RECORD + 91 * sizeof(SavedStateEntry));
  // Past the end sits a record that matches; the walk must not reach it.
  SavedStateEntry beyond{kOther, kHome, kCopy, 8, 0};
  machine.WriteGuest(SAVED_STATE_END, &beyond, sizeof(beyond));
  PrepareSavedStateStore();
  Fill(kCopy, 1, 8);
  uint64_t value = 0;
  UINTN length = 8;
  EXPECT_EQ(EFI_SUCCESS, FetchSavedItem(&kItem, &value, &length));
  // The bytes 1 to 8 read as a little-endian number, so the first byte copied is the lowest.
  EXPECT_EQ(0x0807060504030201u, value);

  EFI_GUID missing = kItem;
  missing.Data1 = 0x5A5A5A5A;
  // The same place now holds a nonempty record with the wanted GUID, so only the table bound can
  // end the walk before it.
  SavedStateEntry last{missing, kHome, kCopy, 8, 0};
  machine.WriteGuest(SAVED_STATE_END, &last, sizeof(last));
  EXPECT_EQ(EFI_NOT_FOUND, FetchSavedItem(&missing, &value, &length));
}

TEST_F(SavedStateTest, AnEmptyRecordEndsTheWalk) {
  Put(0, kOther, kHome, kCopy, 8, 0);
  Put(1, kOther, kHome, kCopy, 0, 0);
  // Sound and marked in place: a walk that skipped the empty record instead of stopping would
  // fetch and restore this one.
  Put(2, kItem, kHome, kCopy, 8, 1);
  PrepareSavedStateStore();
  uint64_t value = 0;
  UINTN length = 8;
  EXPECT_EQ(EFI_NOT_FOUND, FetchSavedItem(&kItem, &value, &length));
  Fill(kCopy, 9, 8);
  RestoreInPlaceItems();
  EXPECT_EQ(std::vector<uint8_t>(8, 0), Bytes(kHome, 8));
}

TEST_F(SavedStateTest, FetchResults) {
  struct Case {
    const char *name;
    uint64_t attributes;
    bool null_buffer;
    bool null_length;
    // Ignored when null_length is set, as is length_after. A failed size check still reports the
    // needed length, 8.
    UINTN room;
    EFI_STATUS status;
    UINTN length_after;
    bool copied;
  } cases[] = {
      {"too small", 0, false, false, 7, EFI_BUFFER_TOO_SMALL, 8, false},
      {"exact", 0, false, false, 8, EFI_SUCCESS, 8, true},
      {"larger buffer", 0, false, false, 64, EFI_SUCCESS, 8, true},
      {"no size check", 0, false, true, 0, EFI_SUCCESS, 0, true},
      {"in place, protected", 0, true, true, 0, EFI_WRITE_PROTECTED, 0, false},
      {"in place", 1, true, true, 0, EFI_SUCCESS, 0, true},
      {"in place, too small", 1, true, false, 4, EFI_BUFFER_TOO_SMALL, 8, false},
  };
  constexpr uint64_t kBuffer = 0x320000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Put(0, kItem, kHome, kCopy, 8, c.attributes);
    PrepareSavedStateStore();
    Fill(kCopy, 0x10, 8);
    // The cases share one machine, so bytes copied by an earlier case must be cleared or they
    // would pass for a copy by this one.
    std::vector<uint8_t> zero(16, 0);
    machine.WriteGuest(kHome, zero.data(), 16);
    machine.WriteGuest(kBuffer, zero.data(), 16);
    UINTN length = c.room;
    EXPECT_EQ(c.status, FetchSavedItem(&kItem, c.null_buffer ? nullptr : reinterpret_cast<VOID *>(kBuffer),
                                       c.null_length ? nullptr : &length));
    if (!c.null_length) {
      EXPECT_EQ(c.length_after, length);
    }
    uint64_t target = c.null_buffer ? kHome : kBuffer;
    std::vector<uint8_t> expected = c.copied ? Bytes(kCopy, 8) : std::vector<uint8_t>(8, 0);
    expected.resize(16, 0);  // nothing past the item's length
    EXPECT_EQ(expected, Bytes(target, 16));
  }
}

TEST_F(SavedStateTest, RestoreInPlaceCopiesOnlyMarkedItems) {
  Put(0, kItem, kHome, kCopy, 16, 1);
  Put(1, kOther, kHome + 0x100, kCopy + 0x100, 16, 0);                      // not in place
  Put(2, kOther, kHome + 0x200, kHome + 0x200, 16, 1);                      // already home
  Put(3, kOther, kHome + 0x300, kCopy + 0x300, 16, 0xFFFFFFFFFFFFFFFEULL);  // bit 0 clear
  Fill(kCopy, 0xA0, 0x400);
  Fill(kHome + 0x200, 0x55, 16);
  PrepareSavedStateStore();
  RestoreInPlaceItems();
  EXPECT_EQ(Bytes(kCopy, 16), Bytes(kHome, 16));
  EXPECT_EQ(std::vector<uint8_t>(16, 0), Bytes(kHome + 0x100, 16));
  std::vector<uint8_t> same(16);
  for (int i = 0; i < 16; ++i) same[i] = (uint8_t)(0x55 + i);
  EXPECT_EQ(same, Bytes(kHome + 0x200, 16));
  EXPECT_EQ(std::vector<uint8_t>(16, 0), Bytes(kHome + 0x300, 16));
}

TEST_F(SavedStateTest, OverlappingRangesCopyInBothDirections) {
  // At +8 the target starts inside the source, and a plain ascending copy would overwrite bytes it
  // has yet to read; at -8 a descending copy would. CopyBytes must handle both.
  for (int64_t shift : {8, -8}) {
    SCOPED_TRACE(shift);
    Fill(kCopy, 0, 32);
    // Taken before the restore, which overwrites 24 of the 32 source bytes.
    std::vector<uint8_t> expected = Bytes(kCopy, 32);
    Put(0, kItem, kCopy + shift, kCopy, 32, 1);
    PrepareSavedStateStore();
    RestoreInPlaceItems();
    EXPECT_EQ(expected, Bytes(kCopy + shift, 32));
  }
}

TEST_F(SavedStateTest, RecordRangesMustKeepClearOfTheStoreAndNotWrap) {
  // The limits are inclusive of the last byte: 16 bytes from kTop - 15 end exactly at kTop and are
  // usable, while from kTop - 14 the last byte wraps to address 0.
  constexpr uint64_t kStore = 0x806000, kStoreEnd = 0x806FDC, kTop = 0xFFFFFFFFFFFFFFFFULL;
  struct Case {
    const char *name;
    uint64_t home, copy;
    uint32_t length;
    bool usable;
  } cases[] = {
      {"home ends just below the store", kStore - 16, kCopy, 16, true},
      {"copy ends just below the store", kHome, kStore - 16, 16, true},
      {"home starts at the store's end", kStoreEnd, kCopy, 16, true},
      {"copy starts at the store's end", kHome, kStoreEnd, 16, true},
      {"home ends at the top of memory", kTop - 15, kCopy, 16, true},
      {"copy ends at the top of memory", kHome, kTop - 15, 16, true},
      {"a one-byte item", kHome, kCopy, 1, true},
      {"home wraps by one byte", kTop - 14, kCopy, 16, false},
      {"copy wraps", kHome, kTop - 3, 16, false},
      {"home over the table", SAVED_STATE_FIRST_RECORD + 4, kCopy, 16, false},
      {"home ends in the signature", kStore - 15, kCopy, 16, false},
      {"home starts on the table's last byte", kStoreEnd - 1, kCopy, 16, false},
      {"copy in the table", kHome, kStore, 16, false},
      {"copy ends in the signature", kHome, kStore - 15, 16, false},
      {"copy starts on the table's last byte", kHome, kStoreEnd - 1, 16, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Marked in place because a fetch without a buffer would otherwise stop at
    // EFI_WRITE_PROTECTED, before the length is reported.
    Put(0, kItem, c.home, c.copy, c.length, 1);
    Put(1, kItem, kHome + 0x100, kCopy + 0x100, 24, 1);  // a sound twin of another length behind it
    Fill(kCopy + 0x100, 0x30, 24);
    PrepareSavedStateStore();
    // A room of 0 copies nothing; the length returned tells which record was found.
    UINTN length = 0;
    ASSERT_EQ(EFI_BUFFER_TOO_SMALL, FetchSavedItem(&kItem, nullptr, &length));
    EXPECT_EQ(c.usable ? c.length : 24u, length);
    if (c.usable || length != 24) continue;  // a copy over a wrong range could hit anything
    uint8_t buffer[24] = {};
    length = sizeof(buffer);
    ASSERT_EQ(EFI_SUCCESS, FetchSavedItem(&kItem, buffer, &length));
    EXPECT_EQ(0x30, buffer[0]);
    // Restoring leaves the store and what lies next to it alone.
    auto around = Bytes(kStore - 0x10, kStoreEnd - kStore + 0x20);
    RestoreInPlaceItems();
    EXPECT_EQ(around, Bytes(kStore - 0x10, kStoreEnd - kStore + 0x20));
    // A corrupt record is skipped and does not end the walk, so the sound one behind it still gets
    // home.
    EXPECT_EQ(Bytes(kCopy + 0x100, 24), Bytes(kHome + 0x100, 24));
  }
}

}  // namespace
