/*
 * Checks the event log reader, writer, replay, comparison and description against logs laid down
 * field by field, so that expected offsets follow from the record layout. The usual path is bytes
 * built with Header and the appending calls, then ParseLog into a Log, then Replay, Compare or the
 * printers on that Log. Expected register values come from separate hashing helpers that call
 * OpenSSL directly, so a replay is not checked against itself. The tests share builder functions
 * but no mutable state, and can run in any order.
 */
#include "host/eventlog/tcg_log.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <sstream>

#include "host/eventlog/describe.h"
#include "host/eventlog/log_bytes.h"

namespace quna::tcg {
namespace {

using log_bytes::Bytes;
using log_bytes::Header;

// SHA384 writes 48 bytes through the raw pointer, so the vector must have its full size before the
// call; reserving would not do.
std::vector<uint8_t> Sha384Of(const std::vector<uint8_t> &m) {
  std::vector<uint8_t> d(48);
  SHA384(m.data(), m.size(), d.data());
  return d;
}
std::vector<uint8_t> Sha256Of(const std::vector<uint8_t> &m) {
  std::vector<uint8_t> d(32);
  SHA256(m.data(), m.size(), d.data());
  return d;
}
// Digest only views bytes held by the event's Digests, and std::span has no operator==, so the
// comparison needs an owning copy.
std::vector<uint8_t> BytesOf(const Digest &d) { return {d.bytes.begin(), d.bytes.end()}; }
// Takes the first part by value and appends to that copy, leaving the caller's vector alone. The
// order matters: an extend hashes the old value first, then the digest.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two events with SHA-256 and SHA-384 digests side by side, and one
// EV_NO_ACTION event that a verifier does not extend.
Bytes TwoBankLog() {
  // Two algorithms make this header event 32 + 28 + 2 * 4 + 1 = 69 bytes, the offset of the first
  // record.
  Bytes log = Header({{kAlgSha256, 32}, {kAlgSha384, 48}});
  // 105 bytes: 12 for the head, 2 + 32 and 2 + 48 for the digests, 4 for the data size and 5 of
  // data. The zero after "kern" is part of the data, hence the explicit length.
  log.U32(2).U32(0x0D).U32(2).U16(kAlgSha256).Fill(32, 0x11).U16(kAlgSha384).Fill(48, 0x22).U32(5).Text("kern\0", 5);
  // 100 bytes, having no data. It names the same register as the record before, so extending it by
  // mistake would change the value the replay test expects for index 2.
  log.U32(2).U32(3).U32(2).U16(kAlgSha256).Fill(32, 0x55).U16(kAlgSha384).Fill(48, 0x66).U32(0);
  // 103 bytes on another register, which brings the whole log to 69 + 105 + 100 + 103 = 377 bytes.
  log.U32(1).U32(0x80000007).U32(2).U16(kAlgSha256).Fill(32, 0x33).U16(kAlgSha384).Fill(48, 0x44).U32(3).Text("go!", 3);
  return log;
}

TEST(TcgLog, ReadsAndReplaysAHandBuiltLogWithTwoDigestsPerEvent) {
  const Bytes bytes = TwoBankLog();
  Log log;
  std::string error;
  ASSERT_TRUE(ParseLog(bytes.b.data(), bytes.b.size(), &log, &error)) << error;
  ASSERT_EQ(2u, log.spec_id.algorithms.size());
  ASSERT_EQ(3u, log.events.size());
  EXPECT_EQ(69u, log.events[0].offset);  // 32 + 28 + 2 * 4 + 1
  EXPECT_EQ(2u, log.events[0].index);
  EXPECT_EQ(0x0Du, log.events[0].type);
  ASSERT_EQ(2u, log.events[0].digests.size());
  EXPECT_EQ(kAlgSha384, log.events[0].digests[1].algorithm);
  EXPECT_EQ(std::vector<uint8_t>(48, 0x22), BytesOf(log.events[0].digests[1]));
  EXPECT_EQ(std::vector<uint8_t>({'k', 'e', 'r', 'n', 0}), log.events[0].data);
  EXPECT_EQ(0x80000007u, log.events[2].type);

  auto banks = Replay(log);
  // Counted before the lookups below, because operator[] on a map inserts a missing key and would
  // hide a missing bank from the count.
  ASSERT_EQ(2u, banks.size());
  // Register 2 is extended once: 32 zero bytes followed by the 0x11 digest. The 0x55 digest must
  // leave no trace.
  EXPECT_EQ(Sha256Of(Concat(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0x11))), banks[kAlgSha256][2]);
  EXPECT_EQ(Sha384Of(Concat(std::vector<uint8_t>(48, 0), std::vector<uint8_t>(48, 0x22))), banks[kAlgSha384][2]);
  EXPECT_EQ(Sha384Of(Concat(std::vector<uint8_t>(48, 0), std::vector<uint8_t>(48, 0x44))), banks[kAlgSha384][1]);
  EXPECT_EQ(2u, banks[kAlgSha384].size());  // no register but the two extended
}

// A digest of an algorithm the reader cannot compute is read by its Spec ID
// size and skipped; its bank, like that of an algorithm declared with
// another size than its own, is not replayed, and says why.
TEST(TcgLog, ReplaysOnlyTheBanksItCanCompute) {
  struct Case {
    const char *name;
    uint16_t algorithm, size;
    const char *reason;
  };
  // The sizes probe the 16-bit size field of a stored digest: 300 does not fit in one byte, and 0
  // leaves an entry with an algorithm but no bytes, which the iterator must still step over to
  // reach the SHA-384 digest.
  const Case cases[] = {
      {"unknown, 7-byte digests", 0x0099, 7, "an algorithm this reader cannot compute"},
      {"unknown, 300-byte digests", 0x0099, 300, "an algorithm this reader cannot compute"},
      {"unknown, no digest bytes", 0x0099, 0, "an algorithm this reader cannot compute"},
      {"the last algorithm ID", 0xFFFF, 0, "an algorithm this reader cannot compute"},
      {"SHA-256 declared with 48 bytes", kAlgSha256, 48, "declared with another digest size"},
  };
  for (const Case &c : cases) {
    Bytes bytes = Header({{c.algorithm, c.size}, {kAlgSha384, 48}});
    // The odd digest comes first, so the SHA-384 digest behind it is found only if the declared
    // size was used to skip the right number of bytes.
    bytes.U32(1).U32(0x0D).U32(2).U16(c.algorithm).Fill(c.size, 0xAB).U16(kAlgSha384).Fill(48, 0x01).U32(0);
    Log log;
    std::string error;
    ASSERT_TRUE(ParseLog(bytes.b.data(), bytes.b.size(), &log, &error)) << c.name << ": " << error;
    ASSERT_EQ(1u, log.events.size());
    EXPECT_EQ(c.algorithm, log.events[0].digests[0].algorithm) << c.name;
    EXPECT_EQ(c.size, log.events[0].digests[0].bytes.size()) << c.name;
    auto banks = Replay(log);
    EXPECT_EQ(1u, banks.size()) << c.name;
    EXPECT_EQ(Sha384Of(Concat(std::vector<uint8_t>(48, 0), std::vector<uint8_t>(48, 0x01))), banks[kAlgSha384][1]);
    const char *reason = NotReplayedReason(log.spec_id.algorithms[0]);
    ASSERT_NE(nullptr, reason) << c.name;
    // Position 0 means the reason begins with the expected words; more text may follow them.
    EXPECT_EQ(0u, std::string(reason).find(c.reason)) << c.name << ": " << reason;
    // The second algorithm is SHA-384 with its own 48 bytes, so it gets a bank and there is no
    // reason to report.
    EXPECT_EQ(nullptr, NotReplayedReason(log.spec_id.algorithms[1]));
    std::ostringstream text;
    PrintText(log, nullptr, text);
    EXPECT_NE(std::string::npos, text.str().find("not replayed ")) << text.str();
    EXPECT_EQ(1u, ToJson(log, nullptr)["not_replayed"].size()) << c.name;
  }
}

TEST(TcgLog, WritesTheHeaderEventAndOneRecordPerMeasurementByteForByte) {
  // The four data bytes are arbitrary and need not decode as the event type suggests: the writer
  // is expected to copy them unchanged behind their size.
  Sha384Record r{3, 0x8000000A, {}, {1, 'X', 9, 9}};
  std::memset(r.digest, 0x5A, 48);
  Bytes expected = Header({{kAlgSha384, 48}});
  expected.U32(3).U32(0x8000000A).U32(1).U16(kAlgSha384).Fill(48, 0x5A).U32(4).U8(1).U8('X').U8(9).U8(9);
  EXPECT_EQ(expected.b, WriteLog({r}));
  // With no measurements the log is still a header event, 65 bytes for one algorithm, and not an
  // empty buffer.
  EXPECT_EQ(Header({{kAlgSha384, 48}}).b, WriteLog({}));
}

// Every cut of a good log: one that ends between records is a shorter good
// log, any other is refused with the offset where the bytes ran out.
TEST(TcgLog, EveryCutOfALogEitherEndsBetweenRecordsOrIsRefused) {
  const Bytes bytes = TwoBankLog();
  const std::vector<size_t> boundaries = {69, 69 + 105, 69 + 105 + 100};  // the header, then each record
  // Stops short of the full 377 bytes, which end on a boundary the list does not hold. At n = 0
  // the input is empty and must be refused too, as it has no header event.
  for (size_t n = 0; n < bytes.b.size(); ++n) {
    std::vector<uint8_t> cut(bytes.b.begin(), bytes.b.begin() + n);  // exactly n bytes on the heap
    Log log;
    std::string error;
    const bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    EXPECT_EQ(boundary, ParseLog(cut.data(), cut.size(), &log, &error)) << n << ": " << error;
    if (!boundary) {
      EXPECT_EQ(0u, error.find("offset ")) << error;
    }
  }
}

TEST(TcgLog, RefusesMalformedLogsWithTheOffsetAndTheReason) {
  struct Case {
    const char *name;
    Bytes bytes;
    const char *error;
  };
  Bytes not_no_action;
  // A complete 32-byte header with type 4 in place of 3 and no data, so the type alone is at
  // fault.
  not_no_action.U32(0).U32(4).Fill(20, 0).U32(0);
  Bytes bad_signature = Header({{kAlgSha384, 48}});
  // Byte 14 of the signature is the final '3' of "Spec ID Event03", just before the terminating
  // zero.
  bad_signature.b[32 + 14] = '2';
  Bytes no_algorithms = Header({});
  Bytes too_many = Header({{kAlgSha384, 48}});
  // Offset 56 is the low byte of number_of_algorithms. Three entries need 12 bytes, but only 4 + 1
  // follow the count.
  too_many.b[32 + 24] = 3;  // three algorithms in room for one and a vendor byte
  Bytes trailing = Header({{kAlgSha384, 48}});
  // Offset 28 is the low byte of event_size. The byte pushed below keeps the data within the file,
  // so the fault is the surplus inside the event and not a cut record.
  trailing.b[28] += 1;  // EventSize one larger
  trailing.b.push_back(0);
  Bytes vendor_short = Header({{kAlgSha384, 48}}, 2);
  // Size field and buffer shrink together, so the header event itself is complete and only the
  // vendor information inside it comes up short.
  vendor_short.b[28] -= 1;
  vendor_short.b.pop_back();
  Bytes short_spec;
  // 16 + 11 = 27 bytes of data, one less than the 28 of SpecIdEventHead.
  short_spec.U32(0).U32(3).Fill(20, 0).U32(27).Text("Spec ID Event03", 16).Fill(11, 0);
  Bytes unknown = Header({{kAlgSha384, 48}});
  // The record starts at 65 and its head takes 12 bytes, so the unnamed algorithm's ID sits at
  // offset 77.
  unknown.U32(1).U32(0x0D).U32(1).U16(kAlgSha256).Fill(32, 0).U32(0);
  Bytes count = Header({{kAlgSha384, 48}});
  // The largest 32-bit count: a reader that multiplied it in 32 bits could wrap around and accept
  // it. It must be refused before anything is sized by it.
  count.U32(1).U32(0x0D).U32(0xFFFFFFFF).U16(kAlgSha384);
  Bytes count_one_over = Header({{kAlgSha384, 48}});
  count_one_over.U32(1).U32(0x0D).U32(3).U16(kAlgSha384).Fill(48, 0).U32(0);  // 54 bytes: room for 27 counts
  // Copied before either count is patched, so the two logs differ in that one byte. Each digest
  // needs at least its 2-byte ID: 28 would take 56 of the 54 bytes left, while 27 takes exactly 54
  // and falls to the next check.
  Bytes count_exact = count_one_over;
  count_one_over.b[65 + 8] = 28;
  count_exact.b[65 + 8] = 27;  // passes the bound of what is left
  Bytes more_than_named = Header({{kAlgSha256, 32}, {kAlgSha384, 48}});
  // The 88 bytes after the head could hold three IDs, so the count passes the room check and is
  // refused for exceeding the two named algorithms.
  more_than_named.U32(2).U32(0x0D).U32(3).U16(kAlgSha256).Fill(32, 0).U16(kAlgSha384).Fill(48, 0).U32(0);
  Bytes data_past_end = Header({{kAlgSha384, 48}});
  // The data begins at 65 + 12 + 50 + 4 = 131, the offset the error gives.
  data_past_end.U32(1).U32(0x0D).U32(1).U16(kAlgSha384).Fill(48, 0).U32(3).U8(1).U8(2);
  Bytes repeated = Header({{kAlgSha256, 32}, {kAlgSha384, 48}});
  // The second ID is at 69 + 12 + 34 = 115. The count of 2 is within the number of named
  // algorithms, so only a check for repeats can catch this.
  repeated.U32(2).U32(0x0D).U32(2).U16(kAlgSha256).Fill(32, 0).U16(kAlgSha256).Fill(32, 0).U32(0);
  Bytes repeated_sha384 = Header({{kAlgSha256, 32}, {kAlgSha384, 48}});  // the shape that led the comparison astray
  repeated_sha384.U32(2).U32(0x0D).U32(2).U16(kAlgSha384).Fill(48, 1).U16(kAlgSha384).Fill(48, 2).U32(0);
  // The entries start at 60, 64 and 68. The repeat declares a different size, which shows that the
  // ID alone decides what counts as named twice.
  Bytes named_twice = Header({{kAlgSha384, 48}, {kAlgSha256, 32}, {kAlgSha384, 32}});
  Bytes header_past_end;
  header_past_end.U32(0).U32(3).Fill(20, 0).U32(1000).Fill(100, 0);

  const std::vector<Case> cases = {
      {"first event not EV_NO_ACTION", not_no_action, "offset 0: the log does not start with a Spec ID event"},
      {"signature", bad_signature, "offset 32: the header event is not a \"Spec ID Event03\" event"},
      {"no algorithm", no_algorithms, "offset 56: the Spec ID event names 0 algorithms"},
      {"more algorithms than room", too_many, "offset 56: the Spec ID event names 3 algorithms"},
      {"bytes after the vendor information", trailing, "the Spec ID event has bytes after"},
      {"vendor information cut", vendor_short, "the Spec ID event ends inside its vendor information"},
      {"Spec ID event too short", short_spec, "offset 32: the header event's data is too short"},
      {"algorithm without a size", unknown, "offset 77: algorithm 0x000B has no size in the Spec ID event"},
      {"digest count past the end", count, "offset 73: a digest count of 4294967295 runs past the end"},
      {"digest count one past what fits", count_one_over, "offset 73: a digest count of 28 runs past the end"},
      {"digest count that fits", count_exact, "offset 73: a digest count of 27 is more than the 1 algorithms"},
      {"more digests than algorithms", more_than_named, "offset 77: a digest count of 3 is more than the 2 algorithms"},
      {"event data past the end", data_past_end, "offset 131: an event's data needs 3 bytes, 2 left"},
      {"header data past the end", header_past_end, "offset 32: the header event's data needs 1000 bytes, 100 left"},
      {"an algorithm twice in an event", repeated, "offset 115: the event holds a second digest of algorithm 0x000B"},
      {"SHA-384 twice in an event", repeated_sha384, "offset 131: the event holds a second digest of algorithm 0x000C"},
      {"an algorithm twice in the Spec ID event", named_twice,
       "offset 68: the Spec ID event names algorithm 0x000C twice"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> copy = c.bytes.b;
    Log log;
    std::string error;
    EXPECT_FALSE(ParseLog(copy.data(), copy.size(), &log, &error)) << c.name;
    // Searched for anywhere in the message, because two of the expected texts leave out the
    // offset.
    EXPECT_NE(std::string::npos, error.find(c.error)) << c.name << ": " << error;
  }
}

// A refused log keeps what came before its fault: the Spec ID event and the
// whole events, for a reader to show as far as it could read.
TEST(TcgLog, ARefusedLogKeepsTheEventsBeforeItsFault) {
  const Bytes good = TwoBankLog();
  const struct {
    size_t cut;
    // The cuts fall in the third record, in the second, exactly after the first, one byte before
    // the first ends, and one byte into the first.
    size_t events;
  } cases[] = {{69 + 105 + 100 + 10, 2}, {69 + 105 + 50, 1}, {69 + 105, 1}, {69 + 104, 0}, {69 + 1, 0}};
  for (const auto &c : cases) {
    std::vector<uint8_t> cut(good.b.begin(), good.b.begin() + (long)c.cut);
    Log log;
    std::string error;
    const bool whole = c.cut == 69 + 105;
    EXPECT_EQ(whole, ParseLog(cut.data(), cut.size(), &log, &error)) << c.cut;
    // Even the shortest cut, 70 bytes, holds the whole 69-byte header event, so both algorithms
    // must survive a refusal.
    EXPECT_EQ(2u, log.spec_id.algorithms.size()) << c.cut;
    EXPECT_EQ(c.events, log.events.size()) << c.cut << ": " << error;
  }
}

TEST(TcgLog, NamesTypesAlgorithmsAndRegisters) {
  EXPECT_STREQ("EV_NO_ACTION", EventTypeName(3));
  EXPECT_STREQ("EV_IPL", EventTypeName(0x0D));
  EXPECT_STREQ("EV_EFI_PLATFORM_FIRMWARE_BLOB2", EventTypeName(0x8000000A));
  EXPECT_STREQ("EV_EFI_VARIABLE_AUTHORITY", EventTypeName(0x800000E0));
  EXPECT_EQ(nullptr, EventTypeName(0x14));
  EXPECT_STREQ("sha384", AlgorithmName(0x000C));
  EXPECT_STREQ("sha1", AlgorithmName(0x0004));
  EXPECT_EQ(nullptr, AlgorithmName(0x0099));
  EXPECT_EQ("MRTD", RegisterName(0));
  EXPECT_EQ("RTMR[0]", RegisterName(1));
  EXPECT_EQ("RTMR[3]", RegisterName(4));
  EXPECT_EQ("MR 5", RegisterName(5));
}

TEST(TcgLogDescribe, DecodesEventDataAsItsTypeSays) {
  struct Case {
    uint32_t type;
    std::vector<uint8_t> data;
    const char *text;
  };
  Bytes blob2;
  // A length byte, that many characters, then base and length as 64-bit little-endian numbers,
  // each written here as a low and a high half: 0x2000 is the 8192 in the expected text.
  blob2.U8(3).Text("Abc", 3).U32(0x1000).U32(0).U32(0x2000).U32(0);
  Bytes blob2_long = blob2;
  blob2_long.U8(0);
  Bytes blob2_binary = blob2;
  // Index 2 is the 'b' of "Abc", after the length byte and the 'A'.
  blob2_binary.b[2] = 0xFF;
  const std::vector<Case> cases = {
      {0x8000000A, blob2.b, "description \"Abc\", base 0x1000, length 8192"},
      {0x8000000A, blob2_long.b, "hex 03416263"},    // one byte too many: not a BLOB2
      {0x8000000A, blob2_binary.b, "hex 0341ff63"},  // a description that is no text
      {0x0D, {'v', 'm', 'l', 'i', 'n', 'u', 'z'}, "\"vmlinuz\""},
      {0x0D, {'a', 'b', 0}, "\"ab\""},
      {0x0D, {'a', 0x01}, "hex 6101"},
      {0x80000007, {'E', 'x', 'i', 't'}, "\"Exit\""},
      {0x04, {0, 0, 0, 0}, "hex 00000000"},
      {0x0D, {}, "(no data)"},
  };
  // Compares only the start of the description, so the long hex cases need to list just their
  // first bytes.
  for (const Case &c : cases) EXPECT_EQ(0u, DescribeData(c.type, c.data).find(c.text)) << DescribeData(c.type, c.data);
}

// A log of three SHA-384 events on RTMR[1] and one on RTMR[0].
Log ChainLog() {
  std::vector<Sha384Record> records;
  for (uint8_t fill : {0x01, 0x02, 0x03}) {
    Sha384Record r{2, 0x0D, {}, {}};
    std::memset(r.digest, fill, 48);
    records.push_back(r);
  }
  Sha384Record r0{1, 0x0D, {}, {}};
  std::memset(r0.digest, 0x09, 48);
  // Places the other register's event second, so that an event's number in the log differs from
  // its position among the events of its own register.
  records.insert(records.begin() + 1, r0);
  std::vector<uint8_t> bytes = WriteLog(records);
  Log log;
  std::string error;
  // EXPECT and not ASSERT: GoogleTest's fatal assertions return without a value, which a function
  // returning Log cannot do.
  EXPECT_TRUE(ParseLog(bytes.data(), bytes.size(), &log, &error)) << error;
  return log;
}

// Folds the fills in order from 48 zero bytes: {1, 2} gives H(H(0 || 01..) || 02..). An empty list
// would give the zeros of a register that was not extended.
std::vector<uint8_t> ChainValue(std::initializer_list<uint8_t> fills) {
  std::vector<uint8_t> v(48, 0);
  for (uint8_t f : fills) v = Sha384Of(Concat(v, std::vector<uint8_t>(48, f)));
  return v;
}

TEST(TcgLogCompare, NamesTheFirstEventAfterWhichARegisterDiffers) {
  const Log log = ChainLog();  // events 1 (RTMR[1]), 2 (RTMR[0]), 3, 4 (RTMR[1])
  struct Case {
    const char *name;
    Expected expected;
    size_t differences;
    std::optional<size_t> first_event;
  };
  Expected same;
  same.sha384 = {{1, ChainValue({0x09})}, {2, ChainValue({1, 2, 3})}};
  Expected short_by_one;  // the verifier expected only the first two events on RTMR[1]
  // This value is reached after event 3, so the next event on the register, 4, is the first one
  // too many. Index 1 has no expected value here and must add no difference.
  short_by_one.sha384 = {{2, ChainValue({1, 2})}};
  Expected unknown;
  unknown.sha384 = {{2, ChainValue({7})}};
  Expected never;
  // Zeros match the register before its first extend, so event 1 already departs from them.
  never.sha384 = {{2, std::vector<uint8_t>(48, 0)}};
  Expected reference;  // the reference's second event on RTMR[1] differs
  // The second digest on RTMR[1] is log event 3, since event 2 belongs to RTMR[0]. The result must
  // give the number in the log.
  reference.sha384 = {{2, ChainValue({1, 5, 3})}};
  reference.reference = {
      {{2, std::vector<uint8_t>(48, 1)}, {2, std::vector<uint8_t>(48, 5)}, {2, std::vector<uint8_t>(48, 3)}}};
  Expected longer;  // the reference has a fourth event on RTMR[1]
  // All three logged digests agree with the reference, so no event can be blamed and first_event
  // stays empty although the final values differ.
  longer.sha384 = {{2, ChainValue({1, 2, 3, 4})}};
  longer.reference = {{{2, std::vector<uint8_t>(48, 1)},
                       {2, std::vector<uint8_t>(48, 2)},
                       {2, std::vector<uint8_t>(48, 3)},
                       {2, std::vector<uint8_t>(48, 4)}}};
  const std::vector<Case> cases = {
      {"matches", same, 0, std::nullopt},
      {"one event too many", short_by_one, 1, 4},
      {"never reached", unknown, 1, std::nullopt},
      {"never extended", never, 1, 1},
      {"reference differs at its second event", reference, 1, 3},
      {"log ends before the reference", longer, 1, std::nullopt},
  };
  for (const Case &c : cases) {
    std::vector<Difference> d = Compare(log, c.expected);
    ASSERT_EQ(c.differences, d.size()) << c.name;
    if (d.empty()) continue;
    EXPECT_EQ(2u, d[0].index) << c.name;
    EXPECT_EQ(c.first_event, d[0].first_event) << c.name << ": " << d[0].explanation;
    // The replayed value is the one at the end of the log, not the one at the first differing
    // event.
    EXPECT_EQ(ChainValue({1, 2, 3}), d[0].replayed) << c.name;
  }
}

// What is compared is what is replayed: one walk of the log serves both, so
// that an event's digests are taken alike (here an event with a second
// SHA-384 digest, as only a log built in memory can hold it), and a log
// without a SHA-384 bank to replay is said to be one.
TEST(TcgLogCompare, ComparesTheReplayItself) {
  Log doubled = ChainLog();
  const std::vector<uint8_t> second(48, 0x77);
  // Added after parsing because ParseLog refuses a repeated algorithm. The expected values below
  // hold only if the first digest is used and 0x77 is ignored.
  doubled.events[0].digests.Add(kAlgSha384, second.data(), 48);
  Expected whole;
  whole.sha384 = {{2, ChainValue({1, 2, 3})}};
  EXPECT_EQ(ChainValue({1, 2, 3}), Sha384Registers(doubled)[2]);
  EXPECT_TRUE(Compare(doubled, whole).empty());
  Expected two;
  two.sha384 = {{2, ChainValue({1, 2})}};
  auto d = Compare(doubled, two);
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(std::optional<size_t>(4), d[0].first_event);

  // Parsing accepts SHA-384 declared with 32 bytes, since the declared size is enough to read the
  // record. It is the replay that leaves the bank out.
  Bytes bytes = Header({{kAlgSha384, 32}});
  bytes.U32(2).U32(0x0D).U32(1).U16(kAlgSha384).Fill(32, 1).U32(0);
  Log short_digests;
  std::string error;
  ASSERT_TRUE(ParseLog(bytes.b.data(), bytes.b.size(), &short_digests, &error)) << error;
  EXPECT_TRUE(ReplayBank(short_digests, kAlgSha384).empty());  // digests of another size than SHA-384's
  d = Compare(short_digests, two);
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(std::nullopt, d[0].first_event);
  // With no bank, the register is reported as 48 zero bytes and not as an empty value.
  EXPECT_EQ(std::vector<uint8_t>(48, 0), d[0].replayed);
  EXPECT_EQ("the log has no SHA-384 digests to replay", d[0].explanation);
}

TEST(TcgLogCompare, ReadsTheExpectedValuesFromBootJson) {
  // Parentheses make zero a string of 96 '0' characters, the hex form of 48 zero bytes.
  const std::string rtmr0 = Hex(ChainValue({0x09})), rtmr1 = Hex(ChainValue({1, 2, 3})), zero(96, '0');
  const std::string digest = Hex(std::vector<uint8_t>(48, 1));
  Expected e;
  std::string error;
  ASSERT_TRUE(ExpectedFromBootJson("{\"rtmr\": [\"" + rtmr0 + "\", \"" + rtmr1 + "\", \"" + zero + "\", \"" + zero +
                                       "\"], \"events\": [{\"mr_index\": 2, \"digest\": \"" + digest + "\"}]}",
                                   &e, &error))
      << error;
  // The JSON array counts RTMRs from 0 while the map uses MR indexes, so the first entry lands at
  // 1.
  EXPECT_EQ(ChainValue({0x09}), e.sha384[1]);
  // The two all-zero registers are kept as expectations, not dropped as unset.
  EXPECT_EQ(4u, e.sha384.size());
  ASSERT_TRUE(e.reference.has_value());
  EXPECT_EQ(1u, e.reference->size());

  // In turn: no object at the top, a single one-byte register value, text that does not parse, and
  // an object without "rtmr".
  for (const char *bad : {"[1, 2]", "{\"rtmr\": [\"00\"]}", "not json", "{\"events\": []}"}) {
    Expected x;
    EXPECT_FALSE(ExpectedFromBootJson(bad, &x, &error)) << bad;
  }
}

}  // namespace
}  // namespace quna::tcg
