// VlanSetup on the simulated platform, one module per program.
//
// Growth: VlanListRefresh with 0 to 100 configured VLANs. Each refresh
// stores one string per row and replaces the list section once, so its cost
// is linear in the rows. A refresh leaves its strings in the package list, so
// every measured refresh runs on a freshly started form (the controller is
// reconnected, or the platform made again, outside the timing); otherwise
// each iteration would work on a larger list than the last.
//
// Boot cost (run by tools/count_instructions.sh under callgrind):
//   vlan_setup_bench --count entry   the module's entry point
//   vlan_setup_bench --count start   the binding's Start on one controller (its form)
//   vlan_setup_bench --count open    a browser opening the form and its main form (3 VLANs)
//   vlan_setup_bench --count refresh N  VlanListRefresh alone with N VLANs
// Only the measured call runs with instrumentation on; the program prints
// the pool bytes around it.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>

#include "bench/cost.h"
#include "host/browser/browser.h"
#include "host/devices/network_controller.h"
#include "host/dxe/dxe_core.h"
#include "vlan_setup/vlan_setup.h"

namespace {

using quna::DxeCore;
using quna::NetworkController;

// The driver started and one controller managed, with Vlans configured.
struct Platform {
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("VlanSetup");
  std::unique_ptr<NetworkController> Nic;
  bool Started = Core.RunEntryPoint(Image, VlanSetupEntry) == EFI_SUCCESS;

  explicit Platform(int Vlans) {
    Nic = std::make_unique<NetworkController>(Core);
    for (int i = 0; i < Vlans; ++i) Nic->AddVlan((uint16_t)(1 + 37 * i % 4094), (uint8_t)(i % 8));
  }
  ~Platform() {
    if (Context() != nullptr) Core.BootServices()->DisconnectController(Nic->Controller(), Image, nullptr);
    Nic.reset();
  }
  bool Connect() {
    return Core.BootServices()->ConnectController(Nic->Controller(), nullptr, nullptr, TRUE) == EFI_SUCCESS &&
           Context() != nullptr;
  }
  bool Reconnect() {
    return Core.BootServices()->DisconnectController(Nic->Controller(), Image, nullptr) == EFI_SUCCESS && Connect();
  }
  VlanControllerContext *Context() {
    return static_cast<VlanControllerContext *>(Core.FindProtocol(Nic->Controller(), VlanContextGuid));
  }
};

void ListRefresh(benchmark::State &state) {
  const int Vlans = (int)state.range(0);
  std::unique_ptr<Platform> P;
  size_t Strings = 0, Allocations = 0, Finds = 0, Updates = 0, Round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The core keeps a record of every handle and package list that ever
    // lived, and searches them: a fresh platform every few rounds keeps
    // the reconnects from slowing the later iterations.
    bool Ready;
    if (Round++ % 32 == 0) {
      P.reset();
      P = std::make_unique<Platform>(Vlans);
      Ready = P->Started && P->Connect();
    } else {
      Ready = P->Reconnect();
    }
    P->Core.ClearCalls();
    P->Nic->ClearCalls();
    VlanControllerContext *Context = P->Context();
    size_t Counted = P->Core.AllocationCount();
    state.ResumeTiming();
    if (!Ready) {
      state.SkipWithError("the controller was not managed");
      break;
    }
    VlanListRefresh(Context);
    state.PauseTiming();
    Allocations += P->Core.AllocationCount() - Counted;
    Strings += P->Core.CallCount("HiiString.NewString");
    Updates += P->Core.CallCount("HiiDatabase.UpdatePackageList");
    Finds += P->Nic->CallCount("Find");
    if (Context->ListedCount != (Vlans < VLAN_LIST_MAX ? Vlans : VLAN_LIST_MAX)) {
      state.SkipWithError("the list does not show every VLAN");
      break;
    }
    state.ResumeTiming();
  }
  P.reset();
  const double n = (double)state.iterations();
  state.counters["units"] = Vlans;
  state.counters["strings"] = Strings / n;
  state.counters["updates"] = Updates / n;
  state.counters["finds"] = Finds / n;
  state.counters["allocations"] = Allocations / n;
}

BENCHMARK(ListRefresh)
    ->Name("Growth/VlanListRefresh")
    ->ArgName("vlans")
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100);

std::string Trim(const std::string &Text) {
  size_t First = Text.find_first_not_of(' '), Last = Text.find_last_not_of(' ');
  return First == std::string::npos ? "" : Text.substr(First, Last - First + 1);
}

int Count(const char *Case, int Size) {
  if (strcmp(Case, "entry") == 0) {
    DxeCore Core;
    EFI_HANDLE Image = Core.CreateImageHandle("VlanSetup");
    return quna_bench::MeasureCost(Core, [&] { return Core.RunEntryPoint(Image, VlanSetupEntry) == EFI_SUCCESS; });
  }
  if (strcmp(Case, "start") == 0) {
    Platform P(0);
    return quna_bench::MeasureCost(P.Core, [&] { return P.Started && P.Connect(); });
  }
  if (strcmp(Case, "open") == 0) {
    Platform P(3);
    quna::FormBrowser Browser(P.Core);
    if (!P.Started || !P.Connect()) return 1;
    std::vector<quna::MenuEntry> Menu = Browser.Menu();
    if (Menu.size() != 1) return 1;
    return quna_bench::MeasureCost(P.Core, [&] {
      if (!Browser.Open(Menu[0])) return false;
      std::vector<quna::ScreenLine> Screen = Browser.Screen();
      return !Screen.empty() && Browser.Press(Trim(Screen[0].prompt)) && P.Context()->ListedCount == 3;
    });
  }
  if (strcmp(Case, "refresh") == 0 && Size >= 0) {
    Platform P(Size);
    if (!P.Started || !P.Connect()) return 1;
    return quna_bench::MeasureCost(P.Core, [&] {
      VlanListRefresh(P.Context());
      return P.Context()->ListedCount == (Size < VLAN_LIST_MAX ? Size : VLAN_LIST_MAX);
    });
  }
  fprintf(stderr, "unknown case %s (entry, start, open, refresh <vlans>)\n", Case);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "--count") == 0) return Count(argv[2], argc > 3 ? atoi(argv[3]) : -1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
