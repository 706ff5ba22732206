// The event-log reader over any bytes: it either refuses them with a reason
// or gives events that lie inside them, and describing, replaying and
// comparing what it read never fails.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "host/eventlog/describe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> bytes(Data, Data + Size);  // exactly Size bytes, so a read past them is seen
  quna::tcg::Log log;
  std::string error;
  if (!quna::tcg::ParseLog(bytes.data(), bytes.size(), &log, &error)) {
    if (error.rfind("offset ", 0) != 0) __builtin_trap();
    return 0;
  }
  for (const quna::tcg::Event &e : log.events) {
    if (e.offset >= Size) __builtin_trap();
    quna::tcg::DescribeData(e.type, e.data);
  }
  quna::tcg::Expected expected;
  expected.sha384[2] = std::vector<uint8_t>(48, 0);
  quna::tcg::Compare(log, expected);
  quna::tcg::ToJson(log, nullptr).dump();
  return 0;
}
