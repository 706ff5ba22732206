// The event log as measurement engineers read it: each event with its number,
// register, type name, digests and decoded data; the replayed registers; and,
// given the values a verifier expects, the first event after which a register
// differs.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>

#include "host/eventlog/tcg_log.h"

namespace quna::tcg {

// What a register should hold at the end, and optionally the log it should
// come from (the events of `quna-sim boot --json`), which places a
// difference at the first event that departs from it.
struct Expected {
  std::map<uint32_t, std::vector<uint8_t>> sha384;  // by MR index
  struct ReferenceEvent {
    uint32_t index;
    std::vector<uint8_t> digest;  // SHA-384
  };
  std::optional<std::vector<ReferenceEvent>> reference;
};

struct Difference {
  uint32_t index;
  std::vector<uint8_t> expected, replayed;
  std::optional<size_t> first_event;  // its event number (the header event is 0)
  std::string explanation;
};

// The SHA-384 replay by MR index, RTMR[0] to RTMR[3] always among them (zero
// where no event extends them).
std::map<uint32_t, std::vector<uint8_t>> Sha384Registers(const Log &log);

// The registers whose SHA-384 replay differs from what is expected.
std::vector<Difference> Compare(const Log &log, const Expected &expected);

// The event data decoded as its type says (BLOB2: description, base and
// length; text-bearing types: the text; the Spec ID event; else hex).
std::string DescribeData(uint32_t type, const std::vector<uint8_t> &data);
nlohmann::ordered_json DataJson(uint32_t type, const std::vector<uint8_t> &data);

// Reads the expected values from `quna-sim boot --json` output: its "rtmr"
// array and its "events". False with *error when the text is not such JSON.
bool ExpectedFromBootJson(const std::string &text, Expected *expected, std::string *error);

// The log as text or JSON: the Spec ID event, each event, and unless replay
// is false (for the part of a damaged log before its fault) the replayed
// banks, the algorithms not replayed and why, and the verdict on what is
// expected when differences is given.
void PrintText(const Log &log, const std::vector<Difference> *differences, std::ostream &out, bool replay = true);
nlohmann::ordered_json ToJson(const Log &log, const std::vector<Difference> *differences, bool replay = true);

std::string Hex(std::span<const uint8_t> bytes);

}  // namespace quna::tcg
