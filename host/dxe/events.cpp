// Events and task priority levels. A notification runs at its event's TPL,
// only when the current level is below it: a signal at or above the event's
// level leaves it pending until RestoreTPL drops below it, and pending
// notifications run highest level first.
#include "host/dxe/dxe_core_state.h"

namespace quna {

void DxeCoreState::Signal(EventRecord *event) {
  if (event->Type & EVT_NOTIFY_SIGNAL) {
    if (!event->Pending) {
      event->Pending = true;
      event->SignalSerial = ++SignalSerial;
    }
    DispatchAbove(Tpl);
  } else {
    event->Signaled = true;
  }
}

void DxeCoreState::DispatchAbove(EFI_TPL level) {
  for (;;) {
    // The highest pending level above level; within a level, signal order.
    EventRecord *next = nullptr;
    for (const auto &e : Events) {
      if (!e->Alive || !e->Pending || e->NotifyTpl <= level) continue;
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

EFI_TPL DxeCoreState::Raise(EFI_TPL new_tpl) {
  EFI_TPL old = Tpl;
  if (new_tpl > TPL_HIGH_LEVEL) {
    Violation("RaiseTPL to " + std::to_string(new_tpl) + ", above TPL_HIGH_LEVEL");
    return old;
  }
  if (new_tpl < old) {
    Violation("RaiseTPL to " + std::to_string(new_tpl) + ", below the current level " + std::to_string(old));
    return old;
  }
  Tpl = new_tpl;
  return old;
}

void DxeCoreState::Restore(EFI_TPL old_tpl) {
  if (old_tpl > Tpl) {
    Violation("RestoreTPL to " + std::to_string(old_tpl) + ", above the current level " + std::to_string(Tpl));
    return;
  }
  // Pending notifications above the new level run first, each at its own level.
  DispatchAbove(old_tpl);
  Tpl = old_tpl;
}

void DxeCoreState::CloseEventRecord(EventRecord *event) {
  event->Alive = false;
  event->Pending = false;
  for (auto &r : Registrations)
    if (r->Alive && r->Event == event) {
      r->Alive = false;
      r->Fresh.clear();
    }
}

}  // namespace quna
