/*
 * Turns a parsed event log into text or JSON and checks the register values its replay gives
 * against expected ones. ExpectedFromBootJson fills an Expected from a boot run's JSON; Compare
 * replays the SHA-384 bank with one Departure watching each expected register, and returns a
 * Difference for each one that ends at another value. PrintText and ToJson then show the log and,
 * on request, the replay and those differences. In the SHA-384 bank a register that no event
 * extends counts as 48 zero bytes. No state is kept between calls.
 */
#include "host/eventlog/describe.h"

#include "host/common/text.h"

#include <algorithm>
#include <cstring>

namespace quna::tcg {
namespace {

// Only the data of these event types is decoded; other types are shown in hex.
constexpr uint32_t kEvIpl = 0x0000000D;
constexpr uint32_t kEvPostCode = 0x00000001;
constexpr uint32_t kEvAction = 0x00000005;
constexpr uint32_t kEvEfiAction = 0x80000007;
constexpr uint32_t kEvOmitBootDeviceEvents = 0x00000012;
constexpr uint32_t kEvEfiPlatformFirmwareBlob = 0x80000008;
constexpr uint32_t kEvEfiPlatformFirmwareBlob2 = 0x8000000A;
constexpr size_t kSha384Size = 48;
// The registers a trust domain's log extends: MR index 1 to 4, RTMR[0] to [3].
constexpr uint32_t kFirstRtmrIndex = 1, kLastRtmrIndex = 4;

// Sixteen digits, the prefix and the terminator take 19 of the 24 characters.
std::string HexNumber(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", (unsigned long long)v);
  return text;
}

// The name is tested for null before a string is built from it, since an unknown type has none.
std::string TypeText(uint32_t type) {
  const char *name = EventTypeName(type);
  char value[16];
  std::snprintf(value, sizeof value, "0x%08X", type);
  return name ? std::string(name) + " (" + value + ")" : std::string("unknown type ") + value;
}

// An algorithm without a name still gets a distinct text, 0x1234 giving "0x1234", which matters
// because ToJson uses it as a key.
std::string AlgorithmText(uint16_t algorithm) {
  if (const char *name = AlgorithmName(algorithm)) return name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", algorithm);
  return text;
}

// The caller must have checked that 8 bytes are there. memcpy is used because p may be unaligned:
// in a blob it follows a description of variable length.
uint64_t Le64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The types whose data the TCG profile defines as text.
bool TextType(uint32_t type) {
  return type == kEvIpl || type == kEvPostCode || type == kEvAction || type == kEvEfiAction ||
         type == kEvOmitBootDeviceEvents;
}

// Text that may end in one zero, as firmware often writes it.
std::optional<std::string> AsText(const std::vector<uint8_t> &data) {
  // Only one zero is dropped: "ab" and a zero gives "ab", while a second zero stays in the range
  // and is refused below. Empty data and a lone zero are not text.
  size_t n = data.size();
  if (n && data[n - 1] == 0) --n;
  if (n == 0) return std::nullopt;
  for (size_t i = 0; i < n; ++i)
    if (data[i] < 0x20 || data[i] >= 0x7F) return std::nullopt;
  return std::string(data.begin(), data.begin() + n);
}

struct Blob2 {
  std::string description;
  uint64_t base, length;
};

// UEFI_PLATFORM_FIRMWARE_BLOB2: a description size byte, the description,
// then the blob's base and length; nothing after them.
// A description that is not printable text leaves the whole data in hex.
std::optional<Blob2> AsBlob2(const std::vector<uint8_t> &data) {
  // The emptiness test must come first, as data[0] is the description's size. A 3-byte description
  // needs exactly 1 + 3 + 16 = 20 bytes, so both 8-byte reads at p stay inside the data. A
  // description size of 0 with 17 bytes is accepted.
  if (data.empty() || data.size() != 1u + data[0] + 16u) return std::nullopt;
  const uint8_t *p = data.data() + 1 + data[0];
  std::string description(data.begin() + 1, data.begin() + 1 + data[0]);
  for (char c : description)
    if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F) return std::nullopt;
  return Blob2{description, Le64(p), Le64(p + 8)};
}

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// The register values of one index after each of the given digests.
std::vector<std::vector<uint8_t>> ChainOf(const std::vector<std::vector<uint8_t>> &digests) {
  // Entry k is the register after k + 1 digests, starting from zeros, because Extend updates value
  // in place. No digests give an empty chain.
  std::vector<std::vector<uint8_t>> chain;
  std::vector<uint8_t> value(kSha384Size, 0);
  for (const std::vector<uint8_t> &d : digests) {
    Extend(kAlgSha384, &value, d);
    chain.push_back(value);
  }
  return chain;
}

}  // namespace

