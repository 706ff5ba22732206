/*
 * Checks the measurement service and the module's entry point on simulated machines, with no real
 * TDX module or firmware needed. The service tests send an event through the interface structure,
 * then compare three traces of it: the returned status, the simulated RTMRs or the TDCALL log, and
 * the HOBs left in the PEI core's list. The entry tests call TdMeasureEntry on machines of several
 * kinds and look at the PM block, the installed interface and the chosen hash rounds. Machines and
 * HOB lists are built anew for the tests, but the extend buffer and the round choice are static
 * and outlive any one test.
 */
#include "td_measure/td_measure.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <vector>

#include "host/devices/chipset.h"
#include "host/pei/pei_core.h"
#include "support/crypto/sha384.h"
#include "support/uefi/tdx.h"

namespace quna {
namespace {

using Digest = std::array<uint8_t, 48>;

// The expected digests come from OpenSSL, not from the module's own SHA-384, so an error in the
// module's hash cannot cancel itself out in a comparison.
Digest Sha384(const void *data, size_t length) {
  Digest d;
  SHA384(static_cast<const uint8_t *>(data), length, d.data());
  return d;
}

// Models what an extend does to a register: the new value is SHA-384 over the 48 old bytes
// followed by the 48 digest bytes. The order matters, since swapping the halves gives another
// value. An empty first argument stands for a register that is still all zero.
Digest Extend(const Digest &old, const Digest &digest) {
  uint8_t message[96];
  std::memcpy(message, old.data(), 48);
  std::memcpy(message + 48, digest.data(), 48);
  return Sha384(message, sizeof message);
}

// A trust domain on a Q35 machine with the PEI core; the measurement service
// is called through its interface structure, as another module would.
struct TrustDomain {
  // Members are constructed in the order of their declaration, and both the chipset and the core
  // are built from the machine, so it has to stay first.
  Machine machine{{.tdx = true}};
  Chipset chipset{machine, ChipsetKind::Q35};
  PeiCore core{machine};
  // Taken straight from the module's descriptor, so these tests work without running the entry
  // point. It points to one static structure that all TrustDomain objects share.
  MeasurementPpi *ppi = static_cast<MeasurementPpi *>(MeasurementPpiDescriptor.Ppi);

  EFI_STATUS Measure(uint32_t mr, uint32_t type, const void *data, size_t length, const void *event,
                     uint32_t event_size) {
    MeasurementEventHeader header;
    // The pattern also fills the Digests area, which the service must leave alone. The structure
    // is packed and has no padding, so the memcmp after the call covers the whole header and
    // catches a write to any field.
    std::memset(&header, 0x5C, sizeof header);
    header.MrIndex = mr;
    header.EventType = type;
    header.EventSize = event_size;
    MeasurementEventHeader before = header;
    EFI_STATUS status = ppi->HashLogExtendEvent(ppi, 0, data, length, &header, static_cast<const UINT8 *>(event));
    EXPECT_EQ(0, std::memcmp(&before, &header, sizeof header)) << "the caller's header was written";
    return status;
  }

  // The GUID-extension HOBs of the list, in order.
  std::vector<const CcEventHob *> EventHobs() {
    // The returned pointers lead into the core's own list, so they are good only while this
    // TrustDomain lives.
    std::vector<const CcEventHob *> hobs;
    auto *p = reinterpret_cast<const uint8_t *>(core.HandoffTable());
    for (;;) {
      auto *h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(p);
      // A length under 8 could not even cover the generic header, and a length of 0 would keep the
      // walk on the same HOB forever, so both end it.
      if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < 8) break;
      // The GUID is not compared, so a HOB that a failed call left unfilled is listed too. Such a
      // HOB may be shorter than CcEventHob; look at its HobLength before reading further fields.
      if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION) hobs.push_back(reinterpret_cast<const CcEventHob *>(h));
      p += h->HobLength;
    }
    return hobs;
  }
};

