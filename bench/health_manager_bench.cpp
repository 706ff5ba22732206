// HealthManager on the simulated platform, one module per program.
//
// Growth: RebuildInstanceList for D drivers and H controller handles. Every
// driver is unhealthy as a whole and answers for one controller and one
// child of it, so a rebuild costs, per driver, one probe for the driver, one
// per handle of the system and one more per handle for its one controller:
// D x (1 + 2 x handles). The "units" of the growth table are the probes
// counted by the driver models; "stated" is that formula over the handles
// the system holds.
//
// Boot cost (run by tools/count_instructions.sh under callgrind):
//   health_manager_bench --count entry   the module's entry point
//   health_manager_bench --count open    a browser opening the all-instances
//                                        form (4 drivers, 16 controllers)
//   health_manager_bench --count rebuild D H   RebuildInstanceList alone

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/cost.h"
#include "health_manager/health_manager.h"
#include "host/browser/browser.h"
#include "host/devices/health_driver.h"
#include "host/dxe/dxe_test_support.h"
#include "host/dxe/dxe_core.h"

namespace {

using quna::DxeCore;
using quna::HealthDriverModel;

using dxe_test::PciPath;  // PciRoot(0x0)/Pci(Device,0x0) as bytes

// The module started, Handles controllers and Drivers unhealthy drivers,
// driver i answering for controller i mod Handles and its child, the next
// controller.
struct Platform {
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");
  bool Started = Core.RunEntryPoint(Image, HealthManagerEntry) == EFI_SUCCESS;
  std::vector<EFI_HANDLE> Controllers;
  std::vector<std::unique_ptr<HealthDriverModel>> Drivers;

  Platform(int DriverCount, int HandleCount) {
    for (int i = 0; i < HandleCount; ++i) {
      std::vector<UINT8> Path = PciPath((UINT8)i);
      Controllers.push_back(Core.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data())));
    }
    for (int i = 0; i < DriverCount; ++i) {
      Drivers.push_back(std::make_unique<HealthDriverModel>(Core, ("Driver" + std::to_string(i)).c_str()));
      HealthDriverModel &D = *Drivers.back();
      D.SetDriverState(EfiDriverHealthStatusRepairRequired);
      EFI_HANDLE Controller = Controllers[i % HandleCount];
      EFI_HANDLE Child = Controllers[(i + 1) % HandleCount];
      D.Instance(Controller).status = EfiDriverHealthStatusRepairRequired;
      D.Instance(Controller, Child).status = EfiDriverHealthStatusFailed;
    }
  }
  ~Platform() { FreeInstanceList(); }

  size_t Probes() {
    size_t n = 0;
    for (auto &D : Drivers) n += D->queries.size();
    return n;
  }
  void ClearProbes() {
    for (auto &D : Drivers) D->queries.clear();
  }
  // Handles of the system, as the module's AllHandles search sees them.
  size_t SystemHandles() {
    UINTN Count = 0;
    EFI_HANDLE *Buffer = nullptr;
    if (Core.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer) != EFI_SUCCESS) return 0;
    Core.BootServices()->FreePool(Buffer);
    return Count;
  }
};

void Rebuild(benchmark::State &state) {
  const int Drivers = (int)state.range(0), Handles = (int)state.range(1);
  Platform P(Drivers, Handles);
  if (!P.Started) {
    state.SkipWithError("the module did not start");
    return;
  }
  const size_t SystemHandles = P.SystemHandles();
  P.Core.ClearCalls();
  size_t Probes = 0, Allocations = 0, Records = 0;
  for (auto _ : state) {
    size_t Counted = P.Core.AllocationCount();
    RebuildInstanceList();
    Allocations += P.Core.AllocationCount() - Counted;
    Records += InstanceCount;
    if (P.Core.Calls().size() >= 512) {  // kept small: growing records would fill the caches
      state.PauseTiming();
      Probes += P.Probes();
      P.ClearProbes();
      P.Core.ClearCalls();
      state.ResumeTiming();
    }
  }
  Probes += P.Probes();
  const double n = (double)state.iterations();
  state.counters["units"] = Probes / n;
  state.counters["probes"] = Probes / n;
  state.counters["stated"] = (double)Drivers * (1 + 2 * SystemHandles);
  state.counters["handles"] = (double)SystemHandles;
  state.counters["records"] = Records / n;
  state.counters["allocations"] = Allocations / n;
}

BENCHMARK(Rebuild)
    ->Name("Growth/RebuildInstanceList")
    ->ArgNames({"drivers", "handles"})
    ->ArgsProduct({{1, 4, 16}, {1, 8, 64}});

int Count(const char *Case, int Drivers, int Handles) {
  if (strcmp(Case, "entry") == 0) {
    DxeCore Core;
    EFI_HANDLE Image = Core.CreateImageHandle("HealthManager");
    return quna_bench::MeasureCost(Core, [&] { return Core.RunEntryPoint(Image, HealthManagerEntry) == EFI_SUCCESS; });
  }
  if (strcmp(Case, "open") == 0) {
    Platform P(4, 16);
    quna::FormBrowser Browser(P.Core);
    if (!P.Started) return 1;
    quna::MenuEntry AllInstances;
    for (const quna::MenuEntry &E : Browser.Menu())
      if (GuidEqual(E.form_set_guid, AllInstancesFormSetGuid)) AllInstances = E;
    return quna_bench::MeasureCost(P.Core, [&] { return Browser.Open(AllInstances) && InstanceCount == 8; });
  }
  if (strcmp(Case, "rebuild") == 0 && Drivers > 0 && Handles > 0) {
    Platform P(Drivers, Handles);
    if (!P.Started) return 1;
    int Result = quna_bench::MeasureCost(P.Core, [&] {
      RebuildInstanceList();
      return InstanceCount == 2 * (UINTN)Drivers;
    });
    printf("units=%zu\n", P.Probes());
    return Result;
  }
  fprintf(stderr, "unknown case %s (entry, open, rebuild <drivers> <handles>)\n", Case);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "--count") == 0)
    return Count(argv[2], argc > 3 ? atoi(argv[3]) : 0, argc > 4 ? atoi(argv[4]) : 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
