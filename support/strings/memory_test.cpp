// The memory primitives against the C library, one checker per meaning (copy,
// move, fill, compare), over every size from 0 to past two rounds of the wide
// loops and at the edges of later rounds, aligned and misaligned, in buffers
// whose edges are guarded: sentinel bytes show any stray write, and under
// AddressSanitizer the guards are poisoned so that a stray read past the end
// (or before an 8-byte aligned start) is reported.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/strings/strings.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kMaxSize = 80;  // ten 8-byte blocks and every tail length

// Sizes for the wide paths: every size up to 144 (the short copies of up to
// 64 bytes, then zero to two 64-byte rounds after a head of 1 to 16 bytes),
// and the edges of later rounds.
std::vector<size_t> WideSizes() {
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 144; ++size) sizes.push_back(size);
  for (size_t size : {191, 192, 193, 255, 256, 257, 1000, 2047, 2048, 2049, 4099}) sizes.push_back(size);
  return sizes;
}
constexpr size_t kGuard = 32;
constexpr uint8_t kSentinel = 0xA5;

// Size bytes at an offset of 0 to 7 from an 8-byte aligned address, with
// guard bytes on both sides.
class GuardedBuffer {
 public:
  GuardedBuffer(size_t size, size_t offset) : size_(size), offset_(offset), storage_(kGuard + offset + size + kGuard) {
    std::memset(storage_.data(), kSentinel, storage_.size());
    Poison();
  }
  ~GuardedBuffer() { UNPOISON(storage_.data(), storage_.size()); }
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;

  uint8_t *data() { return storage_.data() + kGuard + offset_; }
  size_t size() const { return size_; }
  // First byte of the leading guard: a pointer that must never be read.
  uint8_t *guard() { return storage_.data(); }

  void FillPattern(uint32_t seed) {
    for (size_t i = 0; i < size_; ++i) data()[i] = static_cast<uint8_t>((i * 131 + seed * 7 + 1) ^ (seed >> 3));
  }

  bool GuardsIntact() {
    UNPOISON(storage_.data(), storage_.size());
    bool intact = true;
    for (size_t i = 0; i < kGuard + offset_; ++i) intact &= storage_[i] == kSentinel;
    for (size_t i = kGuard + offset_ + size_; i < storage_.size(); ++i) intact &= storage_[i] == kSentinel;
    Poison();
    return intact;
  }

 private:
  void Poison() {
    POISON(storage_.data(), kGuard + offset_);
    POISON(storage_.data() + kGuard + offset_ + size_, kGuard);
  }
  size_t size_, offset_;
  std::vector<uint8_t> storage_;
};

int Sign(long long v) { return (v > 0) - (v < 0); }

TEST(CopyBytes, CopiesEverySizeAndAlignment) {
  for (size_t size : WideSizes())
    for (size_t from = 0; from < 8; ++from)
      for (size_t to = 0; to < 8; ++to) {
        GuardedBuffer source(size, from), destination(size, to);
        source.FillPattern(1);
        destination.FillPattern(2);
        std::vector<uint8_t> expected(source.data(), source.data() + size);
        ASSERT_EQ(destination.data(), CopyBytes(destination.data(), source.data(), size));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), destination.data()))
            << "size " << size << " source offset " << from << " destination offset " << to;
        ASSERT_TRUE(destination.GuardsIntact()) << "size " << size;
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), source.data())) << "source changed";
      }
}

// Overlapping regions in one buffer, the destination below and above the
// source by up to 17 bytes (so within one 8-byte block, at a block, and
// beyond), and around the 16-byte blocks and 64-byte rounds of the wide loops.
TEST(CopyBytes, MovesOverlappingRegionsBothWays) {
  std::vector<long> shifts;
  for (long shift = -17; shift <= 17; ++shift) shifts.push_back(shift);
  for (long shift : {31, 32, 33, 63, 64, 65, 100}) shifts.insert(shifts.end(), {shift, -shift});
  constexpr long kMaxShift = 100;
  for (size_t size : WideSizes())
    for (size_t offset = 0; offset < 8; ++offset)
      for (long shift : shifts) {
        GuardedBuffer buffer(size + 2 * kMaxShift, offset);
        buffer.FillPattern(static_cast<uint32_t>(size));
        uint8_t *source = buffer.data() + kMaxShift;
        uint8_t *destination = source + shift;
        std::vector<uint8_t> expected(buffer.data(), buffer.data() + buffer.size());
        std::memmove(expected.data() + kMaxShift + shift, expected.data() + kMaxShift, size);
        ASSERT_EQ(destination, CopyBytes(destination, source, size));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.data()))
            << "size " << size << " shift " << shift << " offset " << offset;
        ASSERT_TRUE(buffer.GuardsIntact());
      }
}

