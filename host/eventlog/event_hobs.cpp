/*
 * Walks a HOB list, copies its well-formed SHA-384 event records out, and can lay those records
 * out as a parsed log, so that the same replay code serves both HOBs and log files.
 */
#include "host/eventlog/event_hobs.h"

#include <cstring>

#include "host/common/text.h"
#include "td_measure/td_measure.h"

namespace quna::tcg {

std::vector<Sha384Record> ReadEventHobs(const EFI_HOB_HANDOFF_INFO_TABLE *list, std::vector<std::string> *problems) {
  std::vector<Sha384Record> records;
  if (!list) return records;
  const auto *p = reinterpret_cast<const uint8_t *>(list);
  const auto *end = reinterpret_cast<const uint8_t *>(list->EfiEndOfHobList);
  // Inclusive, so a HOB starting exactly at the end is still checked: unless it is the end HOB,
  // its length exceeds the 0 bytes left and is reported.
  while (p <= end) {
    const auto *h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(p);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      problems->push_back("a HOB shorter than its header ends the walk");
      break;
    }
    if (h->HobLength > (size_t)(end - p)) {  // only the end HOB may lie at or past the end
      problems->push_back("a HOB that runs past the end of the list ends the walk");
      break;
    }
    const auto *guid_hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(h);
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(guid_hob->Name, CcEventHobGuid)) {
      CcEventHob fixed;
      if (h->HobLength < sizeof fixed) {
        problems->push_back("an event HOB too short for its record");
      } else {
        std::memcpy(&fixed, h, sizeof fixed);
        // HobLength is at least sizeof fixed here, so the subtraction below cannot wrap.
        if (fixed.DigestCount != 1 || fixed.AlgorithmId != TPM_ALG_SHA384)
          problems->push_back("an event record without one SHA-384 digest");
        else if (fixed.EventSize > h->HobLength - sizeof fixed)
          problems->push_back("an event record whose data runs past its HOB");
        else {
          Sha384Record r{fixed.MrIndex, fixed.EventType, {}, {}};
          std::memcpy(r.digest, fixed.Digest, 48);
          // EventSize, not HobLength, sets the data's length, which keeps any padding out of the
          // event.
          r.event.assign(p + sizeof fixed, p + sizeof fixed + fixed.EventSize);
          records.push_back(std::move(r));
        }
      }
    }
    // At least 8 after the check above, so the walk always advances, also past a rejected record.
    p += h->HobLength;
  }
  return records;
}

Log LogOf(const std::vector<Sha384Record> &records) {
  Log log;
  // Replay takes its banks from this list; without the entry no register would be replayed.
  log.spec_id.algorithms = {{kAlgSha384, 48}};
  // The first event follows the header event: 32 + 28 + 4 bytes, and 1 for the empty vendor
  // information's size.
  size_t offset = sizeof(PcrEventHeader) + sizeof(SpecIdEventHead) + sizeof(AlgorithmSize) + 1;
  for (const Sha384Record &r : records) {
    Event &e = log.events.emplace_back(Event{offset, r.mr_index, r.event_type, {}, r.event});
    e.digests.Add(kAlgSha384, r.digest, sizeof r.digest);
    // Head, algorithm ID, digest, data size, data: with 2 data bytes, 12 + 2 + 48 + 4 + 2 = 68.
    offset += sizeof(PcrEvent2Head) + 2 + 48 + 4 + r.event.size();
  }
  return log;
}

}  // namespace quna::tcg
