// The measurement event log as later boot phases find it: the event-record
// HOBs of the HOB list, in list order.
#pragma once

#include <string>
#include <vector>

#include "host/eventlog/tcg_log.h"
#include "support/uefi/pi_pei.h"

namespace quna::tcg {

// The records in list order. A record is sized by its own fields and must
// lie inside its HOB; anything malformed is left out and described in
// *problems. The walk stops at the end HOB, at a HOB shorter than 8 bytes, or
// where the hand-off table says the list ends.
std::vector<Sha384Record> ReadEventHobs(const EFI_HOB_HANDOFF_INFO_TABLE *list, std::vector<std::string> *problems);

// The records as a parsed log naming SHA-384 alone, as WriteLog would give it.
Log LogOf(const std::vector<Sha384Record> &records);

}  // namespace quna::tcg