TEST(MapPcrToMrIndex, EachPcrGoesToTheRegisterForWhatItHolds) {
  // MR index 0 is MRTD, 1 to 4 are RTMR 0 to 3.
  constexpr UINT32 kMrtd = 0, kRtmr0 = 1, kRtmr1 = 2, kRtmr2 = 3, kRtmr3 = 4;
  // The cases sit on both sides of each branch edge, 7 and 8 as well as 15 and 16, and go up to
  // the largest index, because the mapping refuses no PCR number.
  struct Case {
    UINT32 pcr, mr;
    const char *holds;
  } cases[] = {
      {0, kMrtd, "the firmware's code"},
      {1, kRtmr0, "the platform's configuration"},
      {2, kRtmr1, "option ROM code"},
      {3, kRtmr1, "option ROM configuration"},
      {4, kRtmr1, "boot loader code"},
      {5, kRtmr1, "boot loader configuration"},
      {6, kRtmr1, "platform manufacturer events"},
      {7, kRtmr0, "the secure-boot policy"},
      {8, kRtmr2, "the operating system"},
      {9, kRtmr2, "the operating system"},
      {10, kRtmr2, "the operating system"},
      {11, kRtmr2, "the operating system"},
      {12, kRtmr2, "the operating system"},
      {13, kRtmr2, "the operating system"},
      {14, kRtmr2, "the operating system"},
      {15, kRtmr2, "the operating system"},
      {16, kRtmr3, "debug"},
      {23, kRtmr3, "the application"},
      {24, kRtmr3, "no PCR of a PC-client TPM"},
      {0xFFFFFFFF, kRtmr3, "no PCR at all"},
  };
  for (const Case &c : cases) {
    // No PCR maps to 0xEEEE, so an output that was never written shows up as a mismatch. The null
    // This is fine here because the mapping does not read it.
    UINT32 mr = 0xEEEE;
    EXPECT_EQ(EFI_SUCCESS, MapPcrToMrIndex(nullptr, c.pcr, &mr));
    EXPECT_EQ(c.mr, mr) << "PCR " << c.pcr << ": " << c.holds;
  }
}

TEST(HashLogExtendEvent, RecordsOneHobPerEventAndExtendsTheNamedRtmr) {
  TrustDomain td;
  const char data[] = "kernel image bytes";
  const uint8_t event[] = {'v', 'm', 'l', 'i', 'n', 'u', 'z'};
  // Registers start at zero and each of the first three is extended once. RTMR 3 keeps its zeros,
  // so the comparison of all four also catches an extend that went to the wrong register.
  Digest rtmr[4] = {};
  const Digest digest = Sha384(data, sizeof data);
  for (uint32_t mr = 1; mr <= 3; ++mr) {
    ASSERT_EQ(EFI_SUCCESS, td.Measure(mr, EV_IPL, data, sizeof data, event, sizeof event));
    rtmr[mr - 1] = Extend(rtmr[mr - 1], digest);
  }
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(rtmr[i], td.machine.Rtmr(i)) << "RTMR " << i;

  auto hobs = td.EventHobs();
  ASSERT_EQ(3u, hobs.size());
  for (uint32_t i = 0; i < 3; ++i) {
    // The HOB byte for byte, built here from the record layout.
    std::vector<uint8_t> expected(90 + sizeof event);
    auto put = [&](size_t at, const void *v, size_t n) { std::memcpy(expected.data() + at, v, n); };
    const uint16_t header[2] = {EFI_HOB_TYPE_GUID_EXTENSION, 104};  // 97, rounded up
    const uint32_t reserved = 0, mr = i + 1, type = EV_IPL, count = 1, size = sizeof event;
    const uint16_t algorithm = 0x000C;
    put(0, header, 4);
    put(4, &reserved, 4);
    put(8, &CcEventHobGuid, 16);
    put(24, &mr, 4);
    put(28, &type, 4);
    put(32, &count, 4);
    put(36, &algorithm, 2);
    put(38, digest.data(), 48);
    put(86, &size, 4);
    put(90, event, sizeof event);
    // This compares the 97 bytes of the record, 90 fixed and 7 of event data; the 7 bytes that
    // round the HOB up to 104 are checked on their own.
    EXPECT_EQ(0, std::memcmp(expected.data(), hobs[i], expected.size())) << "HOB " << i;
    // Nothing past the record: the rounding bytes keep the core's pattern.
    for (int at = 97; at < 104; ++at) EXPECT_EQ(0xAF, reinterpret_cast<const uint8_t *>(hobs[i])[at]);
  }
}

