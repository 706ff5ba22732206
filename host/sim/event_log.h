// The measurement event log as later boot phases read it: every CcEventHob
// record of the HOB list, and its replay into RTMR values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/uefi/pi_pei.h"

namespace quna {

using Sha384Digest = std::array<uint8_t, 48>;

struct EventRecord {
  uint32_t mr_index;
  uint32_t event_type;
  Sha384Digest digest;
  std::vector<uint8_t> event;
};

// The records in list order. A record is sized by its own fields and must
// lie inside its HOB; anything malformed is left out and described in
// *problems. The walk stops at the end HOB or at a HOB shorter than 8 bytes.
std::vector<EventRecord> ReadEventLog(const EFI_HOB_HANDOFF_INFO_TABLE *list, std::vector<std::string> *problems);

// The RTMRs a verifier computes: each starts at zero and, record by record,
// RTMR[MrIndex - 1] = SHA-384(RTMR || digest). Records of another MR index
// are not replayed.
std::array<Sha384Digest, 4> ReplayEventLog(const std::vector<EventRecord> &records);

}  // namespace quna