// Long moves on both sides of 32 KiB, where backward copies stop aligning
// their stores and align their loads instead; shifts within a 16-byte block,
// at one and beyond, in both directions.
TEST(CopyBytes, MovesLongOverlappingRegionsBothWays) {
  constexpr long kMaxShift = 40;
  for (size_t size : {size_t{32767}, size_t{32768}, size_t{32769}, size_t{40000}})
    for (size_t offset = 0; offset < 8; ++offset)
      for (long shift : {1L, 8L, 15L, 16L, 17L, 40L, -1L, -8L, -17L, -40L}) {
        GuardedBuffer buffer(size + 2 * kMaxShift, offset);
        buffer.FillPattern(static_cast<uint32_t>(size + offset));
        uint8_t *source = buffer.data() + kMaxShift;
        std::vector<uint8_t> expected(buffer.data(), buffer.data() + buffer.size());
        std::memmove(expected.data() + kMaxShift + shift, expected.data() + kMaxShift, size);
        ASSERT_EQ(source + shift, CopyBytes(source + shift, source, size));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.data()))
            << "size " << size << " shift " << shift << " offset " << offset;
        ASSERT_TRUE(buffer.GuardsIntact());
      }
}

TEST(CopyBytes, DestinationOneAboveSourceDoesNotRepeatTheFirstByte) {
  uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE};
  CopyBytes(bytes + 1, bytes, 12);
  const uint8_t expected[] = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(0, std::memcmp(expected, bytes, sizeof(bytes)));
}

TEST(FillBytes, FillsEverySizeAndAlignment) {
  for (uint8_t value : {uint8_t{0}, uint8_t{0x5A}, uint8_t{0xFF}})
    for (size_t size : WideSizes())
      for (size_t offset = 0; offset < 8; ++offset) {
        GuardedBuffer buffer(size, offset), cleared(size, offset);
        buffer.FillPattern(3);
        cleared.FillPattern(4);
        const std::vector<uint8_t> expected(size, value);
        ASSERT_EQ(buffer.data(), FillBytes(buffer.data(), size, value));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.data())) << "size " << size;
        ASSERT_TRUE(buffer.GuardsIntact()) << "size " << size << " offset " << offset;
        ASSERT_EQ(cleared.data(), ClearBytes(cleared.data(), size));
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(0, cleared.data()[i]) << "size " << size;
        ASSERT_TRUE(cleared.GuardsIntact()) << "size " << size << " offset " << offset;
      }
}

TEST(FillWords16, FillsEveryCountAndAlignment) {
  for (uint16_t value : {uint16_t{0}, uint16_t{0x1234}, uint16_t{0xFFFF}})
    for (size_t count = 0; count <= kMaxSize / 2; ++count)
      for (size_t offset = 0; offset < 8; ++offset) {
        GuardedBuffer buffer(count * 2, offset);
        buffer.FillPattern(5);
        ASSERT_EQ(buffer.data(), FillWords16(buffer.data(), count, value));
        for (size_t i = 0; i < count; ++i) {
          uint16_t word;
          std::memcpy(&word, buffer.data() + 2 * i, 2);
          ASSERT_EQ(value, word) << "count " << count << " word " << i;
        }
        ASSERT_TRUE(buffer.GuardsIntact()) << "count " << count << " offset " << offset;
      }
}

// Pairs of differing bytes: the result is the unsigned difference, so a byte
// of 0x80 or above compares above 0x7F.
struct ByteDifference {
  uint8_t a, b;
};
constexpr ByteDifference kDifferences[] = {{0x01, 0x02}, {0x80, 0x7F}, {0x00, 0xFF}, {0xFF, 0x00}};

