// The measured-boot event log in the TCG crypto-agile binary format, as a
// trust domain's ACPI CCEL table hands it to the operating system: a
// TCG_PCR_EVENT header event (EV_NO_ACTION, SHA-1 sized digest of zeros)
// whose data is the "Spec ID Event03" structure naming the digest algorithms,
// then one TCG_PCR_EVENT2 record per measurement. In a trust domain's log the
// PCR index field holds the MR index: 0 is MRTD, 1 to 4 name RTMR[0] to
// RTMR[3].
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace quna::tcg {

// TCG algorithm identifiers (TPM 2.0 Library, Part 2, TPM_ALG_ID).
constexpr uint16_t kAlgSha1 = 0x0004;
constexpr uint16_t kAlgSha256 = 0x000B;
constexpr uint16_t kAlgSha384 = 0x000C;
constexpr uint16_t kAlgSha512 = 0x000D;

constexpr uint32_t kEvNoAction = 0x00000003;

// The fixed parts of the records (TCG PC Client Platform Firmware Profile,
// 10.2.1 TCG_PCR_EVENT, 10.2.2 TCG_PCR_EVENT2, 10.4.5.1 the Spec ID event;
// the UEFI CC measurement protocol's CC_EVENT has the same shape with the MR
// index in place of the PCR index). All fields are little-endian.
struct __attribute__((packed)) PcrEventHeader {  // TCG_PCR_EVENT up to its data
  uint32_t pcr_index;
  uint32_t event_type;
  uint8_t digest[20];
  uint32_t event_size;
};
static_assert(sizeof(PcrEventHeader) == 32);
static_assert(offsetof(PcrEventHeader, event_type) == 4);
static_assert(offsetof(PcrEventHeader, digest) == 8);
static_assert(offsetof(PcrEventHeader, event_size) == 28);

struct __attribute__((packed)) SpecIdEventHead {  // TCG_EfiSpecIDEventStruct up to digestSizes
  uint8_t signature[16];
  uint32_t platform_class;
  uint8_t spec_version_minor;
  uint8_t spec_version_major;
  uint8_t spec_errata;
  uint8_t uintn_size;  // 1: UINT32, 2: UINT64
  uint32_t number_of_algorithms;
};
static_assert(sizeof(SpecIdEventHead) == 28);
static_assert(offsetof(SpecIdEventHead, platform_class) == 16);
static_assert(offsetof(SpecIdEventHead, spec_version_minor) == 20);
static_assert(offsetof(SpecIdEventHead, uintn_size) == 23);
static_assert(offsetof(SpecIdEventHead, number_of_algorithms) == 24);

struct __attribute__((packed)) AlgorithmSize {  // TCG_EfiSpecIdEventAlgorithmSize
  uint16_t algorithm_id;
  uint16_t digest_size;
};
static_assert(sizeof(AlgorithmSize) == 4);

struct __attribute__((packed)) PcrEvent2Head {  // TCG_PCR_EVENT2 up to its first TPMT_HA
  uint32_t pcr_index;
  uint32_t event_type;
  uint32_t digest_count;  // TPML_DIGEST_VALUES.count
};
static_assert(sizeof(PcrEvent2Head) == 12);
static_assert(offsetof(PcrEvent2Head, digest_count) == 8);

// "Spec ID Event03" with its terminating zero.
extern const uint8_t kSpecIdSignature[16];

// One digest of an event, its bytes held by the event's Digests.
struct Digest {
  uint16_t algorithm;
  std::span<const uint8_t> bytes;
};

// The digests of one event in one buffer, each an entry of its algorithm and
// size (16 bits each, as the Spec ID event declares them) followed by its
// bytes: a log of many small digests holds little more than its own bytes.
// Read in order, as a range of Digest.
class Digests {
 public:
  static constexpr size_t kEntrySize = 4;  // the algorithm and the size

  class Iterator {
   public:
    explicit Iterator(const uint8_t *at) : at_(at) {}
    Digest operator*() const { return {U16At(at_), {at_ + kEntrySize, U16At(at_ + 2)}}; }
    Iterator &operator++() {
      at_ += kEntrySize + U16At(at_ + 2);
      return *this;
    }
    bool operator==(const Iterator &) const = default;

   private:
    static uint16_t U16At(const uint8_t *p) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    const uint8_t *at_;
  };

  Iterator begin() const { return Iterator(buffer_.data()); }
  Iterator end() const { return Iterator(buffer_.data() + buffer_.size()); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Digest operator[](size_t i) const;  // walks from the first: for the first few
  void Add(uint16_t algorithm, const uint8_t *bytes, uint16_t size);
  void Clear();

 private:
  std::vector<uint8_t> buffer_;
  size_t count_ = 0;
};

struct Event {
  size_t offset;  // of the record in the file
  uint32_t index;
  uint32_t type;
  Digests digests;
  std::vector<uint8_t> data;
};

struct SpecId {
  uint32_t platform_class = 0;
  uint8_t version_minor = 0, version_major = 2, errata = 0, uintn_size = 2;
  std::vector<AlgorithmSize> algorithms;
  std::vector<uint8_t> vendor_info;
};

struct Log {
  SpecId spec_id;
  std::vector<Event> events;  // the TCG_PCR_EVENT2 records, the header event not among them
};

// Reads a whole log. Refuses a malformed one with *error set to "offset N:
// reason": a log without the Spec ID header event, a Spec ID event that
// names an algorithm twice, a record cut short or whose sizes run past the
// end, a digest of an algorithm the Spec ID event gives no size for, an event
// with two digests of one algorithm. A refused log keeps in *log what was
// read before the fault: the Spec ID event and the whole events before it.
// Never reads outside [data, data + size); time and memory grow linearly
// with size.
bool ParseLog(const uint8_t *data, size_t size, Log *log, std::string *error);

// One measurement as the platform recorded it: SHA-384 only.
struct Sha384Record {
  uint32_t mr_index;
  uint32_t event_type;
  uint8_t digest[48];
  std::vector<uint8_t> event;
};

// The log a trust domain's firmware hands on: the header event naming
// SHA-384 alone, then one record per measurement in order.
std::vector<uint8_t> WriteLog(const std::vector<Sha384Record> &records);

// Replays the log as a verifier does: for each algorithm that the Spec ID
// event names and each register, the value starts at zero and every event
// but EV_NO_ACTION extends it with its digest of that algorithm:
// value = H(value || digest). Registers an event never extends are absent.
// Only algorithms this reader can compute, declared with their own digest
// size, get a bank (NotReplayedReason says why another gets none).
using RegisterValues = std::map<uint32_t, std::vector<uint8_t>>;  // by index
std::map<uint16_t, RegisterValues> Replay(const Log &log);

// One bank of the replay, telling Seen the register's value after each
// event that extends it (its number from 1, the header event being 0).
// Every comparison with expected values reads the replay through it.
using ExtendSeen = std::function<void(size_t event_number, uint32_t index, const std::vector<uint8_t> &value)>;
RegisterValues ReplayBank(const Log &log, uint16_t algorithm, const ExtendSeen &seen = nullptr);

// Why an algorithm of the Spec ID event gets no replay bank; null when it gets one.
const char *NotReplayedReason(const AlgorithmSize &algorithm);

// Extends one register value with one digest of the same algorithm.
// False for an algorithm this reader cannot compute.
bool Extend(uint16_t algorithm, std::vector<uint8_t> *value, std::span<const uint8_t> digest);
size_t DigestSizeOf(uint16_t algorithm);  // 0 for one this reader cannot compute

// Names as TCG tools print them.
const char *EventTypeName(uint32_t type);       // null for a type outside the TCG list
const char *AlgorithmName(uint16_t algorithm);  // null for an unknown one
std::string RegisterName(uint32_t index);       // "MRTD", "RTMR[0]" ... or "MR 7"

}  // namespace quna::tcg
