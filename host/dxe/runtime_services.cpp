// Runtime services: the table, and ResetSystem, which ends the scenario. The
// variable services live in variables.cpp; the services a simulated machine
// has no use for answer EFI_UNSUPPORTED.
#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

// Like the other unsupported services here, it leaves its parameters unnamed and writes no output.
// A caller that ignores the status reads whatever its buffer held before.
EFI_STATUS EFIAPI RtGetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) {
  ServiceEntry e("GetTime", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtSetTime(EFI_TIME *) {
  ServiceEntry e("SetTime", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  ServiceEntry e("GetWakeupTime", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME *) {
  ServiceEntry e("SetWakeupTime", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  ServiceEntry e("SetVirtualAddressMap", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
// The caller's pointer stays as it was.
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **) {
  ServiceEntry e("ConvertPointer", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}

// Enters with TPL_HIGH_LEVEL, as ResetSystem does; the other services defined here pass
// TPL_CALLBACK.
EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *) {
  ServiceEntry e("GetNextHighMonotonicCount", TPL_HIGH_LEVEL);
  return e.Done(EFI_UNSUPPORTED);
}

// Records the reset, then leaves through DxeEscape. The inner block matters: the escape unwinds no
// frames, so the ServiceEntry and the local record must be destroyed before it, or their
// destructors would not run.
VOID EFIAPI RtResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  DxeCoreState *s;
  {
    ServiceEntry e("ResetSystem", TPL_HIGH_LEVEL);
    e.Arg(ResetType).Arg(ResetStatus).Arg(DataSize);
    s = &e.state;
    DxeReset r;
    r.type = ResetType;
    r.status = ResetStatus;
    // This has to be read in this function itself, where level 0 is the return address into the
    // code that called ResetSystem.
    r.caller = __builtin_return_address(0);
    // The bytes are copied into the record. A null pointer or a zero size leaves data empty, so a
    // null ResetData with DataSize 16 is not read.
    if (ResetData && DataSize)
      r.data.assign(static_cast<UINT8 *>(ResetData), static_cast<UINT8 *>(ResetData) + DataSize);
    s->resets.push_back(std::move(r));
  }
  // The machine resets: the scenario ends here, with nothing of the caller's
  // frames unwound.
  DxeEscape("reset", ResetType);
}

EFI_STATUS EFIAPI RtUpdateCapsule(VOID **, UINTN, EFI_PHYSICAL_ADDRESS) {
  ServiceEntry e("UpdateCapsule", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(VOID **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  ServiceEntry e("QueryCapsuleCapabilities", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  ServiceEntry e("QueryVariableInfo", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}

}  // namespace

// Sets all fourteen service pointers and does not touch the table's header, which is left to the
// caller.
void FillRuntimeServices(EFI_RUNTIME_SERVICES &rt) {
  rt.GetTime = RtGetTime;
  rt.SetTime = RtSetTime;
  rt.GetWakeupTime = RtGetWakeupTime;
  rt.SetWakeupTime = RtSetWakeupTime;
  rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  rt.ConvertPointer = RtConvertPointer;
  rt.GetVariable = RtGetVariable;
  rt.GetNextVariableName = RtGetNextVariableName;
  rt.SetVariable = RtSetVariable;
  rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  rt.ResetSystem = RtResetSystem;
  rt.UpdateCapsule = RtUpdateCapsule;
  rt.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  rt.QueryVariableInfo = RtQueryVariableInfo;
}

}  // namespace quna
