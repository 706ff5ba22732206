// Events and task priority levels. A notification runs at its event's TPL,
// only when the current level is below it: a signal at or above the event's
// level leaves it pending until RestoreTPL drops below it, and pending
// notifications run highest level first.
#include "host/dxe/dxe_core_state.h"

namespace quna {

void DxeCoreState::Signal(EventRecord *event) {
  if (event->type & EVT_NOTIFY_SIGNAL) {
    if (!event->pending) {
      event->pending = true;
      event->signal_serial = ++signal_serial;
    }
    DispatchAbove(tpl);
  } else {
    event->signaled = true;
  }
}

void DxeCoreState::DispatchAbove(EFI_TPL level) {
  for (;;) {
    // The highest pending level above level; within a level, signal order.
    EventRecord *next = nullptr;
    for (const auto &e : events) {
      if (!e->alive || !e->pending || e->notify_tpl <= level) continue;
      if (!next || e->notify_tpl > next->notify_tpl ||
          (e->notify_tpl == next->notify_tpl && e->signal_serial < next->signal_serial))
        next = e.get();
    }
    if (!next) return;
    next->pending = false;
    EFI_TPL saved = tpl;
    tpl = next->notify_tpl;
    next->function(next, next->context);
    if (tpl != next->notify_tpl)
      Violation("a notification function returned at TPL " + std::to_string(tpl) + ", not at its own level " +
                std::to_string(next->notify_tpl));
    tpl = saved;
  }
}

EFI_TPL DxeCoreState::Raise(EFI_TPL new_tpl) {
  EFI_TPL old = tpl;
  if (new_tpl > TPL_HIGH_LEVEL) {
    Violation("RaiseTPL to " + std::to_string(new_tpl) + ", above TPL_HIGH_LEVEL");
    return old;
  }
  if (new_tpl < old) {
    Violation("RaiseTPL to " + std::to_string(new_tpl) + ", below the current level " + std::to_string(old));
    return old;
  }
  tpl = new_tpl;
  return old;
}

void DxeCoreState::Restore(EFI_TPL old_tpl) {
  if (old_tpl > tpl) {
    Violation("RestoreTPL to " + std::to_string(old_tpl) + ", above the current level " + std::to_string(tpl));
    return;
  }
  // Pending notifications above the new level run first, each at its own level.
  DispatchAbove(old_tpl);
  tpl = old_tpl;
}

void DxeCoreState::CloseEventRecord(EventRecord *event) {
  event->alive = false;
  event->pending = false;
  for (auto &r : registrations)
    if (r->alive && r->event == event) {
      r->alive = false;
      r->fresh.clear();
    }
}

}  // namespace quna
