// The platform settings driver on the simulated platform: the stored
// preference, the form's configuration access, start-up and its failures, the
// resolution list from graphics outputs, unload, and allocation sweeps.
#include "platform_setup/platform_setup.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/browser/ifr_model.h"
#include "host/devices/graphics_output_model.h"
#include "host/devices/platform_config_db_model.h"
#include "host/dxe/alloc_sweep.h"
#include "host/dxe/dxe_core.h"
#include "support/uefi/pi_pei.h"

namespace quna {
namespace {

// ---- Helpers: what a browser or a later boot stage sees ----

std::vector<UINT8> RecordBytes(UINT32 Width, UINT32 Height) {
  // The copy takes the record's bytes as they lie in memory, width first, so 800 and 600 become 20
  // 03 00 00 58 02 00 00. Every expected value of the stored variable built here rests on that
  // layout.
  PlatformSettingsRecord r = {Width, Height};
  std::vector<UINT8> v(sizeof(r));
  memcpy(v.data(), &r, sizeof(r));
  return v;
}

// Each byte gives two digits, high half first, so 0xDF becomes "df". A size of 0 gives an empty
// string.
std::string HexLower(const UINT8 *Bytes, size_t Size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < Size; ++i) {
    s += digits[Bytes[i] >> 4];
    s += digits[Bytes[i] & 15];
  }
  return s;
}

// Each char is widened on its own with no decoding, so this is right only for ASCII text such as
// the keywords and hex digits passed here.
std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The configuration header of "MainFormState", written here from the
// configuration-string rules rather than by the driver's own helper.
std::u16string Header(const EFI_GUID &Guid, const std::u16string &Name, const std::vector<UINT8> &Path) {
  // The three parts are encoded differently. A name character is written high byte first, so 'M'
  // gives "004d", while the GUID and the path are dumped in memory order. Mixing the two orders
  // would make a header that the driver does not recognise as its own.
  std::string name;
  for (char16_t c : Name) {
    UINT8 be[2] = {(UINT8)(c >> 8), (UINT8)c};
    name += HexLower(be, 2);
  }
  return Wide("GUID=" + HexLower(reinterpret_cast<const UINT8 *>(&Guid), 16) + "&NAME=" + name +
              "&PATH=" + HexLower(Path.data(), Path.size()));
}

// The tests use these 24 bytes in two ways: as the PATH digits of a request, and as the exact
// content expected of the device path installed on the image handle. A change to the driver's path
// has to be repeated here.
const std::vector<UINT8> kFormPath = {0x01, 0x04, 0x14, 0x00, 0xDF, 0xC5, 0xDC, 0xD9, 0x07, 0x40, 0x5E, 0x43,
                                      0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2, 0x7F, 0xFF, 0x04, 0x00};

// Each call builds a new string. A test that compares a progress pointer with the request must
// therefore keep one copy in a local and take c_str() from that copy both times.
std::u16string FormHeader() { return Header(PlatformSettingsGuid, u"MainFormState", kFormPath); }

// The bytes of the VALUE of a response (its digits are the bytes in reverse).
std::vector<UINT8> ValueBytes(const std::u16string &Response) {
  // Only the first VALUE in the response is read. The 7 added below is the length of "&VALUE=",
  // and the digits end at the next '&' or at the end of the string. A response without a VALUE
  // gives an empty vector.
  size_t at = Response.find(u"&VALUE=");
  if (at == std::u16string::npos) return {};
  std::string digits;
  for (size_t i = at + 7; i < Response.size() && Response[i] != u'&'; ++i) digits += (char)Response[i];
  std::vector<UINT8> bytes;
  // Digit pairs are taken from the end backwards, which restores memory order: "00000002" gives 02
  // 00 00 00. With an odd number of digits the single leading one is dropped, because the loop
  // needs two.
  for (size_t i = digits.size(); i >= 2; i -= 2)
    bytes.push_back((UINT8)std::stoul(digits.substr(i - 2, 2), nullptr, 16));
  return bytes;
}

MainFormState StateOf(const std::u16string &Response) {
  MainFormState s;
  // The fill makes a VALUE of the wrong length visible. Nothing is then copied, and the index
  // reads 0xEEEEEEEE instead of a 0 that could pass for the first mode.
  memset(&s, 0xEE, sizeof(s));
  std::vector<UINT8> v = ValueBytes(Response);
  if (v.size() == sizeof(s)) memcpy(&s, v.data(), sizeof(s));
  return s;
}

std::optional<std::u16string> StringOf(DxeCore &Core, EFI_HII_HANDLE List, EFI_STRING_ID Id) {
  CHAR16 buffer[256];
  // The size goes in as bytes, not characters. Any status but success, be it an unknown id or a
  // text too long for the buffer, becomes nullopt.
  UINTN size = sizeof(buffer);
  if (Core.HiiString()->GetString(Core.HiiString(), "en-US", List, Id, buffer, &size, nullptr) != EFI_SUCCESS)
    return std::nullopt;
  return std::u16string(buffer);
}

// Form 1 as the browser parses it from the registered list.
std::optional<quna::Form> PlatformForm(DxeCore &Core) {
  // The walk works on an export of the live list, so it sees the form as last updated and not the
  // package the driver was built with. After the list header, each package starts with four bytes
  // that hold its length in the low 24 bits and its type in the top 8: 0x02000120 is type 2, 288
  // bytes long.
  std::vector<UINT8> list = Core.ExportPackageList(PlatformHiiHandle);
  for (size_t off = sizeof(EFI_HII_PACKAGE_LIST_HEADER); off + 4 <= list.size();) {
    UINT32 header;
    memcpy(&header, &list[off], 4);
    UINT32 length = header & 0xFFFFFF;
    // A length below the size of the package header would move the walk by too little, and a
    // length of 0 would repeat the same package for ever.
    if (length < 4) break;
    if ((header >> 24) == EFI_HII_PACKAGE_FORMS) {
      std::vector<quna::FormSet> sets;
      std::string error;
      EXPECT_TRUE(ParseFormsPackage(&list[off], length, &sets, &error)) << error;
      // Both the form set's GUID and the form id must match. If this package holds no such form,
      // the walk goes on with the next package.
      for (auto &set : sets)
        if (GuidEqual(set.guid, PlatformSettingsGuid))
          for (auto &form : set.forms)
            if (form.form_id == PLATFORM_FORM_ID) return form;
    }
    off += length;
  }
  return std::nullopt;
}

// The result points into Form, so the caller must keep that Form alive while using it. The first
// one-of is returned, or null if there is none.
const Statement *OneOfIn(const quna::Form &Form) {
  for (const auto &s : Form.statements)
    if (s.kind == StatementKind::OneOf) return &s;
  return nullptr;
}

// The option texts of the form's one-of, in order; empty without a one-of.
std::vector<std::u16string> OfferedModes(DxeCore &Core) {
  std::vector<std::u16string> texts;
  // The parsed form stays in this local because oneOf points into it. A missing form and a form
  // without a one-of both give the empty answer.
  std::optional<quna::Form> form = PlatformForm(Core);
  const Statement *oneOf = form ? OneOfIn(*form) : nullptr;
  if (!oneOf) return texts;
  for (size_t i = 0; i < oneOf->options.size(); ++i) {
    // An option's value must be its position, since RouteConfig takes the submitted value as an
    // index into ResolutionList. With other values the user would pick one text and store another
    // mode.
    EXPECT_EQ(i, oneOf->options[i].value);
    // A text that cannot be found becomes "?", so the number of options stays right and the
    // comparison fails at the option concerned.
    texts.push_back(StringOf(Core, PlatformHiiHandle, oneOf->options[i].text).value_or(u"?"));
  }
  return texts;
}

// This copies the driver's global list, so the result stays usable after an unload has freed the
// original. A null list gives an empty vector whatever the count says.
std::vector<ResolutionEntry> ListedModes() {
  return ResolutionList ? std::vector<ResolutionEntry>(ResolutionList, ResolutionList + ResolutionCount)
                        : std::vector<ResolutionEntry>{};
}

std::vector<std::pair<UINT32, UINT32>> Pairs(const std::vector<ResolutionEntry> &List) {
  // Order and repeated modes are kept, because a mode's place in the list is what the form
  // submits.
  std::vector<std::pair<UINT32, UINT32>> v;
  for (auto &e : List) v.push_back({e.Width, e.Height});
  return v;
}

// ---- The platform for one test ----

struct Platform {
  // Core comes first because the members below are built with it. Members are destroyed in reverse
  // order, so the models go while the core they refer to still exists.
  DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("PlatformSetup");
  // Held by pointer so that a test can remove the database with reset() before the driver starts.
  std::unique_ptr<PlatformConfigDbModel> Db = std::make_unique<PlatformConfigDbModel>(Core);
  // Pointers keep each model at a fixed address while the vector grows. References returned by
  // Output stay valid when a test adds a second output.
  std::vector<std::unique_ptr<GraphicsOutputModel>> Outputs;
  HobListModel Hobs;