TEST(HashLogExtendEvent, EmptyEventGivesA90ByteRecord) {
  TrustDomain td;
  const uint8_t data[] = {1, 2, 3};
  // Null event data is accepted only because the size is 0; with any other size the service
  // refuses it.
  ASSERT_EQ(EFI_SUCCESS, td.Measure(2, EV_EFI_PLATFORM_FIRMWARE_BLOB2, data, 3, nullptr, 0));
  auto hobs = td.EventHobs();
  ASSERT_EQ(1u, hobs.size());
  EXPECT_EQ(96, hobs[0]->Header.Header.HobLength);  // 90, rounded up by the core
  EXPECT_EQ(0u, hobs[0]->EventSize);
  for (int i = 90; i < 96; ++i) EXPECT_EQ(0xAF, reinterpret_cast<const uint8_t *>(hobs[0])[i]);
  // The record came from the service's last call into the core. (The core
  // keeps no note of the length asked for, so any ask from 90 to 96 bytes
  // would look the same here.)
  EXPECT_EQ("CreateHob", td.core.Calls().back());
}

TEST(HashLogExtendEvent, AOneByteEventEndsTheRecordOneByteLater) {
  TrustDomain td;
  const uint8_t data[] = {1, 2, 3};
  const uint8_t event[] = {0x5A};
  ASSERT_EQ(EFI_SUCCESS, td.Measure(2, EV_IPL, data, 3, event, 1));
  auto hobs = td.EventHobs();
  ASSERT_EQ(1u, hobs.size());
  EXPECT_EQ(96, hobs[0]->Header.Header.HobLength);  // 91, rounded up by the core
  // The HOB length is 96 for an empty event as well, so only EventSize and the byte at offset 90
  // tell the two records apart.
  EXPECT_EQ(1u, hobs[0]->EventSize);
  const auto *bytes = reinterpret_cast<const uint8_t *>(hobs[0]);
  EXPECT_EQ(0x5A, bytes[90]);
  for (int i = 91; i < 96; ++i) EXPECT_EQ(0xAF, bytes[i]);
}

TEST(HashLogExtendEvent, EveryEventTypeIsExtendedEvenNoAction) {
  TrustDomain td;
  const uint8_t data[] = {9};
  ASSERT_EQ(EFI_SUCCESS, td.Measure(1, EV_NO_ACTION, data, 1, nullptr, 0));
  EXPECT_EQ(Extend({}, Sha384(data, 1)), td.machine.Rtmr(0));
}

TEST(HashLogExtendEvent, LargestEventFillsTheLargestHob) {
  TrustDomain td;
  // One byte longer than the limit of 65438, so both calls have real data behind their size. A
  // record of 90 + 65439 = 65529 bytes would round up to 65536, which a 16-bit HOB length cannot
  // hold.
  std::vector<uint8_t> event(CC_EVENT_SIZE_MAX + 1, 0x3E);
  const uint8_t data[] = {7};
  // One byte more than fits is refused before anything happens.
  EXPECT_EQ(EFI_INVALID_PARAMETER, td.Measure(3, EV_IPL, data, 1, event.data(), CC_EVENT_SIZE_MAX + 1));
  EXPECT_TRUE(td.machine.TdcallLog().empty());
  ASSERT_EQ(EFI_SUCCESS, td.Measure(3, EV_IPL, data, 1, event.data(), CC_EVENT_SIZE_MAX));
  auto hobs = td.EventHobs();
  ASSERT_EQ(1u, hobs.size());
  EXPECT_EQ(0xFFF8, hobs[0]->Header.Header.HobLength);
  EXPECT_EQ(0, std::memcmp(hobs[0] + 1, event.data(), CC_EVENT_SIZE_MAX));
}

