#include "host/eventlog/tcg_log.h"

#include <openssl/evp.h>

#include <cstring>

namespace quna::tcg {

// The text has 15 characters, and the closing zero makes up the 16 bytes that are compared and
// written.
const uint8_t kSpecIdSignature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};

namespace {

// A cursor over the file that never moves past its end: every read first
// asks for the bytes it needs and fails with the offset and what was cut.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  size_t Offset() const { return offset_; }
  bool AtEnd() const { return offset_ == size_; }

  // The next n bytes in place, passed over.
  bool Skip(size_t n, const uint8_t **at, const char *what, std::string *error) {
    if (n > size_ - offset_) {
      *error = "offset " + std::to_string(offset_) + ": " + what + " needs " + std::to_string(n) + " bytes, " +
               std::to_string(size_ - offset_) + " left";
      return false;
    }
    *at = data_ + offset_;
    offset_ += n;
    return true;
  }

  bool Take(void *out, size_t n, const char *what, std::string *error) {
    const uint8_t *at;
    if (!Skip(n, &at, what, error)) return false;
    if (n) std::memcpy(out, at, n);
    return true;
  }

  bool TakeBytes(std::vector<uint8_t> *out, size_t n, const char *what, std::string *error) {
    const uint8_t *at;
    if (!Skip(n, &at, what, error)) return false;
    out->assign(at, at + n);
    return true;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
};

std::string At(size_t offset, const std::string &reason) { return "offset " + std::to_string(offset) + ": " + reason; }

std::string Hex16(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

// The digest size of each algorithm the Spec ID event names, by its 16-bit
// ID: one lookup per digest, however many algorithms the event names.
class DigestSizes {
 public:
  DigestSizes() : size_plus_one_(1u << 16, 0) {}
  bool Known(uint16_t algorithm) const { return size_plus_one_[algorithm] != 0; }
  uint16_t Of(uint16_t algorithm) const { return (uint16_t)(size_plus_one_[algorithm] - 1u); }  // for a known one
  void Set(uint16_t algorithm, uint16_t size) { size_plus_one_[algorithm] = size + 1u; }

 private:
  std::vector<uint32_t> size_plus_one_;
};

bool ParseSpecId(const std::vector<uint8_t> &data, size_t base, SpecId *spec, DigestSizes *sizes, std::string *error) {
  Reader r(data.data(), data.size());
  SpecIdEventHead head;
  if (!r.Take(&head, sizeof head, "the Spec ID event", error)) {
    *error = At(base, "the header event's data is too short for a Spec ID event");
    return false;
  }
  if (std::memcmp(head.signature, kSpecIdSignature, sizeof kSpecIdSignature) != 0) {
    *error = At(base, "the header event is not a \"Spec ID Event03\" event");
    return false;
  }
  spec->platform_class = head.platform_class;
  spec->version_minor = head.spec_version_minor;
  spec->version_major = head.spec_version_major;
  spec->errata = head.spec_errata;
  spec->uintn_size = head.uintn_size;
  // Each entry takes four bytes, so a count larger than what is left is
  // refused before anything is reserved for it.
  if (head.number_of_algorithms == 0 ||
      head.number_of_algorithms > (data.size() - sizeof head) / sizeof(AlgorithmSize)) {
    *error = At(base + r.Offset() - 4, "the Spec ID event names " + std::to_string(head.number_of_algorithms) +
                                           " algorithms, which its data cannot hold");
    return false;
  }
  spec->algorithms.clear();
  for (uint32_t i = 0; i < head.number_of_algorithms; ++i) {
    const size_t at = base + r.Offset();
    AlgorithmSize a;
    r.Take(&a, sizeof a, "an algorithm size", error);  // checked by the count above
    // One size per algorithm: a second entry would make its digests' size
    // a matter of which entry a reader believes.
    if (sizes->Known(a.algorithm_id)) {
      *error = At(at, "the Spec ID event names algorithm " + Hex16(a.algorithm_id) + " twice");
      return false;
    }
    sizes->Set(a.algorithm_id, a.digest_size);
    spec->algorithms.push_back(a);
  }
  uint8_t vendor_size;
  if (!r.Take(&vendor_size, 1, "the vendor information size", error) ||
      !r.TakeBytes(&spec->vendor_info, vendor_size, "the vendor information", error)) {
    *error = At(base + r.Offset(), "the Spec ID event ends inside its vendor information");
    return false;
  }
  if (!r.AtEnd()) {
    *error = At(base + r.Offset(), "the Spec ID event has bytes after its vendor information");
    return false;
  }
  return true;
}

// Null means that the algorithm cannot be replayed. SM3 has a name in AlgorithmName but no entry
// here, so its digests can be parsed and shown but not extended.
const EVP_MD *DigestOf(uint16_t algorithm) {
  switch (algorithm) {
    case kAlgSha1: return EVP_sha1();
    case kAlgSha256: return EVP_sha256();
    case kAlgSha384: return EVP_sha384();
    case kAlgSha512: return EVP_sha512();
    default: return nullptr;
  }
}

// Writes the object's bytes as they lie in memory, so T must be a plain type without padding, and
// the host must be little-endian as the format is.
template <typename T>
void Append(std::vector<uint8_t> *out, const T &value) {
  const auto *p = reinterpret_cast<const uint8_t *>(&value);
  out->insert(out->end(), p, p + sizeof value);
}

}  // namespace

Digest Digests::operator[](size_t i) const {
  Iterator it = begin();
  while (i--) ++it;
  return *it;
}

void Digests::Add(uint16_t algorithm, const uint8_t *bytes, uint16_t size) {
  uint8_t entry[Digests::kEntrySize];
  std::memcpy(entry, &algorithm, 2);
  std::memcpy(entry + 2, &size, 2);
  buffer_.insert(buffer_.end(), entry, entry + Digests::kEntrySize);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  ++count_;
}

void Digests::Clear() {
  buffer_.clear();
  count_ = 0;
}

bool ParseLog(const uint8_t *data, size_t size, Log *log, std::string *error) {
  *log = Log{};
  Reader r(data, size);
  PcrEventHeader header;
  if (!r.Take(&header, sizeof header, "the header event", error)) return false;
  if (header.event_type != kEvNoAction) {
    *error = At(0, "the log does not start with a Spec ID event (its first event is not EV_NO_ACTION)");
    return false;
  }
  std::vector<uint8_t> spec_data;
  if (!r.TakeBytes(&spec_data, header.event_size, "the header event's data", error)) return false;
  DigestSizes sizes;
  if (!ParseSpecId(spec_data, sizeof header, &log->spec_id, &sizes, error)) return false;

  // The number (from 1) of the last event that carried each algorithm, so
  // that a repeat within one event is seen in one lookup.
  std::vector<uint32_t> last_event_of(1u << 16, 0);
  // Each event's digests are gathered here, then copied into a buffer of
  // their exact size.
  Digests digests;
  while (!r.AtEnd()) {
    Event e;
    e.offset = r.Offset();
    const uint32_t number = (uint32_t)log->events.size() + 1;
    PcrEvent2Head head;
    if (!r.Take(&head, sizeof head, "an event header", error)) return false;
    e.index = head.pcr_index;
    e.type = head.event_type;
    // A digest takes at least two bytes, so the count is bounded by what is
    // left before any work is done for it.
    if (head.digest_count > (size - r.Offset()) / 2) {
      *error = At(e.offset + 8, "a digest count of " + std::to_string(head.digest_count) + " runs past the end");
      return false;
    }
    // One digest per algorithm: no event holds more than the Spec ID event
    // names, which also bounds what is reserved for them.
    if (head.digest_count > log->spec_id.algorithms.size()) {
      *error =
          At(e.offset + 8, "a digest count of " + std::to_string(head.digest_count) + " is more than the " +
                               std::to_string(log->spec_id.algorithms.size()) + " algorithms of the Spec ID event");
      return false;
    }
    digests.Clear();
    for (uint32_t i = 0; i < head.digest_count; ++i) {
      const size_t at = r.Offset();
      uint16_t algorithm;
      if (!r.Take(&algorithm, 2, "a digest's algorithm", error)) return false;
      if (!sizes.Known(algorithm)) {
        *error = At(at, "algorithm " + Hex16(algorithm) + " has no size in the Spec ID event");
        return false;
      }
      // An event holds one digest per algorithm: with two, a replay that
      // takes one and a verifier that takes the other would disagree.
      if (last_event_of[algorithm] == number) {
        *error = At(at, "the event holds a second digest of algorithm " + Hex16(algorithm));
        return false;
      }
      last_event_of[algorithm] = number;
      const uint8_t *bytes;
      if (!r.Skip(sizes.Of(algorithm), &bytes, "a digest", error)) return false;
      digests.Add(algorithm, bytes, sizes.Of(algorithm));
    }
    e.digests = digests;
    uint32_t event_size;
    if (!r.Take(&event_size, 4, "an event size", error)) return false;
    if (!r.TakeBytes(&e.data, event_size, "an event's data", error)) return false;
    log->events.push_back(std::move(e));
  }
  return true;
}

std::vector<uint8_t> WriteLog(const std::vector<Sha384Record> &records) {
  std::vector<uint8_t> out;
  SpecIdEventHead spec{};
  std::memcpy(spec.signature, kSpecIdSignature, sizeof spec.signature);
  spec.spec_version_major = 2;
  spec.uintn_size = 2;  // UINTN is 64 bits on x86-64
  spec.number_of_algorithms = 1;
  const AlgorithmSize sha384{kAlgSha384, 48};
  const uint8_t vendor_info_size = 0;

  PcrEventHeader header{};
  header.event_type = kEvNoAction;
  header.event_size = sizeof spec + sizeof sha384 + sizeof vendor_info_size;
  Append(&out, header);
  Append(&out, spec);
  Append(&out, sha384);
  Append(&out, vendor_info_size);

  for (const Sha384Record &r : records) {
    Append(&out, PcrEvent2Head{r.mr_index, r.event_type, 1});
    Append(&out, kAlgSha384);
    out.insert(out.end(), r.digest, r.digest + 48);
    Append(&out, static_cast<uint32_t>(r.event.size()));
    out.insert(out.end(), r.event.begin(), r.event.end());
  }
  return out;
}

// Gives 0 for an algorithm that DigestOf does not support.
size_t DigestSizeOf(uint16_t algorithm) {
  const EVP_MD *md = DigestOf(algorithm);
  return md ? (size_t)EVP_MD_get_size(md) : 0;
}

bool Extend(uint16_t algorithm, std::vector<uint8_t> *value, std::span<const uint8_t> digest) {
  const EVP_MD *md = DigestOf(algorithm);
  if (!md) return false;
  std::vector<uint8_t> message = *value;
  message.insert(message.end(), digest.begin(), digest.end());
  value->resize(EVP_MD_get_size(md));
  unsigned int length = 0;
  return EVP_Digest(message.data(), message.size(), value->data(), &length, md, nullptr) == 1;
}

const char *NotReplayedReason(const AlgorithmSize &algorithm) {
  const size_t size = DigestSizeOf(algorithm.algorithm_id);
  if (size == 0) return "an algorithm this reader cannot compute";
  if (size != algorithm.digest_size) return "declared with another digest size than the algorithm's";
  return nullptr;
}

namespace {

// A bank being replayed, with the event that last extended it.
struct Bank {
  uint16_t algorithm;
  size_t size;
  RegisterValues registers;
  size_t last_event = 0;
};

// The given banks in one walk of the log, however many algorithms it holds.
void ReplayInto(const Log &log, std::vector<Bank> *banks, const ExtendSeen &seen) {
  for (size_t i = 0; i < log.events.size(); ++i) {
    const Event &e = log.events[i];
    if (e.type == kEvNoAction) continue;  // informational, never extended
    for (const Digest &d : e.digests)
      for (Bank &b : *banks) {
        // One digest per algorithm: the reader refuses a second, and of a
        // log built otherwise the first is taken.
        if (d.algorithm != b.algorithm || d.bytes.size() != b.size || b.last_event == i + 1) continue;
        b.last_event = i + 1;
        auto [reg, fresh] = b.registers.try_emplace(e.index, std::vector<uint8_t>(b.size, 0));
        Extend(b.algorithm, &reg->second, d.bytes);
        if (seen) seen(i + 1, e.index, reg->second);
        break;
      }
  }
}

}  // namespace

RegisterValues ReplayBank(const Log &log, uint16_t algorithm, const ExtendSeen &seen) {
  const size_t size = DigestSizeOf(algorithm);
  if (size == 0) return {};
  std::vector<Bank> banks = {{algorithm, size, {}}};
  ReplayInto(log, &banks, seen);
  return std::move(banks[0].registers);
}

std::map<uint16_t, RegisterValues> Replay(const Log &log) {
  std::vector<Bank> banks;
  for (const AlgorithmSize &a : log.spec_id.algorithms)
    if (!NotReplayedReason(a)) banks.push_back({a.algorithm_id, a.digest_size, {}});
  ReplayInto(log, &banks, nullptr);
  std::map<uint16_t, RegisterValues> replayed;
  for (Bank &b : banks) replayed[b.algorithm] = std::move(b.registers);
  return replayed;
}

const char *EventTypeName(uint32_t type) {
  // Null for a type not listed lets callers fall back to the number.
  switch (type) {
    case 0x00000000: return "EV_PREBOOT_CERT";
    case 0x00000001: return "EV_POST_CODE";
    case 0x00000002: return "EV_UNUSED";
    case 0x00000003: return "EV_NO_ACTION";
    case 0x00000004: return "EV_SEPARATOR";
    case 0x00000005: return "EV_ACTION";
    case 0x00000006: return "EV_EVENT_TAG";
    case 0x00000007: return "EV_S_CRTM_CONTENTS";
    case 0x00000008: return "EV_S_CRTM_VERSION";
    case 0x00000009: return "EV_CPU_MICROCODE";
    case 0x0000000A: return "EV_PLATFORM_CONFIG_FLAGS";
    case 0x0000000B: return "EV_TABLE_OF_DEVICES";
    case 0x0000000C: return "EV_COMPACT_HASH";
    case 0x0000000D: return "EV_IPL";
    case 0x0000000E: return "EV_IPL_PARTITION_DATA";
    case 0x0000000F: return "EV_NONHOST_CODE";
    case 0x00000010: return "EV_NONHOST_CONFIG";
    case 0x00000011: return "EV_NONHOST_INFO";
    case 0x00000012: return "EV_OMIT_BOOT_DEVICE_EVENTS";
    case 0x00000013: return "EV_POST_CODE2";
    case 0x80000000: return "EV_EFI_EVENT_BASE";
    case 0x80000001: return "EV_EFI_VARIABLE_DRIVER_CONFIG";
    case 0x80000002: return "EV_EFI_VARIABLE_BOOT";
    case 0x80000003: return "EV_EFI_BOOT_SERVICES_APPLICATION";
    case 0x80000004: return "EV_EFI_BOOT_SERVICES_DRIVER";
    case 0x80000005: return "EV_EFI_RUNTIME_SERVICES_DRIVER";
    case 0x80000006: return "EV_EFI_GPT_EVENT";
    case 0x80000007: return "EV_EFI_ACTION";
    case 0x80000008: return "EV_EFI_PLATFORM_FIRMWARE_BLOB";
    case 0x80000009: return "EV_EFI_HANDOFF_TABLES";
    case 0x8000000A: return "EV_EFI_PLATFORM_FIRMWARE_BLOB2";
    case 0x8000000B: return "EV_EFI_HANDOFF_TABLES2";
    case 0x8000000C: return "EV_EFI_VARIABLE_BOOT2";
    case 0x8000000D: return "EV_EFI_GPT_EVENT2";
    case 0x80000010: return "EV_EFI_HCRTM_EVENT";
    case 0x800000E0: return "EV_EFI_VARIABLE_AUTHORITY";
    case 0x800000E1: return "EV_EFI_SPDM_FIRMWARE_BLOB";
    case 0x800000E2: return "EV_EFI_SPDM_FIRMWARE_CONFIG";
    default: return nullptr;
  }
}

const char *AlgorithmName(uint16_t algorithm) {
  switch (algorithm) {
    case kAlgSha1: return "sha1";
    case kAlgSha256: return "sha256";
    case kAlgSha384: return "sha384";
    case kAlgSha512: return "sha512";
    case 0x0012: return "sm3_256";
    default: return nullptr;
  }
}

// Index 0 is the MRTD, so RTMR numbers are one less than their index: 3 gives "RTMR[2]", and 5,
// past the last RTMR, gives "MR 5".
std::string RegisterName(uint32_t index) {
  if (index == 0) return "MRTD";
  if (index <= 4) return "RTMR[" + std::to_string(index - 1) + "]";
  return "MR " + std::to_string(index);
}

}  // namespace quna::tcg
