// Opcode buffers, run-time opcodes, package registration and form section
// replacement, on the simulated DXE core.
#include "support/hii_forms/hii_forms.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host/dxe/alloc_sweep.h"
#include "host/dxe/dxe_core.h"
#include "platform_setup/platform_setup.h"
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/packages.h"

namespace {

using Bytes = std::vector<UINT8>;

constexpr const EFI_GUID &FormSetGuid = PlatformSettingsGuid;
constexpr EFI_GUID OtherGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr const EFI_GUID &ListGuid = PlatformPackageListGuid;

Bytes Of(const UINT8 *p, size_t n) { return Bytes(p, p + n); }
template <UINTN N>
Bytes Of(const ByteArray<N> &a) {
  return Bytes(a.Bytes, a.Bytes + N);
}
Bytes Contents(const IfrOpcodeBuffer *b) { return Of(b->Buffer, b->Used); }
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The forms packages of an exported package list, each as its bytes.
std::vector<Bytes> FormsPackages(const Bytes &List) {
  std::vector<Bytes> Found;
  for (size_t Offset = 20; Offset + 4 <= List.size();) {
    UINT32 Header;
    memcpy(&Header, &List[Offset], 4);
    size_t Length = Header & 0xFFFFFF;
    if (Length < 4 || Offset + Length > List.size()) break;
    if ((Header >> 24) == EFI_HII_PACKAGE_FORMS)
      Found.push_back(Bytes(List.begin() + Offset, List.begin() + Offset + Length));
    Offset += Length;
  }
  return Found;
}

class HiiForms : public ::testing::Test {
 protected:
  void SetUp() override { DxeServicesStartup(core.SystemTable()); }

  IfrOpcodeBuffer *Buffer() {
    IfrOpcodeBuffer *b = CreateOpcodeBuffer();
    EXPECT_NE(nullptr, b);
    buffers.push_back(b);
    return b;
  }
  void TearDown() override {
    for (IfrOpcodeBuffer *b : buffers) DestroyOpcodeBuffer(b);
  }

  void SweepAllocationFailures(const std::function<bool()> &Step) { quna::SweepAllocationFailures(core, Step); }

  quna::DxeCore core;
  std::vector<IfrOpcodeBuffer *> buffers;
};

TEST_F(HiiForms, BufferGrowsByTheRequestPlus512) {
  IfrOpcodeBuffer *b = Buffer();
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(512u, b->Capacity);
  EXPECT_EQ(0u, b->Used);
  UINT8 *Area = b->Buffer;
  for (int i = 0; i < 64; ++i) {
    UINT8 *p = ReserveOpcodeBytes(b, 8);
    ASSERT_EQ(Area + 8 * i, p);
    memset(p, i, 8);
  }
  EXPECT_EQ(512u, b->Capacity);  // exactly full, not grown
  EXPECT_EQ(Area, b->Buffer);

  UINT8 *p = ReserveOpcodeBytes(b, 21);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(512u + 21 + 512, b->Capacity);
  EXPECT_EQ(533u, b->Used);
  EXPECT_EQ(b->Buffer + 512, p);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Bytes(8, (UINT8)i), Of(b->Buffer + 8 * i, 8)) << i;
}

TEST_F(HiiForms, FailedGrowthLeavesTheBufferAsItWas) {
  IfrOpcodeBuffer *b = Buffer();
  ASSERT_NE(nullptr, AppendTextOpcode(b, 1, 2, 3));
  ReserveOpcodeBytes(b, 512 - 8);
  IfrOpcodeBuffer Before = *b;
  Bytes Content = Contents(b);
  core.FailAllocation(1);
  EXPECT_EQ(nullptr, ReserveOpcodeBytes(b, 1));
  core.FailAllocation(1);
  EXPECT_EQ(nullptr, AppendLabelOpcode(b, 7));
  EXPECT_EQ(Before.Buffer, b->Buffer);
  EXPECT_EQ(Before.Capacity, b->Capacity);
  EXPECT_EQ(Before.Used, b->Used);
  EXPECT_EQ(Content, Contents(b));
}

// Sizes that the growth cannot hold (its new capacity, the size plus the
// old capacity and 512, would pass 2^64) and buffers whose counts do not
// fit their capacity are refused, the buffer left as it was.
TEST_F(HiiForms, GrowthThatCannotBeHeldIsRefused) {
  IfrOpcodeBuffer *b = Buffer();
  ASSERT_NE(nullptr, AppendTextOpcode(b, 1, 2, 3));
  const IfrOpcodeBuffer Before = *b;
  const UINT64 Largest = ~(UINT64)0 - Before.Capacity - 512;  // the new capacity would be 2^64 - 1
  for (UINT64 Size : {Largest + 1, Largest + 512 + 1, ~(UINT64)0}) {
    EXPECT_EQ(nullptr, ReserveOpcodeBytes(b, Size)) << Size;
    EXPECT_EQ(Before.Buffer, b->Buffer);
    EXPECT_EQ(Before.Capacity, b->Capacity);
    EXPECT_EQ(Before.Used, b->Used);
  }
  EXPECT_EQ(nullptr, ReserveOpcodeBytes(b, Largest));  // no pool of that size
  EXPECT_EQ(Before.Used, b->Used);

  UINT8 Bytes4[4] = {};
  IfrOpcodeBuffer Overfull = {Bytes4, 4, 5};
  EXPECT_EQ(nullptr, ReserveOpcodeBytes(&Overfull, 1));
  EXPECT_EQ(5u, Overfull.Used);
  // Options that claim more than a one-of could ever hold with its header
  // and end, or more than their buffer holds.
  IfrOpcodeBuffer Options = {Bytes4, ~(UINT64)0, ~(UINT64)0 - 2};
  EXPECT_EQ(nullptr, AppendOneOfOpcode(b, 1, 1, 0, 2, 3, 0, &Options));
  EXPECT_EQ(nullptr, AppendOneOfOpcode(b, 1, 1, 0, 2, 3, 0, &Overfull));
  EXPECT_EQ(Before.Used, b->Used);
}