  // The model is made here but not installed. The caller's Install() decides whether the output is
  // there before the driver starts or arrives later, which are two different paths through the
  // driver.
  GraphicsOutputModel &Output(std::vector<GraphicsMode> Modes) {
    Outputs.push_back(std::make_unique<GraphicsOutputModel>(Core, std::move(Modes)));
    return *Outputs.back();
  }
  void StorePreference(UINT32 Width, UINT32 Height) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. It is allowed here
    // because the function returns void.
    ASSERT_EQ(EFI_SUCCESS, Core.SetVariable(u"PlatformConfig", PlatformSettingsGuid, 7, RecordBytes(Width, Height)));
  }
  std::optional<std::vector<UINT8>> Stored() {
    std::vector<UINT8> data;
    // A missing variable gives nullopt, while one that exists but holds no bytes gives an empty
    // vector.
    if (!Core.GetVariable(u"PlatformConfig", PlatformSettingsGuid, &data)) return std::nullopt;
    return data;
  }
  EFI_STATUS Start() { return Core.RunEntryPoint(Image, PlatformSetupEntry); }
  bool FormInstalled() { return Core.FindProtocol(Image, EfiHiiConfigAccessProtocolGuid) != nullptr; }
};

const std::vector<GraphicsMode> kThreeModes = {{640, 480}, {800, 600}, {1024, 768}};

// ---- The stored preference ----

TEST(PlatformSettings, LoadTakesWhatIsStoredAndFlagsItsLength) {
  struct Case {
    std::vector<UINT8> Stored;
    UINT32 Width, Height;
    UINT64 Flags;
  };
  // Both vectors begin with a complete eight-byte record. The bytes appended below test that extra
  // data is flagged and the known part still used.
  std::vector<UINT8> nine = RecordBytes(1920, 1080), twelve = RecordBytes(1920, 1080);
  nine.push_back(9);
  twelve.insert(twelve.end(), {9, 9, 9, 9});
  // Missing bytes are expected to read as zero. The seven-byte case yields 1280 and 0x0320, which
  // is 800, yet it carries no flag: SETTINGS_HAS_RESOLUTION depends on the stored length reaching
  // eight, not on the numbers looking sensible.
  const Case cases[] = {
      {{}, 0, 0, 0},                                                  // there, but empty
      {{0x00, 0x04, 0x00, 0x00}, 1024, 0, 0},                         // short: no preference
      {{0x00, 0x05, 0x00, 0x00, 0x20, 0x03, 0x00}, 1280, 0x0320, 0},  // one byte short
      {RecordBytes(1280, 720), 1280, 720, SETTINGS_HAS_RESOLUTION},
      {nine, 1920, 1080, SETTINGS_HAS_RESOLUTION | SETTINGS_LONGER_THAN_KNOWN},  // one byte more
      {twelve, 1920, 1080, SETTINGS_HAS_RESOLUTION | SETTINGS_LONGER_THAN_KNOWN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Stored.size());
    DxeCore core;
    // The settings functions are called here without the entry point, so the services they use are
    // set up by hand from this core's system table.
    DxeServicesStartup(core.SystemTable());
    // As stored, past SetVariable's rules: an empty value would delete it.
    core.PutVariable(u"PlatformConfig", PlatformSettingsGuid, 7, c.Stored);
    PlatformSettingsRecord record;
    // The fill shows any field the load leaves unwritten: it would read 0xABABABAB instead of the
    // expected zero.
    memset(&record, 0xAB, sizeof(record));
    UINT64 flags = 0xAB;
    EXPECT_EQ(EFI_SUCCESS, LoadPlatformSettings(&record, &flags));
    EXPECT_EQ(c.Width, record.PreferredWidth);
    EXPECT_EQ(c.Height, record.PreferredHeight);
    EXPECT_EQ(c.Flags, flags);
    EXPECT_EQ(0u, core.OutstandingPoolBlocks());
  }
}

// The opposite of the short-value cases above: when the load returns an error, the caller's record
// and flags must still hold what they held before the call, and no pool block may stay behind.
TEST(PlatformSettings, LoadFailuresLeaveRecordAndFlagsAlone) {
  struct Case {
    const char *Name;
    std::function<void(DxeCore &)> Arrange;
    EFI_STATUS Expected;
  };
  // The last case names the second GetVariable call. The load has then already had one good answer
  // when it fails, and must still write nothing to the caller.
  const Case cases[] = {
      {"no variable", [](DxeCore &) {}, EFI_NOT_FOUND},
      {"no pool", [](DxeCore &c) { c.FailAllocation(1); }, EFI_OUT_OF_RESOURCES},
      {"read fails", [](DxeCore &c) { c.FailCall("GetVariable", EFI_DEVICE_ERROR, 2); }, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    DxeCore core;
    DxeServicesStartup(core.SystemTable());
    if (c.Expected != EFI_NOT_FOUND) {
      ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"PlatformConfig", PlatformSettingsGuid, 7, RecordBytes(1, 2)));
    }
    // The failure is armed after the variable is stored. Armed earlier, it could be used up by the
    // SetVariable above and never reach the load.
    c.Arrange(core);
    PlatformSettingsRecord record;
    memset(&record, 0xAB, sizeof(record));
    UINT64 flags = 0xAB;
    EXPECT_EQ(c.Expected, LoadPlatformSettings(&record, &flags));
    EXPECT_EQ(0xABABABABu, record.PreferredWidth);
    EXPECT_EQ(0xABABABABu, record.PreferredHeight);
    EXPECT_EQ(0xABu, flags);
    EXPECT_EQ(0u, core.OutstandingPoolBlocks());
  }
}

TEST(PlatformSettings, SaveWritesEightBytesNonVolatile) {
  DxeCore core;
  DxeServicesStartup(core.SystemTable());
  PlatformSettingsRecord record = {800, 600};
  ASSERT_EQ(EFI_SUCCESS, SavePlatformSettings(&record));
  std::vector<UINT8> data;
  UINT32 attributes = 0;
  ASSERT_TRUE(core.GetVariable(u"PlatformConfig", PlatformSettingsGuid, &data, &attributes));
  // The bytes are spelled out rather than made with RecordBytes, so the stored layout is checked
  // independently: 800 is 0x0320 and 600 is 0x0258, each with its low byte first.
  EXPECT_EQ((std::vector<UINT8>{0x20, 0x03, 0x00, 0x00, 0x58, 0x02, 0x00, 0x00}), data);
  EXPECT_EQ(7u, attributes);

  // A refused write is reported and the old value stays.
  core.FailCall("SetVariable", EFI_WRITE_PROTECTED);
  PlatformSettingsRecord other = {1024, 768};
  EXPECT_EQ(EFI_WRITE_PROTECTED, SavePlatformSettings(&other));
  ASSERT_TRUE(core.GetVariable(u"PlatformConfig", PlatformSettingsGuid, &data));
  EXPECT_EQ(RecordBytes(800, 600), data);
}