// Each case spoils one argument and keeps the others acceptable, so a refusal can be put down to
// that one check. The size 0xFFFFFFFF matters most: 90 more, cut to 16 bits, is 89, a length that
// would look harmless to CreateHob.
TEST(HashLogExtendEvent, BadArgumentsChangeNothing) {
  const uint8_t data[] = {1, 2};
  const uint8_t event[] = {3};
  struct Case {
    const char *what;
    bool null_this, null_header;
    const void *data;
    size_t length;
    uint32_t mr, type;
    const void *event;
    uint32_t event_size;
  } cases[] = {
      {"null This", true, false, data, 2, 1, EV_IPL, event, 1},
      {"null header", false, true, data, 2, 1, EV_IPL, event, 1},
      {"null data", false, false, nullptr, 2, 1, EV_IPL, event, 1},
      {"null data, EV_NO_ACTION", false, false, nullptr, 2, 1, EV_NO_ACTION, event, 1},
      {"MR index 0", false, false, data, 2, 0, EV_IPL, event, 1},
      {"MR index 4", false, false, data, 2, 4, EV_IPL, event, 1},
      {"zero length", false, false, data, 0, 1, EV_IPL, event, 1},
      {"event size without event data", false, false, data, 2, 1, EV_IPL, nullptr, 1},
      {"event size past the largest HOB", false, false, data, 2, 1, EV_IPL, event, 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    TrustDomain td;
    MeasurementEventHeader header{};
    header.MrIndex = c.mr;
    header.EventType = c.type;
    header.EventSize = c.event_size;
    // Called directly rather than through Measure, which has no way to pass a null This or a null
    // header.
    EXPECT_EQ(EFI_INVALID_PARAMETER,
              td.ppi->HashLogExtendEvent(c.null_this ? nullptr : td.ppi, 0, c.data, c.length,
                                         c.null_header ? nullptr : &header, static_cast<const UINT8 *>(c.event)))
        << c.what;
    EXPECT_TRUE(td.machine.TdcallLog().empty()) << c.what;
    EXPECT_TRUE(td.EventHobs().empty()) << c.what;
  }
}

TEST(HashLogExtendEvent, TdcallStatusesMapToResults) {
  const uint8_t data[] = {4, 5, 6};
  struct Case {
    uint64_t tdx_status;
    EFI_STATUS expected;
  } cases[] = {
      {TDX_OPERAND_INVALID, EFI_INVALID_PARAMETER},  // the exact value only
      {TDX_OPERAND_INVALID | 1, EFI_DEVICE_ERROR},   // a real refusal names its operand
      {TDX_OPERAND_INVALID | 2, EFI_DEVICE_ERROR},
      {0x8000020000000000ULL, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    TrustDomain td;
    td.machine.FailTdx(TdxCall::RtmrExtend, {.rax = c.tdx_status});
    EXPECT_EQ(c.expected, td.Measure(1, EV_IPL, data, 3, nullptr, 0)) << std::hex << c.tdx_status;
    // The service returns before CreateHob when the extend fails, so no record may claim a
    // measurement that did not happen.
    EXPECT_TRUE(td.EventHobs().empty());
    // The extend buffer sat on a 64-byte boundary and holds the digest.
    auto log = td.machine.TdcallLog();
    // A single log entry also shows that a failed extend is not tried again.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(0u, log[0].in.Rcx % 64);
    // The logged RCX is an address in this process, and the service leaves the digest in its
    // static buffer, so it can still be read after the call.
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void *>(log[0].in.Rcx), Sha384(data, 3).data(), 48));
  }
}