// The stored arrays' lengths: each holds at least its 4-byte length prefix,
// the packages are not empty, and they fit one list (whose 32-bit length
// counts its 20-byte header and 4-byte end package too). Only the prefixes
// are read of arrays that are refused.
TEST_F(HiiForms, PackageListBuildChecksTheStoredLengths) {
  auto Prefix = [](UINT32 Length) {
    Bytes b(4);
    memcpy(b.data(), &Length, 4);
    return b;
  };
  const Bytes Three = Prefix(3), Four = Prefix(4);
  const Bytes Half = Prefix(0x80000000u), Rest = Prefix(0x7FFFFFF0u);  // 0xFFFFFFE8 package bytes together
  EXPECT_EQ(nullptr, PackageListBuild(&ListGuid, Three.data(), nullptr));
  EXPECT_EQ(nullptr, PackageListBuild(&ListGuid, Four.data(), nullptr));
  EXPECT_EQ(nullptr, PackageListBuild(&ListGuid, Four.data(), Four.data(), nullptr));
  EXPECT_EQ(nullptr, PackageListBuild(&ListGuid, Half.data(), Rest.data(), nullptr));
  EXPECT_EQ(0u, core.OutstandingPoolBlocks());

  // A list of one empty array and one package: its header, the package, the end.
  constexpr auto One = PackageArrayOf(FormsPackage(FormSet(FormSetGuid, 2, 3), End()));
  EFI_HII_PACKAGE_LIST_HEADER *List = PackageListBuild(&ListGuid, Four.data(), One.Bytes, nullptr);
  ASSERT_NE(nullptr, List);
  EXPECT_EQ(20 + (sizeof(One) - 4) + 4, List->PackageLength);
  PoolFree(List);
}

// Each builder's bytes, written out by hand from the IFR layout.
TEST_F(HiiForms, BuildersWriteTheIfrLayout) {
  const Bytes LabelGuidBytes = {0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41,
                                0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE};
  const Bytes FormSetBytes = {0x1C, 0xC5, 0x35, 0x72, 0x80, 0x0C, 0xAB, 0x4C,
                              0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1};
  struct Case {
    const char *Name;
    std::function<UINT8 *(IfrOpcodeBuffer *)> Build;
    Bytes Expected;
  } Cases[] = {
      {"label", [](IfrOpcodeBuffer *b) { return AppendLabelOpcode(b, 0x2001); },
       Bytes{0x5F, 0x15} + LabelGuidBytes + Bytes{0x00, 0x01, 0x20}},
      {"text",
       [](IfrOpcodeBuffer *b) { return AppendTextOpcode(b, 0x0102, 0x0304, 0x0506); },
       {0x03, 0x08, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05}},
      {"action",
       [](IfrOpcodeBuffer *b) { return AppendActionOpcode(b, 0x0A0B, 0x0102, 0x0304, 0x04, 0x0506); },
       {0x0C, 0x0F, 0x02, 0x01, 0x04, 0x03, 0x0B, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x04, 0x06, 0x05}},
      {"goto short", [](IfrOpcodeBuffer *b) { return AppendGotoOpcode(b, &FormSetGuid, 0x1001, 1, 2, 0, 3, 4, 0); },
       Bytes{0x0F, 0x21, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x10, 0x04, 0x00} +
           FormSetBytes},
      {"goto long", [](IfrOpcodeBuffer *b) { return AppendGotoOpcode(b, &FormSetGuid, 0, 1, 2, 0x04, 0, 0, 0x77); },
       Bytes{0x0F, 0x23, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00} +
           FormSetBytes + Bytes{0x77, 0x00}},
      {"checkbox",
       [](IfrOpcodeBuffer *b) { return AppendCheckboxOpcode(b, 0x0005, 1, 0x0005, 0x20, 14, 0, 0x01); },
       {0x06, 0x0E, 0x20, 0x00, 0x0E, 0x00, 0x05, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x01}},
      {"option",
       [](IfrOpcodeBuffer *b) { return AppendOneOfOptionOpcode(b, 0x30, 0x01020304); },
       {0x09, 0x0A, 0x30, 0x00, 0x00, 0x02, 0x04, 0x03, 0x02, 0x01}},
      {"end", [](IfrOpcodeBuffer *b) { return AppendEndOpcode(b); }, {0x29, 0x02}},
  };
  for (const Case &c : Cases) {
    IfrOpcodeBuffer *b = Buffer();
    ASSERT_NE(nullptr, AppendEndOpcode(b));  // something before, to see the returned place
    UINT8 *Op = c.Build(b);
    ASSERT_EQ(b->Buffer + 2, Op) << c.Name;
    EXPECT_EQ((Bytes{0x29, 0x02} + c.Expected), Contents(b)) << c.Name;
  }
}

