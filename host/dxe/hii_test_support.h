// What the tests of the HII services share: package, string block and list
// builders, a vendor device path, configuration headers as the support
// library builds them, and a core with the database and string protocols.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "support/uefi/system_guids.h"

namespace hii_test {

using quna::DxeCore;
using Bytes = std::vector<UINT8>;

// The VLAN form's package list, and a vendor node's GUID of no interface.
inline constexpr const EFI_GUID &kListGuid = VlanFormSetGuid;
inline constexpr EFI_GUID kVenGuid = {0x5A3C9E21, 0x7B44, 0x4E0D, {0x8C, 0x1F, 0x62, 0xD0, 0x93, 0xAE, 0x15, 0x7B}};

inline void Put(Bytes &b, std::initializer_list<UINT8> x) { b.insert(b.end(), x); }
// Low byte first, as the package formats want it: 0x0102 is stored as 02 01.
inline void Put16(Bytes &b, UINT16 v) { Put(b, {(UINT8)v, (UINT8)(v >> 8)}); }

// The length takes 24 bits and counts the 4 header bytes, so a body of 4 bytes starts with 08 00
// 00 and then the type.
inline Bytes Package(UINT8 type, const Bytes &body) {
  Bytes p;
  UINT32 len = (UINT32)body.size() + 4;
  Put(p, {(UINT8)len, (UINT8)(len >> 8), (UINT8)(len >> 16), type});
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// The block type, the characters at 2 bytes each, and a zero character: "One" makes 1 + 6 + 2 = 9
// bytes.
inline Bytes Ucs2(const char16_t *text) {
  Bytes b = {EFI_HII_SIBT_STRING_UCS2};
  for (; *text; ++text) Put16(b, *text);
  Put16(b, 0);
  return b;
}
inline Bytes Skip1(UINT8 n) { return {EFI_HII_SIBT_SKIP1, n}; }
inline Bytes Skip2(UINT16 n) { return {EFI_HII_SIBT_SKIP2, (UINT8)n, (UINT8)(n >> 8)}; }
inline Bytes Dup(UINT16 id) { return {EFI_HII_SIBT_DUPLICATE, (UINT8)id, (UINT8)(id >> 8)}; }
// StringPackage does not add this by itself: callers put it in the blocks, and can place more
// bytes after it.
inline Bytes End() { return {EFI_HII_SIBT_END}; }

inline Bytes StringPackage(const char *language, std::vector<Bytes> blocks) {
  Bytes body(42, 0);  // HdrSize, StringInfoOffset, LanguageWindow, LanguageName
  // Offsets count from the start of the package, so the 4 bytes that Package puts in front are
  // included: 4 + 42 = 46, plus the language and its terminator. For "en-US" that is 52, which is
  // both the header's size and where the blocks begin.
  UINT32 hdr = 46 + (UINT32)strlen(language) + 1;
  memcpy(&body[0], &hdr, 4);
  memcpy(&body[4], &hdr, 4);
  body.insert(body.end(), language, language + strlen(language) + 1);
  for (const Bytes &b : blocks) body.insert(body.end(), b.begin(), b.end());
  return Package(EFI_HII_PACKAGE_STRINGS, body);
}

// The marker makes two form packages differ, so a test can tell which one it got back.
inline Bytes FormPackage(UINT8 marker) { return Package(EFI_HII_PACKAGE_FORMS, {0x29, 0x02, marker, marker}); }

// GUID, total length, packages, then an end package. The length is filled in last because it
// covers everything, the end package too; a list of no packages is 24 bytes.
inline Bytes List(std::vector<Bytes> packages, const EFI_GUID &guid = kListGuid) {
  Bytes l(20);
  memcpy(l.data(), &guid, 16);
  for (const Bytes &p : packages) l.insert(l.end(), p.begin(), p.end());
  Put(l, {4, 0, 0, EFI_HII_PACKAGE_END});
  UINT32 total = (UINT32)l.size();
  memcpy(&l[16], &total, 4);
  return l;
}
// A view of the caller's bytes, good only while they live and do not move. A temporary list lasts
// until the end of the call it is passed to.
inline const EFI_HII_PACKAGE_LIST_HEADER *Hdr(const Bytes &b) {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(b.data());
}

// The node's length of 20 is its 4 header bytes plus the GUID; the end node brings the path to 24
// bytes.
inline Bytes VendorPath() {
  Bytes p = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const UINT8 *g = reinterpret_cast<const UINT8 *>(&kVenGuid);
  p.insert(p.end(), g, g + 16);
  Put(p, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}

// Members are initialized in the order declared, and this one relies on it: the protocols need
// core, and driver needs both core and path.
struct Hii : ::testing::Test {
  DxeCore core;
  EFI_HII_DATABASE_PROTOCOL *db = core.HiiDatabase();
  EFI_HII_STRING_PROTOCOL *str = core.HiiString();
  Bytes path = VendorPath();
  EFI_HANDLE driver = core.CreateDeviceHandle(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), "Driver");

  // Asks for the size with an empty buffer first, then exports into exactly that many bytes and
  // checks that the size did not change.
  Bytes Export(EFI_HII_HANDLE h) {
    UINTN size = 0;
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL, db->ExportPackageLists(db, h, &size, nullptr));
    Bytes out(size);
    EXPECT_EQ(EFI_SUCCESS,
              db->ExportPackageLists(db, h, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(out.data())));
    EXPECT_EQ(out.size(), size);
    return out;
  }
  EFI_HII_HANDLE Register(const Bytes &list, EFI_HANDLE handle) {
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(EFI_SUCCESS, db->NewPackageList(db, Hdr(list), handle, &h));
    return h;
  }
};

// Widens byte by byte, which is right for ASCII text only.
inline std::u16string U(const std::string &s) { return std::u16string(s.begin(), s.end()); }
inline std::string A(const CHAR16 *s) { return quna::DxeUtf8(s); }

// A header as the support library builds it: GUID bytes in memory order,
// NAME as 4 hex digits per character, PATH as 2 per byte.
inline std::string Header(const EFI_GUID &g, const char *name, const Bytes &path) {
  char b[8];
  std::string s = "GUID=";
  for (int i = 0; i < 16; ++i) {
    snprintf(b, sizeof b, "%02x", reinterpret_cast<const UINT8 *>(&g)[i]);
    s += b;
  }
  s += "&NAME=";
  for (const char *p = name; *p; ++p) {
    // The cast keeps a character above 0x7F from being sign-extended to eight digits. "Data"
    // becomes 0044006100740061.
    snprintf(b, sizeof b, "%04x", (unsigned char)*p);
    s += b;
  }
  s += "&PATH=";
  for (UINT8 x : path) {
    snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

}  // namespace hii_test