// ---- The form's configuration access ----

// A started driver whose list holds Modes (none: no graphics output).
struct FormFixture : Platform {
  // The driver starts before the output is installed, so the list is built when the output arrives
  // and not inside the entry point. EXPECT is used because a fatal ASSERT returns from its
  // function, which a constructor does not allow.
  explicit FormFixture(const std::vector<GraphicsMode> &Modes = kThreeModes) {
    EXPECT_EQ(EFI_SUCCESS, Start());
    if (!Modes.empty()) {
      EXPECT_EQ(EFI_SUCCESS, Output(Modes).Install());
    }
  }
  // The driver keeps its list, package handle and event in globals, so each fixture must unload it
  // before the next one starts. The derived destructor runs before the members of Platform are
  // destroyed, so Core is still usable here.
  ~FormFixture() { EXPECT_EQ(EFI_SUCCESS, Core.UnloadImage(Image)); }

  struct Extracted {
    EFI_STATUS Status;
    std::u16string Results;
    const CHAR16 *Progress;
  };
  Extracted Extract(const CHAR16 *Request) {
    // Progress starts as a value the driver would not produce, so a null in the result proves that
    // the driver wrote it.
    EFI_STRING progress = reinterpret_cast<EFI_STRING>(1), results = nullptr;
    // Braced initialisers run from left to right. The call has therefore finished before progress
    // is read for the last member; with parentheses that order would not be guaranteed.
    Extracted e{PlatformSetupExtractConfig(&PlatformConfigAccess, Request, &progress, &results), u"", progress};
    if (results) {
      e.Results = results;
      // The results buffer belongs to the caller. Copying it and freeing it at once keeps the pool
      // counts in the tests free of blocks that are not the driver's.
      Core.HostFreePool(results);
    }
    return e;
  }
  std::pair<EFI_STATUS, const CHAR16 *> Route(const std::u16string &Configuration) {
    EFI_STRING progress = nullptr;
    // The progress returned points into Configuration, so a test that compares it must pass a
    // string that outlives the call. With a temporary only the status may be used.
    EFI_STATUS st = PlatformSetupRouteConfig(&PlatformConfigAccess, Configuration.c_str(), &progress);
    return {st, progress};
  }
};

// A response that sets NextResolutionIndex (4 bytes at offset 32).
std::u16string ChooseIndex(UINT32 Index) {
  char value[16];
  // Eight digits fill the four-byte block exactly, so 2 becomes "00000002". The buffer has room
  // for them and the terminator.
  snprintf(value, sizeof(value), "%08x", Index);
  return FormHeader() + Wide(std::string("&OFFSET=0020&WIDTH=0004&VALUE=") + value);
}

TEST(PlatformForm, ExtractWithoutRequestGivesTheWholeStorage) {
  FormFixture f;
  FormFixture::Extracted e = f.Extract(nullptr);
  ASSERT_EQ(EFI_SUCCESS, e.Status);
  // Without a request there is no caller's string for the progress to point into, so it must be
  // null.
  EXPECT_EQ(nullptr, e.Progress);
  // The width 0x24 is 36 bytes: 32 for a text of 16 characters and 4 for the index that follows it
  // at offset 32.
  const std::u16string prefix = FormHeader() + u"&OFFSET=0&WIDTH=0000000000000024&VALUE=";
  EXPECT_EQ(prefix, e.Results.substr(0, prefix.size()));
  MainFormState state = StateOf(e.Results);
  EXPECT_EQ(u"Unset", std::u16string(state.CurrentResolutionText));
  EXPECT_EQ(0u, state.NextResolutionIndex);
}

// An index of 0 has two meanings here: the preference is the first mode, or it is not in the list
// at all. The text is always taken from the stored preference, so 1920x1200 is still shown
// although no option matches it.
TEST(PlatformForm, ExtractShowsThePreferenceAndItsPlaceInTheList) {
  struct Case {
    std::vector<UINT8> Stored;
    const char16_t *Text;
    UINT32 Index;
  };
  std::vector<UINT8> longer = RecordBytes(1920, 1080);
  longer.push_back(7);
  const Case cases[] = {
      {RecordBytes(1920, 1080), u"1920x1080", 5},
      {longer, u"1920x1080", 5},
      {RecordBytes(1920, 1200), u"1920x1200", 0},                      // no such mode
      {RecordBytes(800, 600), u"800x600", 1},                          // the first of two equal modes
      {RecordBytes(640, 480), u"640x480", 0},                          // the first mode, repeated last
      {{0x80, 0x07}, u"Unset", 0},                                     // too short to hold one
      {RecordBytes(4000000000u, 4000000000u), u"4000000000x4000", 0},  // cut at 15 characters
  };
  // The repeated modes fix the search order. 800x600 stands at 1 and 2 and must give 1, 640x480
  // stands at 0 and 6 and must give 0, and 1920x1080 stands at 5.
  const std::vector<GraphicsMode> modes = {{640, 480},  {800, 600},   {800, 600}, {1024, 768},
                                           {1280, 720}, {1920, 1080}, {640, 480}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.Text, c.Text + std::char_traits<char16_t>::length(c.Text)));
    FormFixture f(modes);
    // The preference is written after the driver has started, so the expected text appears only if
    // the extract reads the variable afresh.
    ASSERT_EQ(EFI_SUCCESS, f.Core.SetVariable(u"PlatformConfig", PlatformSettingsGuid, 7, c.Stored));
    MainFormState state = StateOf(f.Extract(nullptr).Results);
    EXPECT_EQ(std::u16string(c.Text), std::u16string(state.CurrentResolutionText));
    EXPECT_EQ(c.Index, state.NextResolutionIndex);
  }
}

TEST(PlatformForm, ExtractAnswersRequestsAsTheyAreAsked) {
  FormFixture f;
  f.StorePreference(1024, 768);
  // The header alone: the whole storage, progress at the request's end.
  const std::u16string header = FormHeader();
  FormFixture::Extracted whole = f.Extract(header.c_str());
  ASSERT_EQ(EFI_SUCCESS, whole.Status);
  EXPECT_EQ(header.c_str() + header.size(), whole.Progress);
  // 1024x768 is the third of the three modes, hence index 2.
  EXPECT_EQ(2u, StateOf(whole.Results).NextResolutionIndex);

  // One block: routing answers that block and places progress itself.
  const std::u16string block = header + u"&OFFSET=0020&WIDTH=0004";
  FormFixture::Extracted part = f.Extract(block.c_str());
  ASSERT_EQ(EFI_SUCCESS, part.Status);
  EXPECT_EQ(block + u"&VALUE=00000002", part.Results);
  EXPECT_EQ(block.c_str() + block.size(), part.Progress);
}

