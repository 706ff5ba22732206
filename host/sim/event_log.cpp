/*
 * Turns the event HOBs of a boot into host-side records and folds their digests into four register
 * values. ReadEventLog copies each record out of the list, so its result does not point into HOB
 * memory. ReplayEventLog must get the records in that same order, because each step hashes the
 * register's previous value.
 */
#include "host/sim/event_log.h"

#include <openssl/sha.h>

#include <cstring>

#include "host/common/text.h"
#include "td_measure/td_measure.h"

namespace quna {

std::vector<EventRecord> ReadEventLog(const EFI_HOB_HANDOFF_INFO_TABLE *list, std::vector<std::string> *problems) {
  std::vector<EventRecord> records;
  if (!list) return records;
  const auto *p = reinterpret_cast<const uint8_t *>(list);
  const auto *end = reinterpret_cast<const uint8_t *>(list->EfiEndOfHobList);
  while (p <= end) {
    const auto *h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(p);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // Without this test a HobLength of 0 would leave p where it is and the loop would never end.
    if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      problems->push_back("a HOB shorter than its header ends the walk");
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
        // The length test above keeps the subtraction from wrapping. With a 90-byte fixed part, a
        // 96-byte HOB leaves 6 bytes for data, so an EventSize of 200 is reported and the walk
        // goes on to the next HOB.
        if (fixed.DigestCount != 1 || fixed.AlgorithmId != TPM_ALG_SHA384)
          problems->push_back("an event record without one SHA-384 digest");
        else if (fixed.EventSize > h->HobLength - sizeof fixed)
          problems->push_back("an event record whose data runs past its HOB");
        else {
          EventRecord r{fixed.MrIndex, fixed.EventType, {}, {}};
          std::memcpy(r.digest.data(), fixed.Digest, 48);
          r.event.assign(p + sizeof fixed, p + sizeof fixed + fixed.EventSize);
          records.push_back(std::move(r));
        }
      }
    }
    p += h->HobLength;
  }
  return records;
}

std::array<Sha384Digest, 4> ReplayEventLog(const std::vector<EventRecord> &records) {
  std::array<Sha384Digest, 4> rtmr{};
  for (const EventRecord &r : records) {
    // Index 0 would otherwise wrap in the subtraction below.
    if (r.mr_index < 1 || r.mr_index > 4) continue;
    Sha384Digest &reg = rtmr[r.mr_index - 1];
    uint8_t message[96];
    std::memcpy(message, reg.data(), 48);
    std::memcpy(message + 48, r.digest.data(), 48);
    // message already holds a copy of the old value, so the result can overwrite the register in
    // place.
    SHA384(message, sizeof message, reg.data());
  }
  return rtmr;
}

}  // namespace quna