TEST(HashLogExtendEvent, CreateHobFailureLeavesTheRtmrExtendedAndNothingWritten) {
  const uint8_t data[] = {8};
  const uint8_t event[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  struct Case {
    HobFault fault;
    uint32_t event_size;
  } cases[] = {
      {HobFault::Status, 11},
      {HobFault::NullHob, 11},
      {HobFault::ShortHob, 11},
      {HobFault::ShortHob, 7},  // 97 bytes asked for, 96 made: one byte short
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.event_size);
    TrustDomain td;
    // The service answers all three faults with its own EFI_OUT_OF_RESOURCES. It compares the
    // HOB's length with the unrounded length it asked for, so 96 against 97 is already too short.
    td.core.FailCreateHob(c.fault, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, td.Measure(2, EV_IPL, data, 1, event, c.event_size));
    // MR index 2 is RTMR 1. The extend comes before the HOB and cannot be undone, so the register
    // has changed although the call failed.
    EXPECT_EQ(Extend({}, Sha384(data, 1)), td.machine.Rtmr(1));
    // A short HOB stays as the core made it, and the list still ends properly.
    for (const CcEventHob *hob : td.EventHobs()) {
      const auto *bytes = reinterpret_cast<const uint8_t *>(hob);
      // Starts right after the 8-byte generic header, so the GUID must be unwritten too.
      for (size_t i = 8; i < hob->Header.Header.HobLength; ++i) EXPECT_EQ(0xAF, bytes[i]);
    }
    auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(td.core.HandoffTable()->EfiEndOfHobList);
    EXPECT_EQ(EFI_HOB_TYPE_END_OF_HOB_LIST, end->HobType);
  }
}

// ---- Entry point ----------------------------------------------------------------

uint32_t ConfigWrites(const Machine &m) {
  // Writes to the configuration address port 0xCF8 are left out, since reading a register needs
  // them as well. Only writes from the data port 0xCFC upward count as changes.
  uint32_t n = 0;
  for (const PortAccess &a : m.PortLog())
    if (a.write && a.port >= 0xCFC) ++n;
  return n;
}

TEST(TdMeasureEntry, OrdinaryGuestGetsThePmBlockAndNoService) {
  Machine machine;
  Chipset chipset(machine, ChipsetKind::Q35);
  PeiCore core(machine);
  // The PM block is enabled before the probe, so an ordinary guest gets it even though the module
  // then declines to stay. The entry point does not use its file handle, hence the null.
  EXPECT_EQ(EFI_UNSUPPORTED, TdMeasureEntry(nullptr, core.services()));
  EXPECT_TRUE(chipset.PmEnabled());
  EXPECT_EQ(0x600, chipset.PmDecodedBase());
  EXPECT_TRUE(core.Ppis().empty());
}

TEST(TdMeasureEntry, TrustDomainOnAnUnknownBridgeInstallsTheServiceOnly) {
  Machine machine({.tdx = true});
  Chipset chipset(machine, ChipsetKind::Unknown, 0x4242);
  PeiCore core(machine);
  EXPECT_EQ(EFI_SUCCESS, TdMeasureEntry(nullptr, core.services()));
  // The bridge is not recognised, so nothing may be written to its configuration space, and the
  // entry point still goes on to install the service.
  EXPECT_EQ(0u, ConfigWrites(machine));
  auto ppis = core.Ppis();
  ASSERT_EQ(1u, ppis.size());
  EXPECT_TRUE(GuidEqual(MeasurementPpiGuid, ppis[0].guid));
  // 0x80000010 is the PPI flag 0x10 together with the end-of-list flag 0x80000000, which a list of
  // one descriptor needs.
  EXPECT_EQ(0x80000010u, ppis[0].descriptor->Flags);
  auto *ppi = static_cast<MeasurementPpi *>(ppis[0].ppi);
  EXPECT_EQ(&HashLogExtendEvent, ppi->HashLogExtendEvent);
  EXPECT_EQ(&MapPcrToMrIndex, ppi->MapPcrToMrIndex);
  EXPECT_TRUE(machine.Violations().empty());
}