TEST(PlatformForm, ExtractRefusesForeignAndIncompleteCalls) {
  FormFixture f;
  const EFI_GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The first two headers each differ from the driver's own in one part, the GUID or the name. The
  // third has the right GUID but stops there, without a name or a path.
  const std::u16string foreign[] = {
      Header(other, u"MainFormState", kFormPath),
      Header(PlatformSettingsGuid, u"VlanNvData", kFormPath),
      Wide("GUID=" + HexLower(reinterpret_cast<const UINT8 *>(&PlatformSettingsGuid), 16)),
  };
  for (const std::u16string &request : foreign) {
    FormFixture::Extracted e = f.Extract(request.c_str());
    EXPECT_EQ(EFI_NOT_FOUND, e.Status);
    // Progress at the start of the request tells the caller that nothing in it was taken.
    EXPECT_EQ(request.c_str(), e.Progress);
    EXPECT_TRUE(e.Results.empty());
  }
  // Without a place for the progress or the results nothing is read or routed.
  const std::u16string header = FormHeader();
  // Starting the fixture has already made service calls. Clearing the record makes the zero counts
  // below speak for the two refused calls alone.
  f.Core.ClearCalls();
  EFI_STRING progress = nullptr, results = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            PlatformSetupExtractConfig(&PlatformConfigAccess, header.c_str(), nullptr, &results));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            PlatformSetupExtractConfig(&PlatformConfigAccess, header.c_str(), &progress, nullptr));
  EXPECT_EQ(nullptr, progress);
  EXPECT_EQ(nullptr, results);
  EXPECT_EQ(0u, f.Core.CallCount("GetVariable"));
  EXPECT_EQ(0u, f.Core.CallCount("ConfigRouting.BlockToConfig"));
}

TEST(PlatformForm, ExtractUnderAllocationFailuresLeaksNothing) {
  const std::u16string header = FormHeader();
  for (const CHAR16 *request : {(const CHAR16 *)nullptr, header.c_str()}) {
    SCOPED_TRACE(request ? "the header" : "no request");
    // Each kind of request gets its own sweep, because the allocations are counted for one path
    // and the path with a header differs from the one without.
    AllocationSweep sweep;
    while (sweep.Next()) {
      SCOPED_TRACE(sweep.Label());
      FormFixture f;
      // This baseline is taken after start-up, so it includes the resolution list that the driver
      // rightly holds.
      size_t blocks = f.Core.OutstandingPoolBlocks();
      FormFixture::Extracted e{};
      sweep.Run(f.Core, [&] { e = f.Extract(request); });
      if (!sweep.Faulted()) {
        EXPECT_EQ(EFI_SUCCESS, e.Status);
        // In the run without a failure there is nothing more to compare; the checks below describe
        // failed calls only.
        continue;
      }
      // A header that cannot be built to compare with matches nothing.
      EXPECT_EQ(sweep.Nth() == 1 && request ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES, e.Status);
      EXPECT_TRUE(e.Results.empty());
      // Progress never points into a request the driver built and freed.
      EXPECT_EQ(request, e.Progress);
      EXPECT_EQ(blocks, f.Core.OutstandingPoolBlocks());
    }
  }
}

TEST(PlatformForm, RouteStoresTheChosenMode) {
  FormFixture f;
  const std::u16string config = ChooseIndex(2);
  auto [status, progress] = f.Route(config);
  ASSERT_EQ(EFI_SUCCESS, status);
  EXPECT_EQ(config.c_str() + config.size(), progress);
  std::vector<UINT8> data;
  UINT32 attributes = 0;
  ASSERT_TRUE(f.Core.GetVariable(u"PlatformConfig", PlatformSettingsGuid, &data, &attributes));
  // Index 2 is 1024x768, and what is stored is the size itself, 0x0400 and 0x0300, not the index.
  // A later change in the list's order thus leaves the preference intact.
  EXPECT_EQ((std::vector<UINT8>{0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}), data);
  EXPECT_EQ(7u, attributes);

  // The whole storage as ExtractConfig gave it, with a new index.
  FormFixture::Extracted e = f.Extract(nullptr);
  EXPECT_EQ(2u, StateOf(e.Results).NextResolutionIndex);
  EXPECT_EQ(u"1024x768", std::u16string(StateOf(e.Results).CurrentResolutionText));
  std::u16string whole = e.Results;
  // The digits run from the last byte down: the first 8 are the index.
  whole.replace(whole.find(u"&VALUE=") + 7, 8, u"00000000");
  ASSERT_EQ(EFI_SUCCESS, f.Route(whole).first);
  EXPECT_EQ(RecordBytes(640, 480), f.Stored());
}