// The one-of, its options unchanged and the END that closes its scope, in
// one piece; a growth failure appends none of it.
TEST_F(HiiForms, OneOfIsWholeOrNothing) {
  IfrOpcodeBuffer *Options = Buffer();
  for (UINT32 i = 0; i < 3; ++i) ASSERT_NE(nullptr, AppendOneOfOptionOpcode(Options, (EFI_STRING_ID)(0x40 + i), i));
  IfrOpcodeBuffer *b = Buffer();
  ASSERT_NE(nullptr, ReserveOpcodeBytes(b, 500));  // the one-of does not fit: growth moves the bytes
  UINT8 *Op = AppendOneOfOpcode(b, 2, 1, 32, 7, 8, 0, Options);
  ASSERT_NE(nullptr, Op);
  EXPECT_EQ(b->Buffer + 500, Op);
  const Bytes OneOf = {0x05, 0x9A, 0x07, 0x00, 0x08, 0x00, 0x02, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00,
                       0x02, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ((OneOf + Contents(Options) + Bytes{0x29, 0x02}), Of(b->Buffer + 500, b->Used - 500));

  IfrOpcodeBuffer *Full = Buffer();
  ASSERT_NE(nullptr, ReserveOpcodeBytes(Full, 500));
  core.FailAllocation(1);
  EXPECT_EQ(nullptr, AppendOneOfOpcode(Full, 2, 1, 32, 7, 8, 0, Options));
  EXPECT_EQ(500u, Full->Used);
  EXPECT_EQ(512u, Full->Capacity);
}

TEST_F(HiiForms, RegisteredPackagesRoundTrip) {
  constexpr auto Forms = PackageArrayOf(FormsPackage(FormSet(FormSetGuid, 2, 3), Form(1, 4), Label(1), End(), End()));
  // clang-format off
  constexpr auto Strings = PackageArrayOf(StringsPackage("en-US", 1, Ucs2String(u"English"), EndBlock()),
                                          StringsPackage("fr-FR", 1, Ucs2String(u"Fran\u00e7ais"), EndBlock()));
  // clang-format on
  EFI_HANDLE Driver = core.CreateHandle("driver");
  EFI_HII_HANDLE List = RegisterPackageList(&ListGuid, Driver, Strings.Bytes, Forms.Bytes, nullptr);
  ASSERT_NE(nullptr, List);
  EXPECT_EQ(Driver, core.PackageListDriver(List));
  Bytes Exported = core.ExportPackageList(List);
  const Bytes Packages = Of(Strings.Bytes + 4, sizeof(Strings) - 4) + Of(Forms.Bytes + 4, sizeof(Forms) - 4);
  Bytes Header = Of(reinterpret_cast<const UINT8 *>(&ListGuid), 16) + Bytes{0, 0, 0, 0};
  UINT32 Total = (UINT32)(20 + Packages.size() + 4);
  memcpy(&Header[16], &Total, 4);
  EXPECT_EQ((Header + Packages + Bytes{0x04, 0x00, 0x00, 0xDF}), Exported);

  constexpr UINT8 Empty[4] = {4, 0, 0, 0};
  EXPECT_EQ(nullptr, RegisterPackageList(&ListGuid, Driver, Empty, nullptr));
  ASSERT_EQ(EFI_SUCCESS, core.HiiDatabase()->RemovePackageList(core.HiiDatabase(), List));
  core.FailCall("HiiDatabase.NewPackageList", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(nullptr, RegisterPackageList(&ListGuid, Driver, Forms.Bytes, nullptr));
  SweepAllocationFailures([&] {
    EFI_HII_HANDLE h = RegisterPackageList(&ListGuid, Driver, Forms.Bytes, nullptr);
    if (h == nullptr) return true;
    core.HiiDatabase()->RemovePackageList(core.HiiDatabase(), h);
    return false;
  });
}

// A form set with a main form (id 1) holding labels 0x2000 and 0x2001 with
// three texts between them, and a second form (id 2) with the same labels.
// clang-format off
constexpr auto SectionForms = PackageArrayOf(FormsPackage(
    FormSet(FormSetGuid, 2, 3, EfiHiiPlatformSetupFormsetGuid),
      Form(1, 4),
        Subtitle(5, 0, 0), End(),
        Label(0x2000),
        Text(10, 0, 0), Text(11, 0, 0), Text(12, 0, 0),
        Label(0x2001),
        Action({6, 6, 3, 0, 0xFFFF, EFI_IFR_FLAG_CALLBACK}, 0), End(),
      End(),
      Form(2, 4),
        Label(0x2000),
        Text(20, 0, 0),
        Label(0x2001),
      End(),
    End()));
// clang-format on

// clang-format off
constexpr auto ExpectedMainForm = PackageArrayOf(FormsPackage(
    FormSet(FormSetGuid, 2, 3, EfiHiiPlatformSetupFormsetGuid),
      Form(1, 4),
        Subtitle(5, 0, 0), End(),
        Label(0x2000),
        Checkbox({30, 31, 3, 1, 3, 0}, 0),
        Text(40, 41, 42),
        Label(0x2001),
        Action({6, 6, 3, 0, 0xFFFF, EFI_IFR_FLAG_CALLBACK}, 0), End(),
      End(),
      Form(2, 4),
        Label(0x2000),
        Text(20, 0, 0),
        Label(0x2001),
      End(),
    End()));
// clang-format on

class FormSection : public HiiForms {
 protected:
  void SetUp() override {
    HiiForms::SetUp();
    List = RegisterPackageList(&ListGuid, core.CreateHandle("driver"), SectionForms.Bytes, nullptr);
    ASSERT_NE(nullptr, List);
    Start = Buffer();
    End = Buffer();
    AppendLabelOpcode(Start, 0x2000);
    // The checkbox is not a scope opcode at run time: it gets no END here,
    // unlike the stored packages' questions.
    AppendCheckboxOpcode(Start, 3, 1, 3, 30, 31, 0, 0);
    AppendTextOpcode(Start, 40, 41, 42);
    AppendLabelOpcode(End, 0x2001);
    Original = FormsPackages(core.ExportPackageList(List));
    core.ClearCalls();
  }
  std::vector<Bytes> Now() { return FormsPackages(core.ExportPackageList(List)); }

  EFI_HII_HANDLE List = nullptr;
  IfrOpcodeBuffer *Start = nullptr;
  IfrOpcodeBuffer *End = nullptr;
  std::vector<Bytes> Original;
};

Bytes StoredPackage(const UINT8 *Array) {
  UINT32 Length;
  memcpy(&Length, Array, 4);
  return Of(Array + 4, Length - 4);
}

TEST_F(FormSection, ReplacesWhatLiesBetweenTheLabels) {
  // The stored checkbox opens a scope; the run-time one does not.
  Bytes Expected = StoredPackage(ExpectedMainForm.Bytes);
  size_t CheckboxAt = 4 + 39 + 6 + 9 + 21;
  ASSERT_EQ(0x06, Expected[CheckboxAt]);
  Expected[CheckboxAt + 1] &= 0x7F;

  EXPECT_EQ(EFI_SUCCESS, ReplaceFormSection(List, &FormSetGuid, 1, Start, End));
  ASSERT_EQ(1u, Now().size());
  EXPECT_EQ(Expected, Now()[0]);
  EXPECT_EQ(1u, core.CallCount("HiiDatabase.UpdatePackageList"));

  // Again: the section now holds the new opcodes, which are replaced.
  EXPECT_EQ(EFI_SUCCESS, ReplaceFormSection(List, &FormSetGuid, 1, Start, End));
  EXPECT_EQ(Expected, Now()[0]);
}

TEST_F(FormSection, WithoutEndLabelInsertsAfterTheStartLabel) {
  EXPECT_EQ(EFI_SUCCESS, ReplaceFormSection(List, &FormSetGuid, 1, Start, nullptr));
  Bytes Expected = Original[0];
  size_t After = 4 + 39 + 6 + 9 + 21;  // just after the start label of form 1
  Bytes Insert = Of(Start->Buffer + 21, Start->Used - 21);
  Expected.insert(Expected.begin() + After, Insert.begin(), Insert.end());
  UINT32 Length = (UINT32)Expected.size() | (EFI_HII_PACKAGE_FORMS << 24);
  memcpy(&Expected[0], &Length, 4);
  EXPECT_EQ(Expected, Now()[0]);
}

TEST_F(FormSection, LeavesTheFormUnchangedWhenItIsNotThere) {
  IfrOpcodeBuffer *MissingEnd = Buffer();
  AppendLabelOpcode(MissingEnd, 0x2002);
  IfrOpcodeBuffer *MissingStart = Buffer();
  AppendLabelOpcode(MissingStart, 0x1FFF);
  AppendTextOpcode(MissingStart, 1, 1, 1);
  struct Case {
    const char *Name;
    const EFI_GUID *Guid;
    EFI_FORM_ID Form;
    IfrOpcodeBuffer *Start, *End;
  } Cases[] = {
      {"end label missing", &FormSetGuid, 1, Start, MissingEnd},
      {"start label missing", &FormSetGuid, 1, MissingStart, End},
      {"other form id", &FormSetGuid, 3, Start, End},
      {"other form set", &OtherGuid, 1, Start, End},
  };
  for (const Case &c : Cases) {
    EXPECT_EQ(EFI_NOT_FOUND, ReplaceFormSection(List, c.Guid, c.Form, c.Start, c.End)) << c.Name;
    EXPECT_EQ(Original, Now()) << c.Name;
  }
  EXPECT_EQ(0u, core.CallCount("HiiDatabase.UpdatePackageList"));
  // The label of form 2 is told apart from form 1's by the form id only.
  EXPECT_EQ(EFI_SUCCESS, ReplaceFormSection(List, &FormSetGuid, 2, Start, End));
  EXPECT_EQ(Original[0].size() - 8 + Start->Used - 21, Now()[0].size());
}

TEST_F(FormSection, DatabaseFailuresAreReturned) {
  core.FailCall("HiiDatabase.ExportPackageLists", EFI_INVALID_PARAMETER);
  EXPECT_EQ(EFI_INVALID_PARAMETER, ReplaceFormSection(List, &FormSetGuid, 1, Start, End));
  core.FailCall("HiiDatabase.ExportPackageLists", EFI_DEVICE_ERROR, 2);
  EXPECT_EQ(EFI_DEVICE_ERROR, ReplaceFormSection(List, &FormSetGuid, 1, Start, End));
  core.FailCall("HiiDatabase.UpdatePackageList", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, ReplaceFormSection(List, &FormSetGuid, 1, Start, End));
  EXPECT_EQ(Original, Now());
  EXPECT_EQ(EFI_NOT_FOUND, ReplaceFormSection(reinterpret_cast<EFI_HII_HANDLE>(0x1234), &FormSetGuid, 1, Start, End));
  SweepAllocationFailures([&] {
    EFI_STATUS Status = ReplaceFormSection(List, &FormSetGuid, 1, Start, End);
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES) << Status;
    return Status == EFI_OUT_OF_RESOURCES;
  });
}

// Two form packages of the same form set and form in one list: the areas hold
// one insertion, so a second match that grows the list is left unchanged; one
// that shrinks it fits and is replaced.
TEST_F(HiiForms, SecondMatchNeverOverrunsTheWorkArea) {
  EFI_HII_HANDLE List =
      RegisterPackageList(&ListGuid, core.CreateHandle("driver"), SectionForms.Bytes, SectionForms.Bytes, nullptr);
  ASSERT_NE(nullptr, List);
  std::vector<Bytes> Original = FormsPackages(core.ExportPackageList(List));
  ASSERT_EQ(2u, Original.size());

  IfrOpcodeBuffer *Grow = Buffer();
  AppendLabelOpcode(Grow, 0x2000);
  for (int i = 0; i < 20; ++i) AppendTextOpcode(Grow, 50, 0, 0);
  EXPECT_EQ(EFI_SUCCESS, ReplaceFormSection(List, &FormSetGuid, 1, Grow, nullptr));
  std::vector<Bytes> Grown = FormsPackages(core.ExportPackageList(List));
  ASSERT_EQ(2u, Grown.size());
  EXPECT_EQ(Original[0].size() + 160, Grown[0].size());
  EXPECT_EQ(Original[1], Grown[1]);

  IfrOpcodeBuffer *Shrink = Buffer();
  IfrOpcodeBuffer *End = Buffer();
  AppendLabelOpcode(Shrink, 0x2000);
  AppendLabelOpcode(End, 0x2001);
  EXPECT_EQ(EFI_SUCCESS, ReplaceFormSection(List, &FormSetGuid, 1, Shrink, End));
  std::vector<Bytes> Shrunk = FormsPackages(core.ExportPackageList(List));
  EXPECT_EQ(Original[0].size() - 24, Shrunk[0].size());
  EXPECT_EQ(Original[1].size() - 24, Shrunk[1].size());
}

Bytes ListOf(const Bytes &Packages, UINT32 Total = 0) {
  Bytes List = Of(reinterpret_cast<const UINT8 *>(&ListGuid), 16) + Bytes{0, 0, 0, 0} + Packages;
  if (Total == 0) Total = (UINT32)List.size();
  memcpy(&List[16], &Total, 4);
  return List;
}
Bytes CraftedPackage(UINT8 Type, const Bytes &Content, UINT32 Length = 0) {
  if (Length == 0) Length = (UINT32)(4 + Content.size());
  return Bytes{(UINT8)Length, (UINT8)(Length >> 8), (UINT8)(Length >> 16), Type} + Content;
}

TEST_F(HiiForms, MalformedListsEndTheWalk) {
  IfrOpcodeBuffer *Start = Buffer();
  AppendLabelOpcode(Start, 0x2000);
  AppendTextOpcode(Start, 1, 2, 3);

  const Bytes FormSetOp = Of(FormSet(FormSetGuid, 2, 3));
  const Bytes FormOp = Of(Form(1, 4));
  const Bytes LabelOp = Of(Label(0x2000));
  const Bytes Good = FormSetOp + FormOp + LabelOp;
  const Bytes EndPackage = {0x04, 0x00, 0x00, 0xDF};
  struct Case {
    const char *Name;
    Bytes List;
    EFI_STATUS Status;
  } Cases[] = {
      {"opcode of length 0", ListOf(CraftedPackage(2, Good + Bytes{0x03, 0x00, 0, 0, 0, 0}) + EndPackage),
       EFI_NOT_FOUND},
      {"opcode of length 1", ListOf(CraftedPackage(2, Good + Bytes{0x03, 0x01, 0, 0, 0, 0}) + EndPackage),
       EFI_NOT_FOUND},
      {"opcode past its package", ListOf(CraftedPackage(2, Good + Bytes{0x03, 0x08, 0, 0}) + EndPackage),
       EFI_NOT_FOUND},
      {"opcode past the list", ListOf(CraftedPackage(2, Good + Bytes{0x03, 0x08})), EFI_NOT_FOUND},
      {"half an opcode header", ListOf(CraftedPackage(2, Good + Bytes{0x03})), EFI_NOT_FOUND},
      {"package of length 0", ListOf(CraftedPackage(2, Good) + Bytes{0x00, 0x00, 0x00, 0x04} + EndPackage),
       EFI_NOT_FOUND},
      {"package of length 2", ListOf(CraftedPackage(2, Good) + Bytes{0x02, 0x00, 0x00, 0x04} + EndPackage),
       EFI_NOT_FOUND},
      {"package past the list", ListOf(CraftedPackage(2, Good, (UINT32)(4 + Good.size() + 1))), EFI_NOT_FOUND},
      {"half a package header", ListOf(CraftedPackage(2, Good) + Bytes{0x04, 0x00}), EFI_NOT_FOUND},
      {"list longer than the export",
       ListOf(CraftedPackage(2, Good) + EndPackage, (UINT32)(20 + 4 + Good.size() + 4 + 1)), EFI_NOT_FOUND},
      // Its last package is cut short by the export's end, as the list is.
      {"list one byte longer than the export",
       ListOf(CraftedPackage(2, Good) + CraftedPackage(4, Bytes(3, 0), 8), (UINT32)(20 + 4 + Good.size() + 8)),
       EFI_NOT_FOUND},
      {"list shorter than its header", Bytes(12, 0), EFI_NOT_FOUND},
      // A size probe answered with success exports nothing: no form was
      // replaced, so the result is not a success.
      {"empty answer to the size probe", Bytes(), EFI_NOT_FOUND},
      // Opcodes too short for the field that is compared: a form set
      // without its GUID, a form without its id. Before the label they are
      // no match; at the very end of the export they are not read past.
      {"short form set before the label",
       ListOf(CraftedPackage(2, FormSetOp + FormOp + Bytes{0x0E, 17} + Bytes(15, 0) + LabelOp)), EFI_NOT_FOUND},
      {"short form before the label", ListOf(CraftedPackage(2, FormSetOp + FormOp + Bytes{0x01, 3, 1} + LabelOp)),
       EFI_NOT_FOUND},
      {"form set of 17 bytes at the end", ListOf(CraftedPackage(2, Good + Bytes{0x0E, 17} + Bytes(15, 0))),
       EFI_SUCCESS},
      {"form set of 2 bytes at the end", ListOf(CraftedPackage(2, Good + Bytes{0x0E, 2})), EFI_SUCCESS},
      {"form of 3 bytes at the end", ListOf(CraftedPackage(2, Good + Bytes{0x01, 3, 1})), EFI_SUCCESS},
      {"form map of 2 bytes at the end", ListOf(CraftedPackage(2, Good + Bytes{0x5D, 2})), EFI_SUCCESS},
      {"well formed", ListOf(CraftedPackage(2, Good) + EndPackage), EFI_SUCCESS},
  };
  // The crafted lists lie at the very end of the buffer they are exported
  // into, so that the sanitizer sees any read past them.
  for (const Case &c : Cases) {
    core.CraftExport(c.List);
    core.ClearCalls();
    EXPECT_EQ(c.Status, ReplaceFormSection(nullptr, &FormSetGuid, 1, Start, nullptr)) << c.Name;
    EXPECT_EQ(c.Status == EFI_SUCCESS ? 1u : 0u, core.CallCount("HiiDatabase.UpdatePackageList")) << c.Name;
  }
}

// The walks of a list's packages and a package's opcodes: each row is the
// bytes, what the walk may read of them, the lengths of the items it hands
// out and the fault it ends with, if any.
struct WalkCase {
  const char *Name;
  Bytes Data;
  size_t Available;  // 0: all of Data
  std::vector<size_t> Lengths;
  HII_WALK_FAULT Fault;
};

// A walk that ends with a fault in an item holds that item's offset: the
// container's header and the items handed out before it.
void ExpectEndOfWalk(const WalkCase &c, const HiiWalk &Walk, const std::vector<size_t> &Lengths, size_t Header) {
  EXPECT_EQ(c.Lengths, Lengths) << c.Name;
  EXPECT_EQ(c.Fault, Walk.Fault) << c.Name;
  EXPECT_EQ(c.Fault != HiiWalkNoFault, Walk.Malformed != FALSE) << c.Name;
  if (c.Fault == HiiWalkNoFault || c.Fault == HiiWalkShortContainer) return;
  size_t At = Header;
  for (size_t Length : Lengths) At += Length;
  EXPECT_EQ(At, Walk.Next) << c.Name;
}

// Three packages of the same form, whose sections hold 0, 3 and 1 texts (8
// bytes each): with 2 texts to put in, the first grows by 16 bytes, which is
// all the room the list was given; the second shrinks by 8, giving 8 back;
// the third may then grow by those 8.
TEST_F(HiiForms, RoomGivenBackByAShrinkingMatchIsUsedByALaterOne) {
  constexpr auto Holding = [](auto... Texts) {
    return PackageArrayOf(
        FormsPackage(FormSet(FormSetGuid, 2, 3), Form(1, 4), Label(0x2000), Texts..., Label(0x2001), End(), End()));
  };
  constexpr auto None = Holding();
  constexpr auto Three = Holding(Text(10, 0, 0), Text(11, 0, 0), Text(12, 0, 0));
  constexpr auto One = Holding(Text(13, 0, 0));
  EFI_HII_HANDLE List =
      RegisterPackageList(&ListGuid, core.CreateHandle("driver"), None.Bytes, Three.Bytes, One.Bytes, nullptr);
  ASSERT_NE(nullptr, List);
  const std::vector<Bytes> Before = FormsPackages(core.ExportPackageList(List));
  ASSERT_EQ(3u, Before.size());

  IfrOpcodeBuffer *Start = Buffer();
  IfrOpcodeBuffer *End = Buffer();
  AppendLabelOpcode(Start, 0x2000);
  AppendTextOpcode(Start, 20, 0, 0);
  AppendTextOpcode(Start, 21, 0, 0);
  AppendLabelOpcode(End, 0x2001);
  EXPECT_EQ(EFI_SUCCESS, ReplaceFormSection(List, &FormSetGuid, 1, Start, End));
  const std::vector<Bytes> After = FormsPackages(core.ExportPackageList(List));
  ASSERT_EQ(3u, After.size());
  EXPECT_EQ(Before[0].size() + 16, After[0].size());
  EXPECT_EQ(Before[1].size() - 8, After[1].size());
  EXPECT_EQ(Before[2].size() + 8, After[2].size());
}

// A package's length field has 24 bits: a replacement that would make it
// 2^24 bytes long is not made; one byte less is.
TEST_F(HiiForms, ReplacementStaysWithinThePackageLengthField) {
  const Bytes Good = Of(FormSet(FormSetGuid, 2, 3)) + Of(Form(1, 4)) + Of(Label(0x2000));
  const size_t PackageLength = 4 + Good.size();
  struct Case {
    size_t NewLength;
    EFI_STATUS Status;
  } Cases[] = {{(1u << 24) - 1, EFI_SUCCESS}, {1u << 24, EFI_NOT_FOUND}};
  core.CraftExport(ListOf(CraftedPackage(EFI_HII_PACKAGE_FORMS, Good)));
  for (const Case &c : Cases) {
    IfrOpcodeBuffer *Start = Buffer();
    AppendLabelOpcode(Start, 0x2000);
    ASSERT_NE(nullptr, ReserveOpcodeBytes(Start, c.NewLength - PackageLength));
    core.ClearCalls();
    EXPECT_EQ(c.Status, ReplaceFormSection(nullptr, &FormSetGuid, 1, Start, nullptr)) << c.NewLength;
    EXPECT_EQ(c.Status == EFI_SUCCESS ? 1u : 0u, core.CallCount("HiiDatabase.UpdatePackageList")) << c.NewLength;
  }
}

// The list is given room for one insertion. Two packages whose sections hold
// 2 and 7 or 8 bytes (one opcode each), with 10 bytes to put in: the first
// grows by 8, leaving 2; the second would grow by 3 (not made: it would
// write one byte past the room) or by 2 (made, filling the room exactly).
// The new list is pool memory, which the sanitizer watches past its end.
TEST_F(HiiForms, ALaterMatchGrowsOnlyIntoTheRoomLeft) {
  const Bytes Head = Of(FormSet(FormSetGuid, 2, 3)) + Of(Form(1, 4)) + Of(Label(0x2000));
  const Bytes Tail = Of(Label(0x2001));
  const Bytes Two = {0x29, 0x02};
  for (size_t Second : {7u, 8u}) {
    Bytes Held = {0x02, (UINT8)Second};
    Held.resize(Second, 0);
    core.CraftExport(ListOf(CraftedPackage(EFI_HII_PACKAGE_FORMS, Head + Two + Tail) +
                            CraftedPackage(EFI_HII_PACKAGE_FORMS, Head + Held + Tail)));
    IfrOpcodeBuffer *Start = Buffer();
    IfrOpcodeBuffer *End = Buffer();
    AppendLabelOpcode(Start, 0x2000);
    ASSERT_NE(nullptr, ReserveOpcodeBytes(Start, 10));
    AppendLabelOpcode(End, 0x2001);
    EXPECT_EQ(EFI_SUCCESS, ReplaceFormSection(nullptr, &FormSetGuid, 1, Start, End)) << Second;
  }
}

TEST(HiiWalk, PackagesStayWithinTheListAndTheirHeaders) {
  const Bytes Forms = CraftedPackage(EFI_HII_PACKAGE_FORMS, Bytes(4, 0xAA));
  const Bytes Strings = CraftedPackage(EFI_HII_PACKAGE_STRINGS, Bytes(2, 0xBB));
  const Bytes EndPackage = CraftedPackage(EFI_HII_PACKAGE_END, {});
  const WalkCase Cases[] = {
      {"three packages", ListOf(Forms + Strings + EndPackage), 0, {8, 6, 4}, HiiWalkNoFault},
      {"no package", ListOf({}), 0, {}, HiiWalkNoFault},
      {"header-only package", ListOf(CraftedPackage(EFI_HII_PACKAGE_FORMS, {})), 0, {4}, HiiWalkNoFault},
      {"package of length 3", ListOf(CraftedPackage(EFI_HII_PACKAGE_FORMS, Bytes(4, 0), 3)), 0, {}, HiiWalkShortItem},
      {"package of length 0",
       ListOf(CraftedPackage(EFI_HII_PACKAGE_FORMS, Bytes(4, 0), 0x1000000)),
       0,
       {},
       HiiWalkShortItem},
      {"package reaching the list's end", ListOf(Forms + CraftedPackage(4, Bytes(2, 0), 6)), 0, {8, 6}, HiiWalkNoFault},
      {"package one past the list's end",
       ListOf(Forms + CraftedPackage(4, Bytes(2, 0), 7)),
       0,
       {8},
       HiiWalkItemPastEnd},
      {"three bytes left over", ListOf(Forms + Bytes(3, 0)), 0, {8}, HiiWalkTruncatedHeader},
      // The declared length bounds the walk; so does what is there.
      {"declared length ends early", ListOf(Forms + Strings, 28), 0, {8}, HiiWalkNoFault},
      {"declared one short of a package", ListOf(Forms + Strings, 33), 0, {8}, HiiWalkItemPastEnd},
      {"fewer bytes than declared", ListOf(Forms + Strings), 33, {8}, HiiWalkItemPastEnd},
      {"declared length of the header alone", ListOf(Forms, 20), 0, {}, HiiWalkNoFault},
      {"declared length inside the header", ListOf(Forms, 19), 0, {}, HiiWalkShortContainer},
      {"too short for the list header", ListOf({}), 19, {}, HiiWalkShortContainer},
  };
  for (const WalkCase &c : Cases) {
    HiiWalk Walk = HiiPackageWalk(c.Data.data(), c.Available != 0 ? c.Available : c.Data.size());
    std::vector<size_t> Lengths;
    const UINT8 *Package;
    UINTN Length;
    UINT8 Type;
    while (HiiNextPackage(&Walk, &Package, &Length, &Type)) {
      EXPECT_EQ(Package[3], Type) << c.Name;
      Lengths.push_back(Length);
    }
    ExpectEndOfWalk(c, Walk, Lengths, sizeof(EFI_HII_PACKAGE_LIST_HEADER));
    EXPECT_FALSE(HiiNextPackage(&Walk, &Package, &Length, &Type)) << c.Name << ": a finished walk stays finished";
  }
  HiiWalk Walk = HiiPackageWalk(nullptr, 100);
  EXPECT_TRUE(Walk.Malformed);
  EXPECT_EQ(HiiWalkShortContainer, Walk.Fault);
}

TEST(HiiWalk, OpcodesStayWithinTheirPackage) {
  const WalkCase Cases[] = {
      {"two opcodes", CraftedPackage(2, Bytes{0x02, 0x02} + Bytes{0x0C, 0x05, 1, 2, 3}), 0, {2, 5}, HiiWalkNoFault},
      {"scope bit is not length", CraftedPackage(2, Bytes{0x0E, 0x82} + Bytes{0x29, 0x02}), 0, {2, 2}, HiiWalkNoFault},
      {"no opcode", CraftedPackage(2, {}), 0, {}, HiiWalkNoFault},
      {"opcode of length 1", CraftedPackage(2, Bytes{0x02, 0x01, 0}), 0, {}, HiiWalkShortItem},
      {"opcode of length 0", CraftedPackage(2, Bytes{0x29, 0x02} + Bytes{0x02, 0x80}), 0, {2}, HiiWalkShortItem},
      {"opcode reaching the end", CraftedPackage(2, Bytes{0x0C, 0x04, 1, 2}), 0, {4}, HiiWalkNoFault},
      {"opcode one past the end", CraftedPackage(2, Bytes{0x0C, 0x05, 1, 2}), 0, {}, HiiWalkItemPastEnd},
      {"half an opcode header left", CraftedPackage(2, Bytes{0x29, 0x02, 0x29}), 0, {2}, HiiWalkTruncatedHeader},
      {"package shorter than its header", Bytes{0x03, 0x00, 0x00}, 0, {}, HiiWalkShortContainer},
  };
  for (const WalkCase &c : Cases) {
    HiiWalk Walk = HiiOpcodeWalk(c.Data.data(), c.Available != 0 ? c.Available : c.Data.size());
    std::vector<size_t> Lengths;
    const UINT8 *Opcode;
    UINTN Length;
    while (HiiNextOpcode(&Walk, &Opcode, &Length)) Lengths.push_back(Length);
    ExpectEndOfWalk(c, Walk, Lengths, sizeof(EFI_HII_PACKAGE_HEADER));
  }
  HiiWalk Walk = HiiOpcodeWalk(nullptr, 10);
  const UINT8 *Opcode;
  UINTN Length;
  EXPECT_FALSE(HiiNextOpcode(&Walk, &Opcode, &Length));
  EXPECT_TRUE(Walk.Malformed);
  EXPECT_EQ(HiiWalkShortContainer, Walk.Fault);
}

TEST_F(HiiForms, MissingDatabaseOrBadLabels) {
  IfrOpcodeBuffer *Start = Buffer();
  AppendLabelOpcode(Start, 1);
  DxeHiiDatabase = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, ReplaceFormSection(nullptr, &FormSetGuid, 1, Start, nullptr));
  EXPECT_EQ(nullptr, RegisterPackageList(&ListGuid, nullptr, SectionForms.Bytes, nullptr));
  DxeHiiDatabase = core.HiiDatabase();
  IfrOpcodeBuffer *Empty = Buffer();
  EXPECT_EQ(EFI_INVALID_PARAMETER, ReplaceFormSection(nullptr, &FormSetGuid, 1, Empty, nullptr));
  IfrOpcodeBuffer *Torn = Buffer();
  AppendLabelOpcode(Torn, 1);
  Torn->Used = 20;  // the label's length byte says 21
  EXPECT_EQ(EFI_INVALID_PARAMETER, ReplaceFormSection(nullptr, &FormSetGuid, 1, Start, Torn));
  // A buffer of one byte holds no opcode header, and its second byte is not
  // read; one that claims more bytes used than it has is not read past its
  // end (the export below holds the label it would be compared with).
  core.CraftExport(ListOf(CraftedPackage(2, Of(FormSet(FormSetGuid, 2, 3)) + Of(Form(1, 4)) + Of(Label(1)))));
  std::vector<UINT8> OneByte = {EFI_IFR_GUID_OP};
  IfrOpcodeBuffer Short = {OneByte.data(), 1, 1};
  EXPECT_EQ(EFI_INVALID_PARAMETER, ReplaceFormSection(nullptr, &FormSetGuid, 1, &Short, nullptr));
  const Bytes LabelOne = Of(Label(1));
  std::vector<UINT8> AllButOne(LabelOne.begin(), LabelOne.end() - 1);
  IfrOpcodeBuffer Overfull = {AllButOne.data(), AllButOne.size(), LabelOne.size()};
  EXPECT_EQ(EFI_INVALID_PARAMETER, ReplaceFormSection(nullptr, &FormSetGuid, 1, &Overfull, nullptr));
}

TEST_F(HiiForms, BuildersFailWholeUnderAllocationFailures) {
  SweepAllocationFailures([&] {
    IfrOpcodeBuffer *b = CreateOpcodeBuffer();
    if (b == nullptr) return true;
    DestroyOpcodeBuffer(b);
    return false;
  });
}

}  // namespace
