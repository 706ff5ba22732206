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
  Bytes &U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes &U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  Bytes &U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  Bytes &Fill(size_t n, uint8_t v) {
    b.insert(b.end(), n, v);
    return *this;
  }
  Bytes &Text(const char *s, size_t n) {
    b.insert(b.end(), s, s + n);
    return *this;
  }
  Bytes &Append(const std::vector<uint8_t> &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

// The header event: PCR 0, EV_NO_ACTION, 20 zero bytes, then the Spec ID
// event naming the given algorithms (ID, digest size).
inline Bytes Header(const std::vector<std::pair<uint16_t, uint16_t>> &algorithms, uint8_t vendor_size = 0) {
  Bytes spec;
  spec.Text("Spec ID Event03", 16).U32(0).U8(0).U8(2).U8(0).U8(2).U32((uint32_t)algorithms.size());
  for (auto [id, size] : algorithms) spec.U16(id).U16(size);
  spec.U8(vendor_size).Fill(vendor_size, 0xEE);
  Bytes h;
  h.U32(0).U32(3).Fill(20, 0).U32((uint32_t)spec.b.size()).Append(spec.b);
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
    log.U32(2).U32(0x0D).U32(kDigestsPerEvent);
    for (uint32_t i = 0; i < kDigestsPerEvent; ++i) {
      while (DigestSizeOf(next) != 0) ++next;  // the known ones would take their own size
      log.U16(next++);
    }
    log.U32(0);
  }
  return log.b;
}

}  // namespace quna::tcg::log_bytes