// Whatever the reason for the refusal, the preference of 800x600 stored beforehand must survive
// it.
TEST(PlatformForm, RouteRefusesWhatItCannotStore) {
  struct Case {
    const char *Name;
    std::vector<GraphicsMode> Modes;
    std::u16string Configuration;
    std::function<void(DxeCore &)> Arrange;
    EFI_STATUS Expected;
    bool ProgressAtStart;
  };
  const EFI_GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // With three modes the valid indexes are 0 to 2, so 3 is the first one refused, and with no list
  // even 0 is. The foreign name differs from the right one only in its last letter, so a
  // comparison of just the beginning would let it through.
  const Case cases[] = {
      {"index at the end", kThreeModes, ChooseIndex(3), nullptr, EFI_INVALID_PARAMETER, true},
      {"index far past the end", kThreeModes, ChooseIndex(0xFFFFFFFF), nullptr, EFI_INVALID_PARAMETER, true},
      {"no list yet", {}, ChooseIndex(0), nullptr, EFI_INVALID_PARAMETER, true},
      {"foreign GUID", kThreeModes, Header(other, u"MainFormState", kFormPath) + u"&OFFSET=0020&WIDTH=0004&VALUE=0",
       nullptr, EFI_NOT_FOUND, true},
      {"foreign name", kThreeModes, Header(PlatformSettingsGuid, u"MainFormStatf", kFormPath), nullptr, EFI_NOT_FOUND,
       true},
      {"write refused", kThreeModes, ChooseIndex(1), [](DxeCore &c) { c.FailCall("SetVariable", EFI_WRITE_PROTECTED); },
       EFI_WRITE_PROTECTED, true},
      {"variable unreadable", kThreeModes, ChooseIndex(1),
       [](DxeCore &c) { c.FailCall("GetVariable", EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR, true},
      {"block past the storage", kThreeModes, FormHeader() + u"&OFFSET=0024&WIDTH=0004&VALUE=00000001", nullptr,
       EFI_BUFFER_TOO_SMALL, false},
      {"malformed block", kThreeModes, FormHeader() + u"&OFFSET=0020&WIDTH=0004&VALUE=2&BOGUS=1", nullptr,
       EFI_INVALID_PARAMETER, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    FormFixture f(c.Modes);
    f.StorePreference(800, 600);
    // The failure is armed after the preference is stored; otherwise the SetVariable of the set-up
    // would take it.
    if (c.Arrange) c.Arrange(f.Core);
    auto [status, progress] = f.Route(c.Configuration);
    EXPECT_EQ(c.Expected, status);
    // For a bad block the progress is not compared, only the status and the stored value.
    if (c.ProgressAtStart) {
      EXPECT_EQ(c.Configuration.c_str(), progress);
    }
    EXPECT_EQ(RecordBytes(800, 600), f.Stored());
  }
  FormFixture f;
  // A recognisable start value shows that a null configuration is refused before progress is
  // written.
  EFI_STRING progress = reinterpret_cast<EFI_STRING>(1);
  EXPECT_EQ(EFI_INVALID_PARAMETER, PlatformSetupRouteConfig(&PlatformConfigAccess, nullptr, &progress));
  EXPECT_EQ(reinterpret_cast<EFI_STRING>(1), progress);
  // The temporary string lives until the end of the full expression, so its c_str() is valid
  // throughout the call.
  EXPECT_EQ(EFI_INVALID_PARAMETER, PlatformSetupRouteConfig(&PlatformConfigAccess, ChooseIndex(0).c_str(), nullptr));
}

TEST(PlatformForm, CallbackAsksTheBrowserToEndTheForm) {
  struct Case {
    EFI_BROWSER_ACTION Action;
    EFI_QUESTION_ID Question;
    EFI_STATUS Expected;
    EFI_BROWSER_ACTION_REQUEST Request;
  };
  // This value is none of the answers expected below, so finding it afterwards proves that the
  // callback left the request alone.
  const EFI_BROWSER_ACTION_REQUEST untouched = 0x77;
  // Only the CHANGED action is answered. Commit and discard then ask the browser to leave the
  // form, a change of the resolution succeeds without asking for anything, and the same questions
  // under other actions are unsupported.
  const Case cases[] = {
      {EFI_BROWSER_ACTION_CHANGED, PLATFORM_QID_COMMIT, EFI_SUCCESS, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT},
      {EFI_BROWSER_ACTION_CHANGED, PLATFORM_QID_DISCARD, EFI_SUCCESS, EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT},
      {EFI_BROWSER_ACTION_CHANGED, PLATFORM_QID_NEXT_RESOLUTION, EFI_SUCCESS, untouched},
      {EFI_BROWSER_ACTION_CHANGING, PLATFORM_QID_COMMIT, EFI_UNSUPPORTED, untouched},
      {EFI_BROWSER_ACTION_FORM_OPEN, PLATFORM_QID_COMMIT, EFI_UNSUPPORTED, untouched},
      {EFI_BROWSER_ACTION_RETRIEVE, PLATFORM_QID_DISCARD, EFI_UNSUPPORTED, untouched},
  };
  for (const Case &c : cases) {
    EFI_IFR_TYPE_VALUE value = {};
    EFI_BROWSER_ACTION_REQUEST request = untouched;
    EXPECT_EQ(c.Expected, PlatformSetupCallback(&PlatformConfigAccess, c.Action, c.Question, EFI_IFR_TYPE_ACTION,
                                                &value, &request));
    EXPECT_EQ(c.Request, request);
  }
}

// ---- Start-up ----

TEST(PlatformStartup, OffersTheFormOnTheImageHandle) {
  // The plain platform has no output, so this test sees the form as it is before a list exists. It
  // also has no unloading destructor, which is why these tests end with UnloadImage themselves.
  Platform p;
  ASSERT_EQ(EFI_SUCCESS, p.Start());
  EXPECT_EQ(&PlatformConfigAccess, p.Core.FindProtocol(p.Image, EfiHiiConfigAccessProtocolGuid));
  auto *path = static_cast<const UINT8 *>(p.Core.FindProtocol(p.Image, EfiDevicePathProtocolGuid));
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(kFormPath, std::vector<UINT8>(path, path + kFormPath.size()));
  EXPECT_EQ(PlatformSetupUnload, p.Core.LoadedImage(p.Image)->Unload);

  // The registered list: the forms and strings packages, owned by the image.
  ASSERT_NE(nullptr, PlatformHiiHandle);
  EXPECT_EQ(p.Image, p.Core.PackageListDriver(PlatformHiiHandle));
  std::vector<UINT8> list = p.Core.ExportPackageList(PlatformHiiHandle);
  EXPECT_TRUE(GuidEqual(PlatformPackageListGuid, *reinterpret_cast<const EFI_GUID *>(list.data())));
  // The first four bytes of the array are left out of the comparison. The rest must appear in the
  // exported list as one unbroken run.
  std::vector<UINT8> forms(PlatformFormPackage.Bytes + 4, PlatformFormPackage.Bytes + sizeof(PlatformFormPackage));
  EXPECT_NE(std::search(list.begin(), list.end(), forms.begin(), forms.end()), list.end());

  // Ids and numbers as the form's published layout gives them.
  std::optional<quna::Form> form = PlatformForm(p.Core);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(4, form->title);
  // Without a list the form has four statements: the current text, a label and the two exits. The
  // label at position 1 marks the place behind which the one-of is inserted later, making five.
  ASSERT_EQ(4u, form->statements.size());
  const Statement &current = form->statements[0];
  EXPECT_EQ(StatementKind::String, current.kind);
  EXPECT_EQ(1, current.question_id);
  EXPECT_EQ(EFI_IFR_FLAG_READ_ONLY, current.question_flags);
  EXPECT_EQ(16, current.max_size);
  EXPECT_EQ(StatementKind::Label, form->statements[1].kind);
  EXPECT_EQ(1, form->statements[1].label_number);
  EXPECT_EQ(3, form->statements[2].question_id);
  EXPECT_EQ(9, form->statements[2].prompt);
  EXPECT_EQ(EFI_IFR_FLAG_CALLBACK, form->statements[2].question_flags);
  EXPECT_EQ(4, form->statements[3].question_id);

  const std::pair<EFI_STRING_ID, const char16_t *> strings[] = {
      {1, u"English"},
      {2, u"QUNA Platform Configuration"},
      {4, u"QUNA Settings"},
      {5, u"Preferred Resolution at Next Boot"},
      {7, u"Change Preferred Resolution for Next Boot"},
      {10, u"Discard Changes and Exit"},
  };
  for (auto &[id, text] : strings) EXPECT_EQ(std::u16string(text), StringOf(p.Core, PlatformHiiHandle, id));
  EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
}

TEST(PlatformStartup, PublishesAStoredPreferenceOnly) {
  struct Case {
    const char *Name;
    std::optional<std::vector<UINT8>> Stored;
    bool Published;
  };
  std::vector<UINT8> longer = RecordBytes(1280, 800);
  longer.insert(longer.end(), {1, 2, 3, 4});
  const Case cases[] = {
      {"none stored", std::nullopt, false},
      {"short", std::vector<UINT8>{0x00, 0x05, 0x00, 0x00}, false},
      {"exact", RecordBytes(1280, 800), true},
      {"longer", longer, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Platform p;
    if (c.Stored) {
      ASSERT_EQ(EFI_SUCCESS, p.Core.SetVariable(u"PlatformConfig", PlatformSettingsGuid, 7, *c.Stored));
    }
    ASSERT_EQ(EFI_SUCCESS, p.Start());
    std::vector<std::tuple<UINTN, UINT64, unsigned>> writes;
    // Writes are compared in order and as whole entries. A stored 1280x800 gives the width under
    // tokens 42 and 37, the height under 43 and 38, and last a one-byte 1 under token 54.
    for (const ConfigDbWrite &w : p.Db->Writes()) writes.push_back({w.token, w.value, w.bits});
    if (c.Published)
      EXPECT_EQ((std::vector<std::tuple<UINTN, UINT64, unsigned>>{
                    {42, 1280, 32}, {37, 1280, 32}, {43, 800, 32}, {38, 800, 32}, {54, 1, 8}}),
                writes);
    else EXPECT_TRUE(writes.empty());
    EXPECT_EQ(0u, p.Db->UnsupportedCalls());
    EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
  }
}

TEST(PlatformStartup, DatabaseRefusalsOrAbsenceDoNotStopStartUp) {
  {
    Platform p;
    p.StorePreference(1024, 768);
    p.Db->SetResult(EFI_INVALID_PARAMETER);
    ASSERT_EQ(EFI_SUCCESS, p.Start());
    // All five writes are still attempted although each is refused, so one refusal does not stop
    // the others.
    EXPECT_EQ(5u, p.Db->Writes().size());
    EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
  }
  {
    Platform p;
    // The database goes away before the driver starts, so there is nothing to publish to, and the
    // form must be offered all the same.
    p.Db.reset();
    p.StorePreference(1024, 768);
    ASSERT_EQ(EFI_SUCCESS, p.Start());
    EXPECT_TRUE(p.FormInstalled());
    EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
  }
}

// Each service is removed in turn. The stored preference and the installed output give the driver
// something to publish and to list, so the empty records below show that it stopped before either
// step.
TEST(PlatformStartup, WithoutAServiceItFailsBeforeInstallingAnything) {
  const std::pair<const char *, EFI_GUID> services[] = {
      {"HII string", EfiHiiStringProtocolGuid},
      {"HII database", EfiHiiDatabaseProtocolGuid},
      {"config routing", EfiHiiConfigRoutingProtocolGuid},
      {"device-path utilities", EfiDevicePathUtilitiesProtocolGuid},
  };
  for (auto &[name, guid] : services) {
    SCOPED_TRACE(name);
    Platform p;
    p.StorePreference(1024, 768);
    p.Output(kThreeModes).Install();
    // The interface pointer is kept so that the same service can be put back at the end of the
    // round.
    VOID *iface = p.Core.FindProtocol(p.Core.CoreHandle(), guid);
    ASSERT_EQ(EFI_SUCCESS, p.Core.UninstallProtocol(p.Core.CoreHandle(), guid, iface));
    p.Core.ClearCalls();
    EXPECT_EQ(EFI_NOT_FOUND, p.Start());
    EXPECT_FALSE(p.FormInstalled());
    EXPECT_EQ(0u, p.Core.CallCount("InstallMultipleProtocolInterfaces"));
    EXPECT_EQ(0u, p.Core.CallCount("CreateEvent"));
    EXPECT_TRUE(p.Db->Writes().empty());
    EXPECT_EQ(nullptr, p.Core.LoadedImage(p.Image)->Unload);
    EXPECT_TRUE(p.Outputs[0]->QueriedModes().empty());
    // InstallProtocol takes the address of a handle, so a local copy of the core handle is passed.
    EFI_HANDLE core = p.Core.CoreHandle();
    ASSERT_EQ(EFI_SUCCESS, p.Core.InstallProtocol(&core, guid, iface));
  }
}

// A handle whose loaded image protocol has no interface gives the driver
// nowhere to set its unload routine: it installs nothing.
TEST(PlatformStartup, WithoutALoadedImageInterfaceItInstallsNothing) {
  Platform p;
  EFI_HANDLE image = p.Core.CreateHandle("no loaded image");
  ASSERT_EQ(EFI_SUCCESS, p.Core.InstallProtocol(&image, EfiLoadedImageProtocolGuid, nullptr));
  // The entry point is called directly so that it receives this specially made handle as its
  // image.
  EXPECT_EQ(EFI_NOT_FOUND, PlatformSetupEntry(image, p.Core.SystemTable()));
  EXPECT_EQ(nullptr, p.Core.FindProtocol(image, EfiHiiConfigAccessProtocolGuid));
  EXPECT_TRUE(p.Core.PackageLists().empty());
}

TEST(PlatformStartup, FailuresAfterTheInstallUndoIt) {
  struct Case {
    const char *Service;
    EFI_STATUS Injected;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {"InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"HiiDatabase.NewPackageList", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"CreateEvent", EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"RegisterProtocolNotify", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Service);
    Platform p;
    // The count is taken before the start. In the RegisterProtocolNotify case the event already
    // exists when the failure comes, and an event left open would show as one too many.
    size_t events = p.Core.LiveEvents();
    p.Core.FailCall(c.Service, c.Injected);
    EXPECT_EQ(c.Expected, p.Start());
    EXPECT_FALSE(p.FormInstalled());
    EXPECT_EQ(nullptr, p.Core.FindProtocol(p.Image, EfiDevicePathProtocolGuid));
    EXPECT_TRUE(p.Core.PackageLists().empty());
    EXPECT_EQ(events, p.Core.LiveEvents());
    EXPECT_EQ(0u, p.Core.CallCount("SignalEvent"));
    EXPECT_EQ(0u, p.Core.OutstandingPoolBlocks());
    // A graphics output arriving now finds nobody watching.
    GraphicsOutputModel &gop = p.Output(kThreeModes);
    gop.Install();
    EXPECT_TRUE(gop.QueriedModes().empty());
  }
}

// ---- The hand-off table ----

TEST(PlatformStartup, PassesTheHandOffTableOnFromAWellFormedHob) {
  // Only the address of this variable matters: the HOB carries it, and the driver is expected to
  // install that very pointer. The content is never compared.
  static UINT64 table = 0x1234;
  const UINT64 address = reinterpret_cast<UINTN>(&table);
  std::vector<UINT8> pointer(8);
  memcpy(pointer.data(), &address, 8);
  std::vector<UINT8> name(16);
  memcpy(name.data(), &HandoffTableGuid, 16);
  std::vector<UINT8> otherName = name;
  // One flipped bit gives a GUID that differs from the right one as little as possible, so a
  // comparison of only some of its bytes could be caught.
  otherName[0] ^= 1;
  auto nameAnd = [&](const std::vector<UINT8> &data) {
    std::vector<UINT8> v = name;
    v.insert(v.end(), data.begin(), data.end());
    return v;
  };
  const EFI_GUID other = *reinterpret_cast<const EFI_GUID *>(otherName.data());

  struct Case {
    const char *Name;
    bool HobList;
    std::function<void(HobListModel &)> Fill;
    bool Installed;
  };
  // The lengths come from the layout: 8 bytes of header, 16 of GUID and 8 of pointer make 32. A
  // HOB of 24 bytes has no pointer, one of 31 lacks its last byte, and both must be ignored.
  const Case cases[] = {
      {"no HOB list", false, [](HobListModel &) {}, false},
      {"no hand-off HOB", true, [&](HobListModel &h) { h.AddGuidHob(other, pointer); }, false},
      {"after other HOBs", true,
       [&](HobListModel &h) {
         h.AddGuidHob(other, pointer);
         h.AddRawHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48, std::vector<UINT8>(40, 0));
         h.AddGuidHob(HandoffTableGuid, pointer);
       },
       true},
      {"HOB of 24 bytes", true, [&](HobListModel &h) { h.AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, 24, name); }, false},
      {"HOB of 31 bytes", true,
       [&](HobListModel &h) {
         h.AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, 31, nameAnd({1, 2, 3, 4, 5, 6, 7}));
       },
       false},
      {"HOB of 32 bytes", true,
       [&](HobListModel &h) { h.AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, 32, nameAnd(pointer)); }, true},
      {"a HOB of length 0 before it", true,
       [&](HobListModel &h) {
         // Stepping on by a length of 0 would never leave this HOB, so the walk has to end here
         // and the good HOB behind it is not reached.
         h.AddRawHob(EFI_HOB_TYPE_UNUSED, 0, {});
         h.AddGuidHob(HandoffTableGuid, pointer);
       },
       false},
      // Stepping by its length would land right on the hand-off HOB.
      {"a HOB of length 4 before it", true,
       [&](HobListModel &h) {
         // Four bytes are fewer than the eight of a HOB header, so such a length cannot be valid
         // and ends the walk, unlike the short GUID HOB below.
         h.AddBytes({0xFE, 0xFF, 0x04, 0x00});
         h.AddGuidHob(HandoffTableGuid, pointer);
       },
       false},
      {"a GUID HOB too short for its name", true,
       [&](HobListModel &h) {
         // Sixteen bytes hold the header and half a GUID. The length is still good for stepping
         // on, so this HOB is skipped and the next one found.
         h.AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, 16, std::vector<UINT8>(8, 0));
         h.AddGuidHob(HandoffTableGuid, pointer);
       },
       true},
      // The walk ends where the hand-off table says the list ends, or at an
      // end HOB before that: no HOB length leads it past them.
      {"a HOB reaching past the end of the list before it", true,
       [&](HobListModel &h) {
         h.AddRawHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0x1000, {});
         h.AddGuidHob(HandoffTableGuid, pointer);
       },
       false},
      {"an end HOB before it", true,
       [&](HobListModel &h) {
         h.AddRawHob(EFI_HOB_TYPE_END_OF_HOB_LIST, 8, {});
         h.AddGuidHob(HandoffTableGuid, pointer);
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Platform p;
    c.Fill(p.Hobs);
    if (c.HobList) p.Hobs.Install(p.Core);
    // The calls are cleared after the HOB list is in place, so the count of
    // InstallConfigurationTable below belongs to the driver alone.
    p.Core.ClearCalls();
    ASSERT_EQ(EFI_SUCCESS, p.Start());
    EXPECT_EQ(c.Installed ? &table : nullptr, p.Core.FindConfigurationTable(HandoffTableGuid));
    EXPECT_EQ(c.Installed ? 1u : 0u, p.Core.CallCount("InstallConfigurationTable"));
    EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
  }
}

TEST(PlatformStartup, TheFirstHandOffHobWins) {
  static UINT64 first = 1, second = 2;
  Platform p;
  // Both HOBs are well formed and carry the same GUID. They are added in this order, and only the
  // pointer tells which one was taken.
  for (UINT64 *t : {&first, &second}) {
    UINT64 a = reinterpret_cast<UINTN>(t);
    std::vector<UINT8> data(8);
    memcpy(data.data(), &a, 8);
    p.Hobs.AddGuidHob(HandoffTableGuid, data);
  }
  p.Hobs.Install(p.Core);
  ASSERT_EQ(EFI_SUCCESS, p.Start());
  EXPECT_EQ(&first, p.Core.FindConfigurationTable(HandoffTableGuid));
  EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
}

// ---- The resolution list ----

TEST(PlatformResolutions, TheOneOfOffersEveryModeInOrder) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "output installed before start-up" : "output installed after start-up");
    Platform p;
    // 800x600 appears twice on purpose: the list and the options must keep both, since dropping
    // one would shift the positions after it.
    GraphicsOutputModel &gop = p.Output({{640, 480}, {800, 600}, {1024, 768}, {800, 600}});
    if (before) gop.Install();
    // Counted before the start, so the equality checked later means that the watch event was
    // opened and closed again.
    size_t events = p.Core.LiveEvents();
    ASSERT_EQ(EFI_SUCCESS, p.Start());
    if (!before) {
      EXPECT_TRUE(OfferedModes(p.Core).empty());
      EXPECT_NE(nullptr, PlatformGraphicsOutputEvent);
      gop.Install();
    }
    EXPECT_EQ((std::vector<std::pair<UINT32, UINT32>>{{640, 480}, {800, 600}, {1024, 768}, {800, 600}}),
              Pairs(ListedModes()));
    EXPECT_EQ((std::vector<std::u16string>{u"640x480", u"800x600", u"1024x768", u"800x600"}), OfferedModes(p.Core));
    std::optional<quna::Form> form = PlatformForm(p.Core);
    ASSERT_TRUE(form.has_value());
    ASSERT_EQ(5u, form->statements.size());
    EXPECT_EQ(StatementKind::Label, form->statements[1].kind);
    // The one-of stands right behind the label, and the two exits move down by one. Its four bytes
    // at offset 32 are the index that RouteConfig reads.
    const Statement &oneOf = form->statements[2];
    EXPECT_EQ(StatementKind::OneOf, oneOf.kind);
    EXPECT_EQ(2, oneOf.question_id);
    EXPECT_EQ(1, oneOf.var_store_id);
    EXPECT_EQ(32, oneOf.var_offset);
    EXPECT_EQ(4, oneOf.width);
    EXPECT_EQ(7, oneOf.prompt);
    EXPECT_EQ(8, oneOf.help);
    EXPECT_EQ(3, form->statements[3].question_id);
    // The watch is over: its event is closed, and later outputs are not looked at.
    EXPECT_EQ(nullptr, PlatformGraphicsOutputEvent);
    EXPECT_EQ(events, p.Core.LiveEvents());
    GraphicsOutputModel &late = p.Output({{1920, 1080}});
    late.Install();
    EXPECT_TRUE(late.QueriedModes().empty());
    EXPECT_EQ(4u, ResolutionCount);
    EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
  }
}