// Inside a trust domain the entry point asks CPUID leaf 7 for its SHA-384
// rounds: the BMI ones only where the processor reports both BMI1 and BMI2
// (the emulator tests see the processors without them fault on those).
TEST(TdMeasureEntry, TakesTheRoundPathTheProcessorReports) {
  const uint32_t bmi = CPUID_7_EBX_BMI1 | CPUID_7_EBX_BMI2;
  // Neither flag, each alone, then both: only the last may select the BMI rounds.
  for (uint32_t ebx : {0u, CPUID_7_EBX_BMI1, CPUID_7_EBX_BMI2, bmi}) {
    if (ebx == bmi && !(__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")))
      continue;  // this host would fault on them
    TrustDomain td;
    td.machine.SetCpuid(7, 0, {0, ebx, 0, 0});
    Sha384UseRounds(SHA384_ROUNDS_REFERENCE);  // neither choice leaves this
    ASSERT_EQ(EFI_SUCCESS, TdMeasureEntry(nullptr, td.core.services()));
    EXPECT_EQ(ebx == bmi ? SHA384_ROUNDS_BMI : SHA384_ROUNDS_BASELINE, Sha384RoundsInUse()) << "leaf 7 EBX " << ebx;
  }
  // The choice is global, so it is put back for the tests that run later in this process.
  Sha384UseRounds(SHA384_ROUNDS_BASELINE);
}

TEST(TdMeasureEntry, EachBootStartsWithoutTheLastBootsDigest) {
  const uint8_t *buffer = nullptr;
  // Captures the pointer by reference because its value is set only later. It then points to the
  // module's static buffer, which stays valid after the first machine is gone.
  auto held = [&buffer] {
    Digest d;
    std::memcpy(d.data(), buffer, d.size());
    return d;
  };
  {
    TrustDomain td;
    ASSERT_EQ(EFI_SUCCESS, TdMeasureEntry(nullptr, td.core.services()));
    const uint8_t data[] = {1};
    ASSERT_EQ(EFI_SUCCESS, td.Measure(1, EV_IPL, data, 1, nullptr, 0));
    buffer = reinterpret_cast<const uint8_t *>(td.machine.TdcallLog().back().in.Rcx);
    // Shows that the digest really is still there after a successful call; without this, the zero
    // check at the end would prove little.
    ASSERT_EQ(Sha384(data, 1), held());
  }
  Machine machine;
  PeiCore core(machine);
  // This guest is refused, yet the buffer must be cleared, which holds only because
  // MeasurementReset runs before the probe.
  EXPECT_EQ(EFI_UNSUPPORTED, TdMeasureEntry(nullptr, core.services()));
  EXPECT_EQ(Digest{}, held());
}

TEST(TdMeasureEntry, ProbeFailureAndInstallFailure) {
  {
    Machine machine({.tdx = true});
    Chipset chipset(machine, ChipsetKind::Q35);
    PeiCore core(machine);
    // Leaf 0 now gives 0x20 as the highest basic leaf, which puts the TDX leaf 0x21 out of range,
    // so the probe fails although the machine is a trust domain.
    machine.SetCpuid(0, kAnySubleaf, {0x20, 0x756E6547, 0x6C65746E, 0x49656E69});
    EXPECT_EQ(EFI_UNSUPPORTED, TdMeasureEntry(nullptr, core.services()));
    EXPECT_TRUE(core.Ppis().empty());
    EXPECT_TRUE(chipset.PmEnabled());  // through host requests
  }
  {
    Machine machine({.tdx = true});
    Chipset chipset(machine, ChipsetKind::Q35);
    PeiCore core(machine);
    core.FailInstallPpi(EFI_ACCESS_DENIED);
    // The entry point hands back the status of InstallPpi unchanged.
    EXPECT_EQ(EFI_ACCESS_DENIED, TdMeasureEntry(nullptr, core.services()));
  }
}

}  // namespace
}  // namespace quna
