// Event logs built byte by byte, independently of the writer, for the tests
// and benchmarks of their readers: a byte builder, the header event, and
// the shapes that once led a reader astray.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "host/eventlog/tcg_log.h"

namespace quna::tcg::log_bytes {

struct Bytes {
  std::vector<uint8_t> b;
  Bytes &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes &u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Bytes &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes &fill(size_t n, uint8_t v) {
    b.insert(b.end(), n, v);
    return *this;
  }
  Bytes &text(const char *s, size_t n) {
    b.insert(b.end(), s, s + n);
    return *this;
  }
  Bytes &append(const std::vector<uint8_t> &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

// The header event: PCR 0, EV_NO_ACTION, 20 zero bytes, then the Spec ID
// event naming the given algorithms (ID, digest size).
inline Bytes Header(const std::vector<std::pair<uint16_t, uint16_t>> &algorithms, uint8_t vendor_size = 0) {
  Bytes spec;
  spec.text("Spec ID Event03", 16).u32(0).u8(0).u8(2).u8(0).u8(2).u32((uint32_t)algorithms.size());
  for (auto [id, size] : algorithms) spec.u16(id).u16(size);
  spec.u8(vendor_size).fill(vendor_size, 0xEE);
  Bytes h;
  h.u32(0).u32(3).fill(20, 0).u32((uint32_t)spec.b.size()).append(spec.b);
  return h;
}

// Every algorithm ID from 0 to 0xFFFF, each with its own digest size where
// the reader knows one and none otherwise.
inline std::vector<std::pair<uint16_t, uint16_t>> EveryAlgorithm() {
  std::vector<std::pair<uint16_t, uint16_t>> all;
  for (uint32_t id = 0; id <= 0xFFFF; ++id) all.push_back({(uint16_t)id, (uint16_t)DigestSizeOf((uint16_t)id)});
  return all;
}

// A log of about Size bytes in the shape that costs a reader most per byte:
// the header names every algorithm, most without digest bytes, and each
// event carries 4096 digests of two bytes each, every one of another
// algorithm.
inline std::vector<uint8_t> TwoByteDigestLog(size_t size) {
  Bytes log = Header(EveryAlgorithm());
  constexpr uint32_t kDigestsPerEvent = 4096;
  uint16_t next = 0;
  while (log.b.size() + 16 + 2 * kDigestsPerEvent <= size) {
    log.u32(2).u32(0x0D).u32(kDigestsPerEvent);
    for (uint32_t i = 0; i < kDigestsPerEvent; ++i) {
      while (DigestSizeOf(next) != 0) ++next;  // the known ones would take their own size
      log.u16(next++);
    }
    log.u32(0);
  }
  return log.b;
}

}  // namespace quna::tcg::log_bytes