namespace {
// The replay as it is shown: in the SHA-384 bank, RTMR[0] to RTMR[3] always
// (zero where no event extends them).
std::map<uint16_t, RegisterValues> ShownReplay(const Log &log) {
  // try_emplace leaves replayed values alone and only adds missing registers. A log without a
  // SHA-384 bank does not gain one here.
  auto banks = Replay(log);
  if (auto sha384 = banks.find(kAlgSha384); sha384 != banks.end())
    for (uint32_t i = kFirstRtmrIndex; i <= kLastRtmrIndex; ++i) sha384->second.try_emplace(i, kSha384Size, 0);
  return banks;
}
}  // namespace

// Indexes 1 to 4 are present in the result even when the log has no SHA-384 bank; they are then
// all zero.
std::map<uint32_t, std::vector<uint8_t>> Sha384Registers(const Log &log) {
  auto banks = ShownReplay(log);
  if (auto sha384 = banks.find(kAlgSha384); sha384 != banks.end()) return sha384->second;
  RegisterValues zero;
  for (uint32_t i = kFirstRtmrIndex; i <= kLastRtmrIndex; ++i) zero.try_emplace(i, kSha384Size, 0);
  return zero;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// A decoding that fails does not end the function but falls through to the hex form. DataJson
// tests the same cases in the same order, so a change to one belongs in the other.
std::string DescribeData(uint32_t type, const std::vector<uint8_t> &data) {
  if (type == kEvEfiPlatformFirmwareBlob2) {
    if (auto blob = AsBlob2(data))
      return "description " + Quoted(blob->description) + ", base " + HexNumber(blob->base) + ", length " +
             std::to_string(blob->length);
  }
  // Eight bytes of base, then eight of length; any other size is shown in hex.
  if (type == kEvEfiPlatformFirmwareBlob && data.size() == 16)
    return "base " + HexNumber(Le64(data.data())) + ", length " + std::to_string(Le64(data.data() + 8));
  if (TextType(type)) {
    if (auto text = AsText(data)) return Quoted(*text);
  }
  // A text event holding just a zero byte gives "hex 00", not "(no data)".
  return data.empty() ? "(no data)" : "hex " + Hex(data);
}

// The keys tell a reader which form was used: "description" with "base" and "length", the last two
// alone, "text", or "hex". Empty data gives an empty "hex" string.
nlohmann::ordered_json DataJson(uint32_t type, const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  if (type == kEvEfiPlatformFirmwareBlob2) {
    if (auto blob = AsBlob2(data)) {
      j["description"] = blob->description;
      j["base"] = blob->base;
      j["length"] = blob->length;
      return j;
    }
  }
  if (type == kEvEfiPlatformFirmwareBlob && data.size() == 16) {
    j["base"] = Le64(data.data());
    j["length"] = Le64(data.data() + 8);
    return j;
  }
  if (TextType(type)) {
    if (auto text = AsText(data)) {
      j["text"] = *text;
      return j;
    }
  }
  j["hex"] = Hex(data);
  return j;
}

namespace {

// Where one register's replay first departs from what is expected, found
// while the replay runs: against the reference's own chain when there is
// one, else by the first point of the chain that gives the expected value.
struct Departure {
  // Points into the map of the Expected given to Compare, which must outlive this object.
  const std::vector<uint8_t> *want = nullptr;
  // An empty chain is not the same as none: it says the reference has no event on this register,
  // so the first one in the log departs.
  std::optional<std::vector<std::vector<uint8_t>>> reference_chain;
  size_t matched = 0;    // events that agree with the reference's
  bool reached = false;  // the expected value was given by some event
  bool never = false;    // the register was expected never to be extended
  std::optional<size_t> first_event;
  std::string explanation;

  // Called after each event that extends this register, with the value it gave. Values are
  // compared rather than digests; as each depends on all before it, the first unequal one marks
  // the departing event. If the reference has three events and the log agrees on two, matched is 2
  // and the third is reported. Later events are ignored.
  void Seen(size_t number, const std::vector<uint8_t> &value) {
    if (first_event) return;
    if (reference_chain) {
      // The size test guards the index and also catches a log with more events than the reference.
      if (matched < reference_chain->size() && value == (*reference_chain)[matched]) {
        ++matched;
        return;
      }
      first_event = number;
      explanation = matched < reference_chain->size() ? "its digest differs from the reference's event"
                                                      : "the reference has no such event";
    } else if (never || reached) {
      // Without a reference, an event can be blamed only if it extends a register that should have
      // stayed zero, or comes after the expected value was reached. If the second event gives that
      // value, the third is reported.
      first_event = number;
      explanation =
          never ? "the register was expected never to be extended" : "the expected value is reached before this event";
    } else {
      reached = value == *want;
    }
  }

  // What is left to say when the log ended without a departing event.
  void End(uint32_t index, bool replayable) {
    // Compare calls this only for a register that ended at another value. The check for a replay
    // comes first: without one Seen never ran, and matched, still 0, would wrongly blame the
    // reference's event 1. Events are counted per register here.
    if (first_event) return;
    if (!replayable) explanation = "the log has no SHA-384 digests to replay";
    else if (reference_chain)
      explanation =
          "the log ends before the reference's event " + std::to_string(matched + 1) + " on " + RegisterName(index);
    else explanation = "no prefix of the log gives the expected value";
  }
};

// The header's algorithm list decides: SHA-384 must be in it, with no reason against replaying it.
bool Sha384Replayable(const Log &log) {
  for (const AlgorithmSize &a : log.spec_id.algorithms)
    if (a.algorithm_id == kAlgSha384) return NotReplayedReason(a) == nullptr;
  return false;
}

}  // namespace

// Only registers in expected.sha384 are compared; others in the log are passed over. The map's
// order makes the differences ascend by index.
std::vector<Difference> Compare(const Log &log, const Expected &expected) {
  std::map<uint32_t, Departure> departures;
  for (const auto &[index, want] : expected.sha384) {
    Departure &d = departures[index];
    d.want = &want;
    // Zero is the value before any event, so expecting it means expecting no event. Where there is
    // a reference chain, Seen uses that instead.
    d.never = want == std::vector<uint8_t>(kSha384Size, 0);
    if (expected.reference) {
      // The reference's order is kept, as each extension builds on the one before.
      std::vector<std::vector<uint8_t>> theirs;
      for (const auto &r : *expected.reference)
        if (r.index == index) theirs.push_back(r.digest);
      d.reference_chain = ChainOf(theirs);
    }
  }
  // The replay itself, watched: the values compared are the values replayed.
  const bool replayable = Sha384Replayable(log);
  // Stays empty when the bank cannot be replayed; every register then counts as zero below.
  RegisterValues replayed;
  if (replayable)
    replayed = ReplayBank(log, kAlgSha384, [&](size_t number, uint32_t index, const std::vector<uint8_t> &value) {
      if (auto it = departures.find(index); it != departures.end()) it->second.Seen(number, value);
    });
  std::vector<Difference> differences;
  for (auto &[index, d] : departures) {
    auto it = replayed.find(index);
    const std::vector<uint8_t> got = it != replayed.end() ? it->second : std::vector<uint8_t>(kSha384Size, 0);
    // The final value alone decides. A departure noted on the way is dropped if the register still
    // ends at the expected value.
    if (got == *d.want) continue;
    d.End(index, replayable);
    differences.push_back({index, *d.want, got, d.first_event, d.explanation});
  }
  return differences;
}

namespace {
// A member of an object, or null: reading a missing key must not fail.
const nlohmann::json *Member(const nlohmann::json &object, const char *key) {
  // A key whose value is JSON null gives a pointer to that value, not a null pointer, so callers
  // still check the type.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

// Use *expected only after true: registers are stored as they are read, so a bad rtmr[2] is
// reported after the first two were set.
bool ExpectedFromBootJson(const std::string &text, Expected *expected, std::string *error) {
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "not JSON";
    return false;
  }
  // The JSON of `quna-sim boot --json`: either the boot object itself or one
  // that holds it under "pei".
  const nlohmann::json *boot = &j;
  // An "rtmr" at the top level wins; "pei" is tried only without it.
  if (!Member(j, "rtmr") && Member(j, "pei")) boot = Member(j, "pei");
  const nlohmann::json *rtmr = Member(*boot, "rtmr");
  if (!rtmr || !rtmr->is_array() || rtmr->size() != kLastRtmrIndex) {
    *error = "no \"rtmr\" array of four registers";
    return false;
  }
  for (uint32_t i = 0; i < kLastRtmrIndex; ++i) {
    std::vector<uint8_t> value;
    const nlohmann::json &r = (*rtmr)[i];
    // The type is checked first because get throws on a value that is not a string.
    if (!r.is_string() || !ParseHexBytes(r.get<std::string>(), &value) || value.size() != kSha384Size) {
      *error = "rtmr[" + std::to_string(i) + "] is not 48 bytes of hex";
      return false;
    }
    // Array positions start at 0 and MR indexes at 1, so rtmr[0] is stored under 1 and rtmr[3]
    // under 4.
    expected->sha384[i + kFirstRtmrIndex] = value;
  }
  // Events are optional. Without them Compare has just the final values to go by.
  if (const nlohmann::json *events = Member(*boot, "events")) {
    if (!events->is_array()) {
      *error = "\"events\" is not an array";
      return false;
    }
    std::vector<Expected::ReferenceEvent> reference;
    for (size_t i = 0; i < events->size(); ++i) {
      const nlohmann::json *index = Member((*events)[i], "mr_index"), *digest = Member((*events)[i], "digest");
      std::vector<uint8_t> bytes;
      // The order matters: null tests come before each use, and the range test before the
      // conversion to 32 bits, which would turn 0x100000001 into 1.
      if (!index || !index->is_number_unsigned() || *index > 0xFFFFFFFFu || !digest || !digest->is_string() ||
          !ParseHexBytes(digest->get<std::string>(), &bytes) || bytes.size() != kSha384Size) {
        *error = "events[" + std::to_string(i) + "] has no mr_index and 48-byte digest";
        return false;
      }
      reference.push_back({index->get<uint32_t>(), bytes});
    }
    // Set only once every event has passed. An empty array still sets a reference, one that
    // expects no events at all.
    expected->reference = std::move(reference);
  }
  return true;
}

// Null differences mean that no comparison was made and print no verdict; an empty list means a
// match. Without replay the differences are not printed even if given.
void PrintText(const Log &log, const std::vector<Difference> *differences, std::ostream &out, bool replay) {
  const SpecId &s = log.spec_id;
  // The header is held in spec_id, apart from log.events, so it is event 0 and log.events[0] is
  // printed as event 1.
  out << "event 0 at offset 0: EV_NO_ACTION (0x00000003), the log's header\n";
  out << "  Spec ID Event03: platform class " << s.platform_class << ", version " << (int)s.version_major << "."
      << (int)s.version_minor << " errata " << (int)s.errata << ", UINTN " << (s.uintn_size == 1 ? 4 : 8)
      << " bytes, vendor information " << s.vendor_info.size() << " bytes\n";
  for (const AlgorithmSize &a : s.algorithms)
    out << "  algorithm " << AlgorithmText(a.algorithm_id) << ": " << a.digest_size << "-byte digests\n";
  for (size_t i = 0; i < log.events.size(); ++i) {
    const Event &e = log.events[i];
    out << "event " << i + 1 << " at offset " << e.offset << ": MR index " << e.index << " (" << RegisterName(e.index)
        << "), " << TypeText(e.type) << "\n";
    for (const Digest &d : e.digests) out << "  " << AlgorithmText(d.algorithm) << ": " << Hex(d.bytes) << "\n";
    out << "  data: " << DescribeData(e.type, e.data) << "\n";
  }
  if (!replay) return;
  for (const auto &[algorithm, registers] : ShownReplay(log)) {
    out << "replayed " << AlgorithmText(algorithm) << ":\n";
    for (const auto &[index, value] : registers) out << "  " << RegisterName(index) << ": " << Hex(value) << "\n";
  }
  // Names each algorithm left out of the replay, so that a missing bank is explained.
  for (const AlgorithmSize &a : s.algorithms)
    if (const char *why = NotReplayedReason(a))
      out << "not replayed " << AlgorithmText(a.algorithm_id) << ": " << why << "\n";
  if (!differences) return;
  if (differences->empty()) {
    out << "verdict: the replay matches the expected values\n";
    return;
  }
  out << "verdict: the replay DOES NOT match the expected values\n";
  for (const Difference &d : *differences) {
    out << "  " << RegisterName(d.index) << ": expected " << Hex(d.expected) << ", replayed " << Hex(d.replayed)
        << "\n    ";
    if (d.first_event) out << "first differing event: " << *d.first_event << " (" << d.explanation << ")\n";
    else out << d.explanation << "\n";
  }
}

// Follows PrintText's rules for replay and differences; what does not apply is left out as a key
// rather than set to null.
nlohmann::ordered_json ToJson(const Log &log, const std::vector<Difference> *differences, bool replay) {
  nlohmann::ordered_json j;
  nlohmann::ordered_json spec;
  spec["platform_class"] = log.spec_id.platform_class;
  spec["version"] = std::to_string(log.spec_id.version_major) + "." + std::to_string(log.spec_id.version_minor);
  spec["errata"] = log.spec_id.errata;
  spec["uintn_size"] = log.spec_id.uintn_size == 1 ? 4 : 8;
  // Made an array up front, so that an empty list is written as [] and not null. The same holds
  // for the other lists below.
  spec["algorithms"] = nlohmann::ordered_json::array();
  for (const AlgorithmSize &a : log.spec_id.algorithms)
    spec["algorithms"].push_back({{"algorithm", AlgorithmText(a.algorithm_id)}, {"digest_size", a.digest_size}});
  spec["vendor_info"] = Hex(log.spec_id.vendor_info);
  j["spec_id"] = spec;
  j["events"] = nlohmann::ordered_json::array();
  for (size_t i = 0; i < log.events.size(); ++i) {
    const Event &e = log.events[i];
    nlohmann::ordered_json ej;
    ej["number"] = i + 1;
    ej["offset"] = e.offset;
    ej["mr_index"] = e.index;
    ej["register"] = RegisterName(e.index);
    const char *name = EventTypeName(e.type);
    // Null for a type without a name; "type_value" carries the number either way.
    ej["type"] = name ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
    ej["type_value"] = e.type;
    ej["digests"] = nlohmann::ordered_json::array();
    for (const Digest &d : e.digests)
      ej["digests"].push_back({{"algorithm", AlgorithmText(d.algorithm)}, {"digest", Hex(d.bytes)}});
    ej["data"] = DataJson(e.type, e.data);
    j["events"].push_back(ej);
  }
  if (!replay) return j;
  nlohmann::ordered_json banks = nlohmann::ordered_json::object();
  for (const auto &[algorithm, registers] : ShownReplay(log)) {
    nlohmann::ordered_json bank;
    for (const auto &[index, value] : registers) bank[RegisterName(index)] = Hex(value);
    banks[AlgorithmText(algorithm)] = bank;
  }
  j["replay"] = banks;
  j["not_replayed"] = nlohmann::ordered_json::array();
  for (const AlgorithmSize &a : log.spec_id.algorithms)
    if (const char *why = NotReplayedReason(a))
      j["not_replayed"].push_back({{"algorithm", AlgorithmText(a.algorithm_id)}, {"reason", why}});
  if (differences) {
    // A missing "matches" means nothing was compared, false that some register differed.
    j["matches"] = differences->empty();
    j["differences"] = nlohmann::ordered_json::array();
    for (const Difference &d : *differences) {
      nlohmann::ordered_json dj;
      dj["register"] = RegisterName(d.index);
      dj["expected"] = Hex(d.expected);
      dj["replayed"] = Hex(d.replayed);
      // Null when no single event could be blamed; the explanation then says why.
      dj["first_event"] = d.first_event ? nlohmann::ordered_json(*d.first_event) : nlohmann::ordered_json(nullptr);
      dj["explanation"] = d.explanation;
      j["differences"].push_back(dj);
    }
  }
  return j;
}

}  // namespace quna::tcg
