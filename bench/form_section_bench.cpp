// How ReplaceFormSection's cost grows with the form: a form of n opcodes,
// half of them before the start label and half between the labels, whose
// section is replaced by as many new opcodes each time (so the form keeps its
// size from one iteration to the next). The walk, the copies and the
// database's export and update are all linear in the form's bytes.
//
// Naming for tools/run_bench.sh: Growth/Subject/case, with a "units" counter
// (the work the case stands for) from which the growth table is made; other
// counters are counts per call, shown next to the time.

#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "host/dxe/dxe_core.h"
#include "support/hii_forms/hii_forms.h"

namespace {

constexpr EFI_GUID FormSetGuid = {0x3C0A1E52, 0x6A1F, 0x4E8B, {0x9D, 0x2B, 0x51, 0x7E, 0x60, 0x11, 0xA4, 0x0C}};
constexpr EFI_FORM_ID FormId = 1;
constexpr UINT16 StartLabel = 0x2000;
constexpr UINT16 EndLabel = 0x2001;

using Bytes = std::vector<UINT8>;

void Put(Bytes &b, std::initializer_list<UINT8> v) { b.insert(b.end(), v); }
void PutGuid(Bytes &b, const EFI_GUID &g) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(&g);
  b.insert(b.end(), p, p + sizeof(g));
}
void PutLabel(Bytes &b, UINT16 Number) {
  Put(b, {EFI_IFR_GUID_OP, 21});
  PutGuid(b, LabelGuid);
  Put(b, {EFI_IFR_EXTEND_OP_LABEL, (UINT8)Number, (UINT8)(Number >> 8)});
}
void PutText(Bytes &b, UINT16 Prompt) { Put(b, {EFI_IFR_TEXT_OP, 8, (UINT8)Prompt, (UINT8)(Prompt >> 8), 0, 0, 0, 0}); }

// A package list with one forms package: form set, form 1, Before texts,
// the start label, Between texts, the end label, and the two ends: Before +
// Between + 6 opcodes.
Bytes FormList(size_t Before, size_t Between) {
  Bytes p = {0, 0, 0, EFI_HII_PACKAGE_FORMS};
  Put(p, {EFI_IFR_FORM_SET_OP, 39 | EFI_IFR_SCOPE_BIT});
  PutGuid(p, FormSetGuid);
  Put(p, {2, 0, 3, 0, 1});
  PutGuid(p, EfiHiiPlatformSetupFormsetGuid);
  Put(p, {EFI_IFR_FORM_OP, 6 | EFI_IFR_SCOPE_BIT, (UINT8)FormId, 0, 4, 0});
  for (size_t i = 0; i < Before; ++i) PutText(p, (UINT16)(10 + i));
  PutLabel(p, StartLabel);
  for (size_t i = 0; i < Between; ++i) PutText(p, (UINT16)(20 + i));
  PutLabel(p, EndLabel);
  Put(p, {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
  UINT32 Header = (UINT32)p.size() | ((UINT32)EFI_HII_PACKAGE_FORMS << 24);
  memcpy(p.data(), &Header, 4);

  Bytes List;
  PutGuid(List, FormSetGuid);
  Put(List, {0, 0, 0, 0});
  List.insert(List.end(), p.begin(), p.end());
  Put(List, {4, 0, 0, EFI_HII_PACKAGE_END});
  UINT32 Total = (UINT32)List.size();
  memcpy(List.data() + 16, &Total, 4);
  return List;
}

void ReplaceSection(benchmark::State &state) {
  const size_t Opcodes = (size_t)state.range(0);
  const size_t Texts = Opcodes > 6 ? Opcodes - 6 : 0;
  quna::DxeCore Core;
  DxeServicesStartup(Core.SystemTable());
  Bytes List = FormList(Texts - Texts / 2, Texts / 2);
  EFI_HII_HANDLE Handle = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Db = Core.HiiDatabase();
  if (Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), Core.CreateHandle("driver"),
                         &Handle) != EFI_SUCCESS) {
    state.SkipWithError("the form was not registered");
    return;
  }
  IfrOpcodeBuffer *Start = CreateOpcodeBuffer();
  IfrOpcodeBuffer *End = CreateOpcodeBuffer();
  AppendLabelOpcode(Start, StartLabel);
  for (size_t i = 0; i < Texts / 2; ++i) AppendTextOpcode(Start, (UINT16)(30 + i), 0, 0);
  AppendLabelOpcode(End, EndLabel);

  Core.ClearCalls();
  size_t Allocations = 0, Calls = 0, Peak = 0;
  const size_t Before = Core.OutstandingPoolBytes();
  for (auto _ : state) {
    size_t Counted = Core.AllocationCount();
    if (ReplaceFormSection(Handle, &FormSetGuid, FormId, Start, End) != EFI_SUCCESS) {
      state.SkipWithError("ReplaceFormSection failed");
      break;
    }
    Allocations += Core.AllocationCount() - Counted;
    if (Core.Calls().size() >= 512) {  // kept small: a growing record would fill the caches
      state.PauseTiming();
      Calls += Core.Calls().size();
      Core.ClearCalls();
      state.ResumeTiming();
    }
  }
  Calls += Core.Calls().size();
  Peak = Core.PeakPoolBytes();
  const double n = (double)state.iterations();
  state.counters["units"] = (double)Opcodes;
  state.counters["form_bytes"] = (double)(List.size() - 24);
  state.counters["allocations"] = n > 0 ? Allocations / n : 0;
  state.counters["services"] = n > 0 ? Calls / n : 0;
  state.counters["pool_peak"] = (double)(Peak > Before ? Peak - Before : 0);
  DestroyOpcodeBuffer(End);
  DestroyOpcodeBuffer(Start);
  Db->RemovePackageList(Db, Handle);
}

BENCHMARK(ReplaceSection)
    ->Name("Growth/ReplaceFormSection")
    ->ArgName("opcodes")
    ->Arg(10)
    ->Arg(30)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000);

}  // namespace