TEST(CompareBytes, FirstDifferencePlusALaterOneAtEverySizeAndAlignment) {
  for (size_t size : WideSizes()) {
    // The guards are poisoned in 8-byte granules, so a read past the end is
    // reported only where a buffer ends at a granule's edge.
    const size_t endAligned = (8 - size % 8) % 8;
    for (size_t offsetA : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, endAligned})
      for (size_t offsetB : {size_t{0}, size_t{2}, size_t{5}, endAligned}) {
        GuardedBuffer a(size, offsetA), b(size, offsetB);
        a.FillPattern(9);
        std::memcpy(b.data(), a.data(), size);
        ASSERT_EQ(0, CompareBytes(a.data(), b.data(), size)) << "size " << size;
        for (size_t at = 0; at < size; ++at)
          for (const ByteDifference &d : kDifferences) {
            a.data()[at] = d.a;
            b.data()[at] = d.b;
            // A later difference of the opposite sign must not decide.
            if (at + 1 < size) {
              a.data()[size - 1] = static_cast<uint8_t>(d.b);
              b.data()[size - 1] = static_cast<uint8_t>(d.a);
            }
            const INTN result = CompareBytes(a.data(), b.data(), size);
            ASSERT_EQ(static_cast<INTN>(d.a) - static_cast<INTN>(d.b), result) << "size " << size << " at " << at;
            ASSERT_EQ(Sign(std::memcmp(a.data(), b.data(), size)), Sign(result));
            std::memcpy(b.data(), a.data(), size);
          }
        ASSERT_TRUE(a.GuardsIntact() && b.GuardsIntact());
      }
  }
}

// Ranges of 16 KiB and above, longer than the sizes above, pass over their
// equal bytes in other rounds: the first difference at the edges of those
// rounds, in the middle and at the end decides, a later one of the opposite
// sign does not.
TEST(CompareBytes, FirstDifferenceInLongRanges) {
  for (size_t size : {size_t{16384}, size_t{16385}, size_t{16384 + 200}}) {
    GuardedBuffer a(size, 3), b(size, 0);
    a.FillPattern(4);
    std::memcpy(b.data(), a.data(), size);
    ASSERT_EQ(0, CompareBytes(a.data(), b.data(), size)) << "size " << size;
    const size_t places[] = {0,   15,       16,         63,        64,        95,        96,      127,
                             128, size / 2, size - 129, size - 65, size - 17, size - 16, size - 2};
    for (size_t at : places)
      for (const ByteDifference &d : kDifferences) {
        a.data()[at] = d.a;
        b.data()[at] = d.b;
        a.data()[size - 1] = static_cast<uint8_t>(d.b);
        b.data()[size - 1] = static_cast<uint8_t>(d.a);
        const INTN result = CompareBytes(a.data(), b.data(), size);
        ASSERT_EQ(static_cast<INTN>(d.a) - static_cast<INTN>(d.b), result) << "size " << size << " at " << at;
        ASSERT_EQ(Sign(std::memcmp(a.data(), b.data(), size)), Sign(result));
        std::memcpy(b.data(), a.data(), size);
      }
    a.data()[size - 1] = 0x01;
    b.data()[size - 1] = 0x02;
    ASSERT_EQ(-1, CompareBytes(a.data(), b.data(), size)) << "size " << size << " at the last byte";
    ASSERT_TRUE(a.GuardsIntact() && b.GuardsIntact());
  }
}

// Size 0 (and, for CompareBytes, the same buffer twice) reads and writes
// nothing: the pointers lead into poisoned guards.
TEST(MemoryPrimitives, SizeZeroTouchesNothing) {
  GuardedBuffer a(8, 0), b(8, 0);
  EXPECT_EQ(0, CompareBytes(a.guard(), b.guard(), 0));
  EXPECT_EQ(0, CompareBytes(a.guard(), a.guard(), kGuard));
  EXPECT_EQ(a.guard(), CopyBytes(a.guard(), b.guard(), 0));
  EXPECT_EQ(a.guard(), CopyBytes(a.guard(), a.guard(), kGuard));
  EXPECT_EQ(a.guard(), FillBytes(a.guard(), 0, 0x11));
  EXPECT_EQ(a.guard(), ClearBytes(a.guard(), 0));
  EXPECT_EQ(a.guard(), FillWords16(a.guard(), 0, 0x1111));
  EXPECT_EQ(nullptr, CopyBytes(nullptr, nullptr, 0));
  EXPECT_TRUE(a.GuardsIntact() && b.GuardsIntact());
}

}  // namespace