// Of the outputs installed before start-up, the first that can be listed
// gives the list and the one-of; the next is not looked at.
TEST(PlatformResolutions, TheFirstEarlierOutputWins) {
  Platform p;
  GraphicsOutputModel &first = p.Output(kThreeModes);
  GraphicsOutputModel &second = p.Output({{1920, 1080}});
  ASSERT_EQ(EFI_SUCCESS, first.Install());
  ASSERT_EQ(EFI_SUCCESS, second.Install());
  ASSERT_EQ(EFI_SUCCESS, p.Start());
  EXPECT_EQ((std::vector<std::pair<UINT32, UINT32>>{{640, 480}, {800, 600}, {1024, 768}}), Pairs(ListedModes()));
  EXPECT_EQ((std::vector<std::u16string>{u"640x480", u"800x600", u"1024x768"}), OfferedModes(p.Core));
  // No mode was even queried on the second output, which proves that the search ended with the
  // first success rather than overwriting the list later.
  EXPECT_TRUE(second.QueriedModes().empty());
  EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
}

TEST(PlatformResolutions, AnOutputThatCannotBeListedIsSkipped) {
  struct Case {
    const char *Name;
    std::function<void(Platform &)> FirstOutput;
  };
  // Each case breaks a later stage than querying can reveal on its own: the query, an empty set of
  // modes, the option texts, and the form update. After any of them the driver must look as if no
  // output had come.
  const Case cases[] = {
      {"second mode query fails",
       [](Platform &p) {
         GraphicsOutputModel &g = p.Output(kThreeModes);
         g.FailQueryMode(1);
         g.Install();
         EXPECT_EQ((std::vector<UINT32>{0, 1}), g.QueriedModes());
       }},
      {"no modes", [](Platform &p) { p.Output({}).Install(); }},
      // The first refusal ends the attempt: no string is stored for the rest.
      {"strings refused",
       [](Platform &p) {
         p.Core.FailCall("HiiString.NewString", EFI_OUT_OF_RESOURCES, 2);
         p.Core.ClearCalls();
         p.Output(kThreeModes).Install();
         EXPECT_EQ(2u, p.Core.CallCount("HiiString.NewString"));
       }},
      {"form update refused",
       [](Platform &p) {
         p.Core.FailCall("HiiDatabase.UpdatePackageList", EFI_OUT_OF_RESOURCES);
         p.Output(kThreeModes).Install();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Platform p;
    ASSERT_EQ(EFI_SUCCESS, p.Start());
    // The count is taken after the start and before the bad output, so a partly built list that
    // was not freed would show up below.
    size_t blocks = p.Core.OutstandingPoolBlocks();
    c.FirstOutput(p);
    EXPECT_EQ(0u, ResolutionCount);
    EXPECT_EQ(nullptr, ResolutionList);
    EXPECT_TRUE(OfferedModes(p.Core).empty());
    EXPECT_NE(nullptr, PlatformGraphicsOutputEvent);
    EXPECT_EQ(blocks, p.Core.OutstandingPoolBlocks());
    // Before the list exists, nothing can be submitted.
    EFI_STRING progress = nullptr;
    EXPECT_EQ(EFI_INVALID_PARAMETER,
              PlatformSetupRouteConfig(&PlatformConfigAccess, ChooseIndex(0).c_str(), &progress));

    // A good output after the bad one must be listed in full, with its first mode at index 0, and
    // must end the watch.
    p.Output({{1280, 720}, {1920, 1080}}).Install();
    EXPECT_EQ((std::vector<std::pair<UINT32, UINT32>>{{1280, 720}, {1920, 1080}}), Pairs(ListedModes()));
    EXPECT_EQ((std::vector<std::u16string>{u"1280x720", u"1920x1080"}), OfferedModes(p.Core));
    EXPECT_EQ(nullptr, PlatformGraphicsOutputEvent);
    EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
  }
}

TEST(PlatformResolutions, AFailedQueryLeavesNoStringsBehind) {
  Platform p;
  GraphicsOutputModel &broken = p.Output(kThreeModes);
  broken.FailQueryMode(1);
  broken.Install();
  p.Output({{1280, 720}, {1920, 1080}}).Install();
  ASSERT_EQ(EFI_SUCCESS, p.Start());  // both were there before start-up
  std::optional<quna::Form> form = PlatformForm(p.Core);
  ASSERT_TRUE(form.has_value());
  const Statement *oneOf = OneOfIn(*form);
  ASSERT_NE(nullptr, oneOf);
  ASSERT_EQ(2u, oneOf->options.size());
  // The options' strings are the first ones created after the stored ten.
  EXPECT_EQ(11, oneOf->options[0].text);
  EXPECT_EQ(12, oneOf->options[1].text);
  EXPECT_FALSE(StringOf(p.Core, PlatformHiiHandle, 13).has_value());
  EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
}

// ---- Unload ----

TEST(PlatformUnload, RemovesEverythingBeforeAndAfterAList) {
  for (bool withList : {false, true}) {
    SCOPED_TRACE(withList ? "after a list" : "before a list");
    Platform p;
    size_t events = p.Core.LiveEvents();
    size_t blocks = p.Core.OutstandingPoolBlocks();
    ASSERT_EQ(EFI_SUCCESS, p.Start());
    // The one extra event is the watch for graphics outputs.
    EXPECT_EQ(events + 1, p.Core.LiveEvents());
    if (withList) p.Output(kThreeModes).Install();
    EXPECT_EQ(withList ? 3u : 0u, ResolutionCount);
    p.Core.ClearCalls();
    EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
    // The two states need different cleaning up. Before a list the watch event is still open and
    // there is no list to free; after a list the event has already been closed and one block has
    // to be freed.
    EXPECT_EQ(withList ? 0u : 1u, p.Core.CallCount("CloseEvent"));
    EXPECT_EQ(withList ? 1u : 0u, p.Core.CallCount("FreePool"));
    EXPECT_EQ(events, p.Core.LiveEvents());
    EXPECT_EQ(blocks, p.Core.OutstandingPoolBlocks());
    EXPECT_TRUE(p.Core.PackageLists().empty());
    EXPECT_FALSE(p.FormInstalled());
    EXPECT_EQ(nullptr, p.Core.FindProtocol(p.Image, EfiDevicePathProtocolGuid));
    EXPECT_EQ(0u, ResolutionCount);
    // No watch is left: a graphics output arriving now is not looked at.
    GraphicsOutputModel &late = p.Output({{800, 600}});
    late.Install();
    EXPECT_TRUE(late.QueriedModes().empty());
  }
}

TEST(PlatformUnload, AFailedUninstallChangesNothing) {
  for (bool withList : {false, true}) {
    SCOPED_TRACE(withList ? "after a list" : "before a list");
    Platform p;
    ASSERT_EQ(EFI_SUCCESS, p.Start());
    if (withList) p.Output(kThreeModes).Install();
    size_t events = p.Core.LiveEvents();
    // The uninstall has to succeed before anything else is torn down. If the package list or the
    // resolutions went first, the form would stay installed with nothing behind it.
    p.Core.FailCall("UninstallMultipleProtocolInterfaces", EFI_ACCESS_DENIED);
    EXPECT_EQ(EFI_ACCESS_DENIED, p.Core.UnloadImage(p.Image));
    EXPECT_TRUE(p.FormInstalled());
    EXPECT_EQ(1u, p.Core.PackageLists().size());
    EXPECT_EQ(events, p.Core.LiveEvents());
    EXPECT_EQ(withList ? 3u : 0u, ResolutionCount);
    // The form still works, so the browser may go on using it.
    p.StorePreference(1024, 768);
    EFI_STRING progress = nullptr, results = nullptr;
    EXPECT_EQ(EFI_SUCCESS, PlatformSetupExtractConfig(&PlatformConfigAccess, nullptr, &progress, &results));
    p.Core.HostFreePool(results);
    if (!withList) {
      // An output arriving after the refused unload must still be listed, which shows that the
      // watch was left armed.
      p.Output(kThreeModes).Install();
      EXPECT_EQ(3u, ResolutionCount);
    }
    // The injected failure is used up, so a second attempt must complete the unload normally.
    EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
    EXPECT_TRUE(p.Core.PackageLists().empty());
  }
}

// ---- Allocation sweeps ----

// Whatever failed, the driver is in one of its two consistent states.
void ExpectConsistent(Platform &p, size_t Modes) {
  // Either the list, the one-of and a closed watch exist together, or none of the list exists and
  // the watch is still open. A mixture would let the form submit indexes with no list, or leave
  // the driver waiting for nothing.
  if (ResolutionCount != 0) {
    EXPECT_EQ(Modes, ResolutionCount);
    EXPECT_EQ(Modes, OfferedModes(p.Core).size());
    EXPECT_EQ(nullptr, PlatformGraphicsOutputEvent);
  } else {
    EXPECT_EQ(nullptr, ResolutionList);
    EXPECT_TRUE(OfferedModes(p.Core).empty());
    EXPECT_NE(nullptr, PlatformGraphicsOutputEvent);
  }
}

TEST(PlatformSweep, EntryPointUnderEachAllocationFailure) {
  AllocationSweep sweep;
  while (sweep.Next()) {
    SCOPED_TRACE(sweep.Label());
    Platform p;
    p.StorePreference(1024, 768);
    // These eight bytes are passed on as a table address. The test never reads through it.
    std::vector<UINT8> data(8, 0x11);
    p.Hobs.AddGuidHob(HandoffTableGuid, data);
    p.Hobs.Install(p.Core);
    p.Output(kThreeModes).Install();  // handled inside the entry point
    // Both baselines are taken after the set-up and before the start, so they hold for a failed
    // start as well as for a start followed by an unload.
    size_t blocks = p.Core.OutstandingPoolBlocks();
    size_t events = p.Core.LiveEvents();
    EFI_STATUS status = EFI_DEVICE_ERROR;
    sweep.Run(p.Core, [&] { status = p.Start(); });
    if (!sweep.Faulted()) {
      ASSERT_EQ(EFI_SUCCESS, status);
      ASSERT_EQ(3u, ResolutionCount);
    }
    // A failed allocation does not always fail the start: the driver may come up without a list,
    // still watching. That is why the status, not the fault, decides which checks apply.
    if (status == EFI_SUCCESS) {
      EXPECT_TRUE(p.FormInstalled());
      ExpectConsistent(p, 3);
      EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
    } else {
      EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
      EXPECT_FALSE(p.FormInstalled());
      EXPECT_TRUE(p.Core.PackageLists().empty());
    }
    EXPECT_EQ(events, p.Core.LiveEvents());
    EXPECT_EQ(blocks, p.Core.OutstandingPoolBlocks());
  }
}

TEST(PlatformSweep, ResolutionListUnderEachAllocationFailure) {
  AllocationSweep sweep;
  while (sweep.Next()) {
    SCOPED_TRACE(sweep.Label());
    Platform p;
    // Counted before the start because the comparison comes after the unload, when the driver must
    // hold nothing.
    size_t blocks = p.Core.OutstandingPoolBlocks();
    ASSERT_EQ(EFI_SUCCESS, p.Start());
    GraphicsOutputModel &gop = p.Output(kThreeModes);
    // Only the arrival of the output is swept. The start above runs without failures, so each
    // fault falls in the building of the list or in the model's own installation.
    sweep.Run(p.Core, [&] { gop.Install(); });
    if (!sweep.Faulted()) {
      ASSERT_EQ(3u, ResolutionCount);
    }
    ExpectConsistent(p, 3);
    // A failed attempt leaves the watch armed for the next output.
    if (ResolutionCount == 0) {
      p.Output({{1280, 720}}).Install();
      ExpectConsistent(p, 1);
      EXPECT_EQ(1u, ResolutionCount);
    }
    EXPECT_EQ(EFI_SUCCESS, p.Core.UnloadImage(p.Image));
    EXPECT_EQ(blocks, p.Core.OutstandingPoolBlocks());
  }
}

}  // namespace
}  // namespace quna
