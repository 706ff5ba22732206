#include "host/sim/event_log.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "host/pei/pei_core.h"
#include "td_measure/td_measure.h"

namespace quna {
namespace {

// Appends an event HOB by hand, as a module of another build might have.
CcEventHob *AddRecord(PeiCore &core, uint32_t mr, uint32_t event_size, uint16_t hob_length, uint8_t fill) {
  VOID *hob = nullptr;
  EXPECT_EQ(EFI_SUCCESS, core.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, hob_length, &hob));
  auto *r = static_cast<CcEventHob *>(hob);
  r->Header.Name = CcEventHobGuid;
  r->MrIndex = mr;
  r->EventType = EV_IPL;
  r->DigestCount = 1;
  r->AlgorithmId = TPM_ALG_SHA384;
  std::memset(r->Digest, fill, 48);
  r->EventSize = event_size;
  return r;
}

TEST(EventLog, ReadsRecordsByTheirOwnFieldsAndSkipsOtherHobs) {
  Machine machine;
  PeiCore core(machine);
  AddRecord(core, 2, 3, 93, 0x11);
  VOID *other = nullptr;
  core.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 40, &other);  // another name
  std::memset(static_cast<uint8_t *>(other) + 8, 0x77, 16);
  AddRecord(core, 1, 200, 96, 0x22);  // its data would run past the HOB
  AddRecord(core, 3, 0, 90, 0x33);
  std::vector<std::string> problems;
  std::vector<EventRecord> records = ReadEventLog(core.hob_list(), &problems);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(2u, records[0].mr_index);
  EXPECT_EQ(3u, records[0].event.size());
  EXPECT_EQ(3u, records[1].mr_index);
  EXPECT_EQ(1u, problems.size());

  // The replay against OpenSSL, register by register.
  auto rtmr = ReplayEventLog(records);
  uint8_t message[96] = {};
  std::memset(message + 48, 0x11, 48);
  Sha384Digest expected;
  SHA384(message, 96, expected.data());
  EXPECT_EQ(expected, rtmr[1]);
  std::memset(message + 48, 0x33, 48);
  SHA384(message, 96, expected.data());
  EXPECT_EQ(expected, rtmr[2]);
  EXPECT_EQ(Sha384Digest{}, rtmr[0]);
  EXPECT_EQ(Sha384Digest{}, rtmr[3]);  // nor was the last register named
}

TEST(EventLog, AHobShorterThanItsHeaderEndsTheWalk) {
  Machine machine;
  PeiCore core(machine);
  CcEventHob *first = AddRecord(core, 1, 0, 90, 0x44);
  AddRecord(core, 1, 0, 90, 0x55);
  first->Header.Header.HobLength = 0;  // would loop for ever
  std::vector<std::string> problems;
  EXPECT_TRUE(ReadEventLog(core.hob_list(), &problems).empty());
  EXPECT_EQ(1u, problems.size());
}

}  // namespace
}  // namespace quna
