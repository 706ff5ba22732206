// Events and task priority levels. A notification runs at its event's TPL,
// only when the current level is below it: a signal at or above the event's
// level leaves it pending until RestoreTPL drops below it, and pending
// notifications run highest level first.
#include "host/dxe/dxe_core_state.h"

namespace quna {

void DxeCoreState::Signal(EventRecord *Event) {
  if (Event->Type & EVT_NOTIFY_SIGNAL) {
    if (!Event->Pending) {
      Event->Pending = true;
      Event->SignalSerial = ++SignalSerial;
    }
    DispatchAbove(Tpl);
  } else {
    Event->Signaled = true;
  }
}

void DxeCoreState::DispatchAbove(EFI_TPL Level) {
  for (;;) {
    // The highest pending level above Level; within a level, signal order.
    EventRecord *next = nullptr;
    for (const auto &e : Events) {
      if (!e->Alive || !e->Pending || e->NotifyTpl <= Level) continue;
      if (!next || e->NotifyTpl > next->NotifyTpl ||
          (e->NotifyTpl == next->NotifyTpl && e->SignalSerial < next->SignalSerial))
        next = e.get();
    }
    if (!next) return;
    next->Pending = false;
    EFI_TPL saved = Tpl;
    Tpl = next->NotifyTpl;
    next->Function(next, next->Context);
    if (Tpl != next->NotifyTpl)
      Violation("a notification function returned at TPL " + std::to_string(Tpl) + ", not at its own level " +
                std::to_string(next->NotifyTpl));
    Tpl = saved;
  }
}

EFI_TPL DxeCoreState::Raise(EFI_TPL NewTpl) {
  EFI_TPL old = Tpl;
  if (NewTpl > TPL_HIGH_LEVEL) {
    Violation("RaiseTPL to " + std::to_string(NewTpl) + ", above TPL_HIGH_LEVEL");
    return old;
  }
  if (NewTpl < old) {
    Violation("RaiseTPL to " + std::to_string(NewTpl) + ", below the current level " + std::to_string(old));
    return old;
  }
  Tpl = NewTpl;
  return old;
}

void DxeCoreState::Restore(EFI_TPL OldTpl) {
  if (OldTpl > Tpl) {
    Violation("RestoreTPL to " + std::to_string(OldTpl) + ", above the current level " + std::to_string(Tpl));
    return;
  }
  // Pending notifications above the new level run first, each at its own level.
  DispatchAbove(OldTpl);
  Tpl = OldTpl;
}

void DxeCoreState::CloseEventRecord(EventRecord *Event) {
  Event->Alive = false;
  Event->Pending = false;
  for (auto &r : Registrations)
    if (r->Alive && r->Event == Event) {
      r->Alive = false;
      r->Fresh.clear();
    }
}

}  // namespace quna
