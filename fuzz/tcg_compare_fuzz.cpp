// The comparison of an event log with what a verifier expects, where the
// expected values come from the input as well: register values given one by
// one (--expect-rtmr), a reference log's events (--against), or the text of
// a boot's JSON report. The first byte chooses:
//   bit 5 set: a 16-bit length and that much JSON text, read as --against reads it;
//   else bits 0 to 3: RTMR[0] to [3] given, 48 bytes each; bit 4: a byte
//   count N and N reference events (MR index byte, 48-byte digest).
// The rest is the log. Whatever the input, the differences name registers
// that were expected, replay values that the replay gives, and events that
// the log holds.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/eventlog/describe.h"

namespace {

struct Input {
  const uint8_t *p;
  size_t left;
  bool Take(size_t n, const uint8_t **out) {
    if (n > left) return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  using namespace quna::tcg;
  Input in{Data, Size};
  const uint8_t *selector;
  if (!in.Take(1, &selector)) return 0;
  Expected expected;
  const uint8_t *bytes;
  if (*selector & 0x20) {
    const uint8_t *length;
    if (!in.Take(2, &length) || !in.Take(length[0] | length[1] << 8, &bytes)) return 0;
    std::string error;
    if (!ExpectedFromBootJson(std::string(reinterpret_cast<const char *>(bytes), length[0] | length[1] << 8), &expected,
                              &error)) {
      if (error.empty()) __builtin_trap();
      return 0;
    }
  } else {
    for (uint32_t i = 0; i < 4; ++i)
      if (*selector & (1u << i)) {
        if (!in.Take(48, &bytes)) return 0;
        expected.sha384[i + 1].assign(bytes, bytes + 48);
      }
    if (*selector & 0x10) {
      const uint8_t *count;
      if (!in.Take(1, &count)) return 0;
      std::vector<Expected::ReferenceEvent> reference;
      for (uint8_t i = 0; i < *count; ++i) {
        if (!in.Take(49, &bytes)) return 0;
        reference.push_back({bytes[0], std::vector<uint8_t>(bytes + 1, bytes + 49)});
      }
      expected.reference = std::move(reference);
    }
  }
  const std::vector<uint8_t> log_bytes(in.p, in.p + in.left);  // exactly these bytes, so a read past them is seen
  Log log;
  std::string error;
  if (!ParseLog(log_bytes.data(), log_bytes.size(), &log, &error)) return 0;
  const auto replayed = Sha384Registers(log);
  const std::vector<Difference> differences = Compare(log, expected);
  for (const Difference &d : differences) {
    auto want = expected.sha384.find(d.index);
    if (want == expected.sha384.end() || want->second != d.expected || d.expected == d.replayed) __builtin_trap();
    auto got = replayed.find(d.index);
    if ((got == replayed.end() ? std::vector<uint8_t>(48, 0) : got->second) != d.replayed) __builtin_trap();
    if (d.first_event && (*d.first_event == 0 || *d.first_event > log.events.size())) __builtin_trap();
  }
  for (const auto &[index, want] : expected.sha384) {
    auto got = replayed.find(index);
    const bool same = (got == replayed.end() ? std::vector<uint8_t>(48, 0) : got->second) == want;
    size_t named = 0;
    for (const Difference &d : differences) named += d.index == index;
    if (named != (same ? 0u : 1u)) __builtin_trap();
  }
  ToJson(log, &differences).dump();
  return 0;
}
