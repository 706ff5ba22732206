#include "host/eventlog/event_hobs.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "host/pei/pei_core.h"
#include "td_measure/td_measure.h"

namespace quna::tcg {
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

TEST(EventHobs, ReadsRecordsByTheirOwnFieldsAndSkipsOtherHobs) {
  Machine machine;
  PeiCore core(machine);
  AddRecord(core, 2, 3, 93, 0x11);
  VOID *other = nullptr;
  core.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 40, &other);  // another name
  std::memset(static_cast<uint8_t *>(other) + 8, 0x77, 16);
  AddRecord(core, 1, 200, 96, 0x22);  // its data would run past the HOB
  AddRecord(core, 3, 0, 90, 0x33);
  std::vector<std::string> problems;
  std::vector<Sha384Record> records = ReadEventHobs(core.HandoffTable(), &problems);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(2u, records[0].mr_index);
  EXPECT_EQ(3u, records[0].event.size());
  EXPECT_EQ(3u, records[1].mr_index);
  EXPECT_EQ(1u, problems.size());

  // The replay against OpenSSL, register by register.
  auto replay = Replay(LogOf(records))[kAlgSha384];
  uint8_t message[96] = {};
  std::vector<uint8_t> expected(48);
  std::memset(message + 48, 0x11, 48);
  SHA384(message, 96, expected.data());
  EXPECT_EQ(expected, replay[2]);
  std::memset(message + 48, 0x33, 48);
  SHA384(message, 96, expected.data());
  EXPECT_EQ(expected, replay[3]);
  EXPECT_EQ(2u, replay.size());  // no other register was named
}

TEST(EventHobs, AHobShorterThanItsHeaderEndsTheWalk) {
  Machine machine;
  PeiCore core(machine);
  CcEventHob *first = AddRecord(core, 1, 0, 90, 0x44);
  AddRecord(core, 1, 0, 90, 0x55);
  first->Header.Header.HobLength = 0;  // would loop for ever
  std::vector<std::string> problems;
  EXPECT_TRUE(ReadEventHobs(core.HandoffTable(), &problems).empty());
  EXPECT_EQ(1u, problems.size());
}

// A length that takes a HOB past the end HOB would lead the walk outside the
// list; the record before it is still read.
TEST(EventHobs, AHobRunningPastTheEndOfTheListEndsTheWalk) {
  for (int past : {0, 8}) {
    Machine machine;
    PeiCore core(machine);
    AddRecord(core, 1, 0, 90, 0x44);
    CcEventHob *second = AddRecord(core, 2, 0, 96, 0x55);
    second->Header.Header.HobLength += past;
    std::vector<std::string> problems;
    EXPECT_EQ(past ? 1u : 2u, ReadEventHobs(core.HandoffTable(), &problems).size()) << past;
    EXPECT_EQ(past ? 1u : 0u, problems.size()) << past;
  }
}

// The parsed form of the records is the log the writer gives, offsets too.
TEST(EventHobs, LogOfRecordsIsTheWrittenLogParsed) {
  std::vector<Sha384Record> records = {{2, EV_IPL, {}, {'a', 'b'}}, {1, 0x8000000A, {}, {}}};
  std::memset(records[0].digest, 0x11, 48);
  std::memset(records[1].digest, 0x22, 48);
  const std::vector<uint8_t> bytes = WriteLog(records);
  Log parsed;
  std::string error;
  ASSERT_TRUE(ParseLog(bytes.data(), bytes.size(), &parsed, &error)) << error;
  const Log built = LogOf(records);
  ASSERT_EQ(parsed.events.size(), built.events.size());
  for (size_t i = 0; i < built.events.size(); ++i) {
    EXPECT_EQ(parsed.events[i].offset, built.events[i].offset) << i;
    EXPECT_EQ(parsed.events[i].index, built.events[i].index) << i;
    EXPECT_TRUE(std::ranges::equal(parsed.events[i].digests[0].bytes, built.events[i].digests[0].bytes)) << i;
    EXPECT_EQ(parsed.events[i].data, built.events[i].data) << i;
  }
  EXPECT_EQ(Replay(parsed), Replay(built));
}

}  // namespace
}  // namespace quna::tcg
