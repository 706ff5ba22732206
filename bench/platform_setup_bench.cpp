// PlatformSetup on the simulated platform, one module per program.
//
// Growth: OnGraphicsOutputInstalled for a graphics output of 1 to 64 modes.
// It queries every mode, stores one option text per mode and inserts the
// one-of once, so its cost is linear in the modes. The callback builds the
// list once per boot, so each measured call gets a fresh platform (made
// outside the timing): the driver started and a graphics output installed
// while the task priority level holds its notification back; lowering the
// level runs the callback, and only that is timed.
//
// Boot cost (run by tools/count_instructions.sh under callgrind):
//   platform_setup_bench --count entry   the module's entry point
//   platform_setup_bench --count gop N   the callback for an output of N modes
//   platform_setup_bench --count open    a browser opening the form (4 modes)

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "bench/cost.h"
#include "host/browser/browser.h"
#include "host/devices/graphics_output_model.h"
#include "host/dxe/dxe_core.h"
#include "platform_setup/platform_setup.h"

namespace {

using quna::DxeCore;
using quna::GraphicsMode;
using quna::GraphicsOutputModel;

std::vector<GraphicsMode> Modes(int Count) {
  std::vector<GraphicsMode> m;
  for (int i = 0; i < Count; ++i) m.push_back({(UINT32)(640 + 32 * i), (UINT32)(480 + 24 * i)});
  return m;
}

// The driver started with no graphics output yet.
struct Platform {
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("PlatformSetup");
  bool Started = Core.RunEntryPoint(Image, PlatformSetupEntry) == EFI_SUCCESS;
  GraphicsOutputModel Output;

  explicit Platform(int ModeCount) : Output(Core, Modes(ModeCount)) {}
  ~Platform() {
    if (Started) Core.UnloadImage(Image);
  }
  // Installs the output with its notification held back until the level
  // is lowered again.
  bool InstallHeldBack() {
    Core.RaiseTpl(TPL_NOTIFY);
    return Output.Install() == EFI_SUCCESS && Core.PendingNotifications() > 0;
  }
};

void GraphicsOutputInstalled(benchmark::State &state) {
  const int ModeCount = (int)state.range(0);
  std::unique_ptr<Platform> P;
  size_t Queries = 0, Strings = 0, Updates = 0, Allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    P.reset();
    P = std::make_unique<Platform>(ModeCount);
    bool Ready = P->Started && P->InstallHeldBack();
    P->Core.ClearCalls();
    size_t Counted = P->Core.AllocationCount();
    state.ResumeTiming();
    if (!Ready) {
      state.SkipWithError("the driver did not start, or the output's notification was not held back");
      break;
    }
    P->Core.RestoreTpl(TPL_APPLICATION);  // runs OnGraphicsOutputInstalled
    state.PauseTiming();
    Allocations += P->Core.AllocationCount() - Counted;
    Queries += P->Output.QueriedModes().size();
    Strings += P->Core.CallCount("HiiString.NewString");
    Updates += P->Core.CallCount("HiiDatabase.UpdatePackageList");
    if (ResolutionCount != (UINT64)ModeCount || PlatformGraphicsOutputEvent != nullptr) {
      state.SkipWithError("the list was not built");
      break;
    }
    state.ResumeTiming();
  }
  P.reset();
  const double n = (double)state.iterations();
  state.counters["units"] = ModeCount;
  state.counters["queries"] = Queries / n;
  state.counters["strings"] = Strings / n;
  state.counters["updates"] = Updates / n;
  state.counters["allocations"] = Allocations / n;
}

BENCHMARK(GraphicsOutputInstalled)
    ->Name("Growth/OnGraphicsOutputInstalled")
    ->ArgName("modes")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64);

int Count(const char *Case, int Size) {
  if (strcmp(Case, "entry") == 0) {
    DxeCore Core;
    EFI_HANDLE Image = Core.CreateImageHandle("PlatformSetup");
    int Result =
        quna_bench::MeasureCost(Core, [&] { return Core.RunEntryPoint(Image, PlatformSetupEntry) == EFI_SUCCESS; });
    Core.UnloadImage(Image);
    return Result;
  }
  if (strcmp(Case, "gop") == 0 && Size > 0) {
    Platform P(Size);
    if (!P.Started || !P.InstallHeldBack()) return 1;
    return quna_bench::MeasureCost(P.Core, [&] {
      P.Core.RestoreTpl(TPL_APPLICATION);
      return ResolutionCount == (UINT64)Size;
    });
  }
  if (strcmp(Case, "open") == 0) {
    Platform P(4);
    quna::FormBrowser Browser(P.Core);
    if (!P.Started || P.Output.Install() != EFI_SUCCESS || ResolutionCount != 4) return 1;
    quna::MenuEntry Form;
    for (const quna::MenuEntry &E : Browser.Menu())
      if (GuidEqual(E.form_set_guid, PlatformSettingsGuid)) Form = E;
    return quna_bench::MeasureCost(P.Core, [&] { return Browser.Open(Form); });
  }
  fprintf(stderr, "unknown case %s (entry, gop <modes>, open)\n", Case);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "--count") == 0) return Count(argv[2], argc > 3 ? atoi(argv[3]) : 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
