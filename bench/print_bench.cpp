// FormatCore (through NarrowFormat, which packs the argument slots as any
// caller does) against snprintf, on formats that print the same text in both.
// Our hexadecimal digits are always upper case, so the peer uses %X.

#include "bench/bench.h"
#include "support/print/print.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

constexpr double kGoal = 1.0;  // not slower than the C library

char gOurs[128];
char gTheirs[128];

struct Case {
  const char *name;
  int (*ours)();
  int (*theirs)();
};

const Case kCases[] = {
    {"decimal",
     [] { return int(NarrowFormat(gOurs, sizeof gOurs, "id=%d size=%ld count=%u", -12345, 1234567890123LL, 42u)); },
     [] { return snprintf(gTheirs, sizeof gTheirs, "id=%d size=%ld count=%u", -12345, 1234567890123L, 42u); }},
    {"hex_width",
     [] {
       return int(NarrowFormat(gOurs, sizeof gOurs, "addr=%016lX mask=%08x len=%4x", 0xFEDC0000ULL, 0xF0u, 0x2Au));
     },
     [] { return snprintf(gTheirs, sizeof gTheirs, "addr=%016lX mask=%08X len=%4X", 0xFEDC0000UL, 0xF0u, 0x2Au); }},
    {"strings", [] { return int(NarrowFormat(gOurs, sizeof gOurs, "%a: %-12a(%a)", "VlanSetup", "Started", "eth0")); },
     [] { return snprintf(gTheirs, sizeof gTheirs, "%s: %-12s(%s)", "VlanSetup", "Started", "eth0"); }},
};

void Ours(benchmark::State &state, const Case &c) {
  c.theirs();
  if (c.ours() < 0 || strcmp(gOurs, gTheirs) != 0) {
    state.SkipWithError((std::string("texts differ: ") + gOurs + " | " + gTheirs).c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.ours());
    benchmark::ClobberMemory();
  }
  state.counters["goal"] = kGoal;
}

void Theirs(benchmark::State &state, const Case &c) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.theirs());
    benchmark::ClobberMemory();
  }
}

const int kRegistered = [] {
  for (const Case &c : kCases) {
    benchmark::RegisterBenchmark((std::string("FormatCore/quna/") + c.name).c_str(), Ours, c);
    benchmark::RegisterBenchmark((std::string("FormatCore/snprintf/") + c.name).c_str(), Theirs, c);
  }
  return 0;
}();

}  // namespace
