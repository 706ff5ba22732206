#include "host/devices/chipset.h"

#include <gtest/gtest.h>

namespace quna {
namespace {

uint32_t ConfigAddress(unsigned bus, unsigned device, unsigned function, unsigned reg) {
  return 0x80000000u | bus << 16 | device << 11 | function << 8 | (reg & 0xFC);
}

struct Platform {
  explicit Platform(ChipsetKind kind) : chipset(machine, kind) {}
  uint32_t Read(unsigned dev, unsigned fn, unsigned reg, unsigned size) {
    machine.PortWrite(0xCF8, 4, ConfigAddress(0, dev, fn, reg));
    return machine.PortRead(0xCFC + (reg & 3), size);
  }
  void Write(unsigned dev, unsigned fn, unsigned reg, unsigned size, uint32_t value) {
    machine.PortWrite(0xCF8, 4, ConfigAddress(0, dev, fn, reg));
    machine.PortWrite(0xCFC + (reg & 3), size, value);
  }
  Machine machine;
  Chipset chipset;
};

TEST(PciHost, AddressRegisterReadsBackAndOnlyDwordAccessesLatchIt) {
  Platform p(ChipsetKind::Q35);
  p.machine.PortWrite(0xCF8, 4, 0x8000F844);
  EXPECT_EQ(0x8000F844u, p.machine.PortRead(0xCF8, 4));
  p.machine.PortWrite(0xCF8, 4, 0x12345678);  // any value, as written
  EXPECT_EQ(0x12345678u, p.machine.PortRead(0xCF8, 4));
  p.machine.PortWrite(0xCF9, 1, 0x06);  // the reset register's port, not the latch
  EXPECT_EQ(0x12345678u, p.machine.PortRead(0xCF8, 4));
  // Without the enable bit the data window reads as nothing.
  p.machine.PortWrite(0xCF8, 4, 0x00000000);
  EXPECT_EQ(0xFFFFFFFFu, p.machine.PortRead(0xCFC, 4));
}

TEST(PciHost, HostBridgesAndAbsentFunctions) {
  struct Case {
    ChipsetKind kind;
    uint16_t device_id;
  } cases[] = {{ChipsetKind::Q35, 0x29C0}, {ChipsetKind::I440fx, 0x1237}, {ChipsetKind::Unknown, 0x0D57}};
  for (const Case &c : cases) {
    Platform p(c.kind);
    EXPECT_EQ(0x8086u, p.Read(0, 0, 0, 2));
    EXPECT_EQ(c.device_id, p.Read(0, 0, 2, 2));  // the 16-bit read at 0xCFE
    EXPECT_EQ(c.device_id << 16 | 0x8086u, p.Read(0, 0, 0, 4));
    EXPECT_EQ(0xFFFFFFFFu, p.Read(5, 0, 0, 4));  // nothing at 0:5.0
    p.Write(0, 0, 0, 4, 0);                      // identity registers are read-only
    EXPECT_EQ(c.device_id, p.Read(0, 0, 2, 2));
  }
}

TEST(Chipset, PmRegistersKeepTheirReadOnlyBits) {
  struct Case {
    ChipsetKind kind;
    unsigned dev, fn, enable_reg;
    uint32_t base_readback, enable_readback;
  } cases[] = {
      // PIIX4 PMBA: bits 15:6 writable, bit 0 reads 1; PMREGMISC: bit 0 only.
      {ChipsetKind::I440fx, 1, 3, 0x80, 0x0000FFC1, 0x01},
      // ICH9 PMBASE: bits 15:7 writable, bit 0 reads 1; ACPI_CNTL: bits 7 and 2:0.
      {ChipsetKind::Q35, 0x1F, 0, 0x44, 0x0000FF81, 0x87},
  };
  for (const Case &c : cases) {
    Platform p(c.kind);
    EXPECT_EQ(1u, p.Read(c.dev, c.fn, 0x40, 4));
    EXPECT_EQ(0u, p.Read(c.dev, c.fn, c.enable_reg, 1));
    p.Write(c.dev, c.fn, 0x40, 4, 0xFFFFFFFF);
    EXPECT_EQ(c.base_readback, p.Read(c.dev, c.fn, 0x40, 4));
    p.Write(c.dev, c.fn, 0x40, 4, 0);
    EXPECT_EQ(1u, p.Read(c.dev, c.fn, 0x40, 4));
    p.Write(c.dev, c.fn, c.enable_reg, 1, 0xFF);
    EXPECT_EQ(c.enable_readback, p.Read(c.dev, c.fn, c.enable_reg, 1));
  }
}

TEST(Chipset, EnabledPmBlockDecodesAtItsBaseAndItsTimerCounts) {
  struct Case {
    ChipsetKind kind;
    unsigned dev, fn, enable_reg;
    uint8_t enable_bit;
    uint16_t base;
  } cases[] = {{ChipsetKind::I440fx, 1, 3, 0x80, 0x01, 0xB000}, {ChipsetKind::Q35, 0x1F, 0, 0x44, 0x80, 0x600}};
  for (const Case &c : cases) {
    Platform p(c.kind);
    p.Write(c.dev, c.fn, 0x40, 4, c.base);
    EXPECT_EQ(-1, p.chipset.PmDecodedBase());
    EXPECT_EQ(0xFFFFFFFFu, p.machine.PortRead(c.base + 8, 4));  // not decoded yet
    p.Write(c.dev, c.fn, c.enable_reg, 1, c.enable_bit);
    EXPECT_TRUE(p.chipset.PmEnabled());
    EXPECT_EQ(c.base, p.chipset.PmDecodedBase());
    uint32_t t0 = p.machine.PortRead(c.base + 8, 4);
    uint32_t t1 = p.machine.PortRead(c.base + 8, 4);
    EXPECT_EQ(0u, t0 >> 24);  // a 24-bit counter
    EXPECT_GT(t1, t0);
    p.machine.PortWrite(c.base + 4, 2, 0x2001);  // PM1 control is plain storage
    EXPECT_EQ(0x2001u, p.machine.PortRead(c.base + 4, 2));
    // Moving the base moves the decode; disabling drops it.
    p.Write(c.dev, c.fn, 0x40, 4, 0x4000);
    EXPECT_EQ(0x4000, p.chipset.PmDecodedBase());
    EXPECT_EQ(0xFFFFu, p.machine.PortRead(c.base + 4, 2));
    p.Write(c.dev, c.fn, c.enable_reg, 1, 0);
    EXPECT_EQ(-1, p.chipset.PmDecodedBase());
  }
}

// The timer takes the four bytes at offset 8, and only those: writes do not
// reach it, the bytes around it are plain storage, and it counts in 24 bits
// at 3.579545 MHz of virtual time, wrapping after 2^24 ticks (4.69 s).
TEST(Chipset, PmTimerBytesAndTheirWrap) {
  Platform p(ChipsetKind::Q35);
  const uint16_t base = 0x600;
  p.Write(0x1F, 0, 0x40, 4, base);
  p.Write(0x1F, 0, 0x44, 1, 0x80);
  p.machine.PortWrite(base + 8, 4, 0xFFFFFFFF);
  EXPECT_EQ(0u, p.machine.PortRead(base + 8, 4) >> 24);
  EXPECT_EQ(0u, p.machine.PortRead(base + 11, 1));
  p.machine.PortWrite(base + 7, 1, 0x5A);
  p.machine.PortWrite(base + 12, 1, 0xA5);
  EXPECT_EQ(0x5Au, p.machine.PortRead(base + 7, 1));
  EXPECT_EQ(0xA5u, p.machine.PortRead(base + 12, 1));
  // 4.6 s is 16465907 ticks, 0xFB3FF3: just below the wrap.
  p.machine.AdvanceNs(4600000000ull - p.machine.NowNs());
  uint32_t before = p.machine.PortRead(base + 8, 4);
  EXPECT_GE(before, 0xFB3FF3u);
  EXPECT_LT(before, 0xFB4100u);
  // 4.8 s is 17181816 ticks: 404600 (0x62C78) past the wrap.
  p.machine.AdvanceNs(4800000000ull - p.machine.NowNs());
  uint32_t after = p.machine.PortRead(base + 8, 4);
  EXPECT_GE(after, 0x62C78u);
  EXPECT_LT(after, 0x62D00u);
}

// The machine emulator's chipsets after an S3 wake: the PM block is off, the
// ICH9 registers are back at their reset values, and the PIIX4's PMBA keeps
// its upper byte (the emulator resets only the register's low byte).
TEST(Chipset, WakeFromS3LeavesThePmBlockOff) {
  struct Case {
    ChipsetKind kind;
    unsigned dev, fn, enable_reg;
    uint8_t enable_bit;
    uint16_t base;
    uint32_t base_after_wake;
  } cases[] = {{ChipsetKind::I440fx, 1, 3, 0x80, 0x01, 0xB0C0, 0x0000B001},
               {ChipsetKind::Q35, 0x1F, 0, 0x44, 0x80, 0x680, 0x00000001}};
  for (const Case &c : cases) {
    Platform p(c.kind);
    p.Write(c.dev, c.fn, 0x40, 4, c.base);
    p.Write(c.dev, c.fn, c.enable_reg, 1, c.enable_bit);
    ASSERT_EQ(c.base, p.chipset.PmDecodedBase());
    p.chipset.ResetOnWake();
    EXPECT_EQ(c.base_after_wake, p.Read(c.dev, c.fn, 0x40, 4));
    EXPECT_EQ(0u, p.Read(c.dev, c.fn, c.enable_reg, 1));
    EXPECT_FALSE(p.chipset.PmEnabled());
    EXPECT_EQ(-1, p.chipset.PmDecodedBase());
    EXPECT_EQ(0xFFFFFFFFu, p.machine.PortRead(c.base + 8, 4));
  }
}

}  // namespace
}  // namespace quna
