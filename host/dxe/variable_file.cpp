/*
 * Turns variables into one checksummed byte image and back, and puts such bytes on disk in place
 * of an older file. The image is a signature, a version, a count, one record per non-volatile
 * variable with data, and a closing CRC-32. Parsing checks the CRC before it walks the records, so
 * the bounds checks that follow catch images whose lengths are wrong although their checksum fits.
 * Replacement writes and syncs a temporary file first and renames it over the target last, so the
 * path names either the old bytes or the complete new ones.
 */
#include "host/dxe/variable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

constexpr char kFileMagic[8] = {'Q', 'U', 'N', 'A', 'V', 'A', 'R', 'S'};
constexpr UINT32 kFileVersion = 1;
// mkstemp's 0600 would hide the store from its other readers.
constexpr mode_t kStoreMode = 0644;

// Least significant byte first, whatever the host's order: 0x0102 becomes 02 01 00 00.
void Put32(std::vector<UINT8> &out, UINT32 v) {
  for (int i = 0; i < 4; ++i) out.push_back((UINT8)(v >> (8 * i)));
}

struct Reader {
  const std::vector<UINT8> &b;
  size_t at = 0;
  // The subtraction is unsigned, so at must never pass the CRC's offset. Callers keep to that by
  // asking Need before each read that the minimum file size does not already cover.
  bool Need(size_t n) const { return n <= b.size() - 4 - at; }  // the CRC is not content
  UINT32 Get32() {
    UINT32 v = 0;
    for (int i = 0; i < 4; ++i) v |= (UINT32)b[at + i] << (8 * i);
    at += 4;
    return v;
  }
};

// A write may take fewer bytes than asked, so the loop goes on from where it stopped. With n of 0
// it succeeds without writing.
bool WriteAll(int fd, const UINT8 *p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string DirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<UINT8> SerializeVariables(const std::vector<Variable> &vars) {
  std::vector<UINT8> out(kFileMagic, kFileMagic + 8);
  Put32(out, kFileVersion);
  // An empty variable (only PutVariable makes one) is no stored variable.
  auto stored = [](const Variable &v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) && !v.data.empty(); };
  UINT32 count = 0;
  // Counted with the same test that picks the records below, as the parser refuses a count that
  // differs from them.
  for (const Variable &v : vars) count += stored(v);
  Put32(out, count);
  for (const Variable &v : vars) {
    if (!stored(v)) continue;
    Put32(out, (UINT32)v.name.size());
    for (char16_t c : v.name) {
      out.push_back((UINT8)c);
      out.push_back((UINT8)(c >> 8));
    }
    const UINT8 *g = reinterpret_cast<const UINT8 *>(&v.guid);
    out.insert(out.end(), g, g + 16);
    Put32(out, v.attributes);
    Put32(out, (UINT32)v.data.size());
    out.insert(out.end(), v.data.begin(), v.data.end());
  }
  // A single variable with a one-unit name and one data byte gives 16 + 31 + 4 = 51 bytes.
  Put32(out, Crc32(out.data(), out.size()));
  return out;
}

// *out is assigned only on success; a refused image leaves it as it was and sets *error.
bool ParseVariables(const std::vector<UINT8> &b, std::vector<Variable> *out, std::string *error) {
  if (b.size() < 8 + 4 + 4 + 4) {
    *error = "truncated (" + std::to_string(b.size()) + " bytes, shorter than an empty store)";
    return false;
  }
  if (memcmp(b.data(), kFileMagic, 8) != 0) {
    *error = "not a variable store (no QUNAVARS signature)";
    return false;
  }
  UINT32 stored = 0;
  for (int i = 0; i < 4; ++i) stored |= (UINT32)b[b.size() - 4 + i] << (8 * i);
  if (Crc32(b.data(), b.size() - 4) != stored) {
    *error = "corrupt or truncated (CRC-32 mismatch over " + std::to_string(b.size()) + " bytes)";
    return false;
  }
  Reader r{b, 8};
  if (r.Get32() != kFileVersion) {
    *error = "unknown version";
    return false;
  }
  UINT32 count = r.Get32();
  std::vector<Variable> vars;
  for (UINT32 i = 0; i < count; ++i) {
    Variable v;
    // Leaves the loop with too few variables, which the count check after it reports.
    if (!r.Need(4)) break;
    UINT32 name_units = r.Get32();
    // The 24 bytes are the GUID, the attributes and the data size. Widening before doubling keeps
    // a huge name_units from wrapping in 32 bits.
    if (name_units == 0 || !r.Need((size_t)name_units * 2 + 16 + 8)) {
      *error = "variable " + std::to_string(i) + " runs past the end of the file";
      return false;
    }
    for (UINT32 k = 0; k < name_units; ++k) v.name += (char16_t)(b[r.at + 2 * k] | (b[r.at + 2 * k + 1] << 8));
    r.at += (size_t)name_units * 2;
    memcpy(&v.guid, &b[r.at], 16);
    r.at += 16;
    v.attributes = r.Get32();
    UINT32 size = r.Get32();
    if (!r.Need(size)) {
      *error = "the data of variable " + std::to_string(i) + " runs past the end of the file";
      return false;
    }
    v.data.assign(b.begin() + r.at, b.begin() + r.at + size);
    r.at += size;
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE) || (v.attributes & ~kKnownVariableAttributes) || v.data.empty()) {
      *error = "variable " + std::to_string(i) + " has attributes or a size that no stored variable has";
      return false;
    }
    vars.push_back(std::move(v));
  }
  // Also refuses bytes left between the last record and the CRC.
  if (vars.size() != count || r.at != b.size() - 4) {
    *error = "its variable count does not match its contents";
    return false;
  }
  *out = std::move(vars);
  return true;
}

bool ReplaceFile(const std::string &path, const std::vector<UINT8> &bytes,
                 const std::function<void(const char *)> &hook, std::string *error) {
  // Placed beside the target because rename cannot cross file systems.
  std::string temp = path + kVariableTempInfix + "-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + strerror(errno);
    return false;
  }
  fchmod(fd, kStoreMode);
  size_t half = bytes.size() / 2;
  bool ok = WriteAll(fd, bytes.data(), half);
  if (ok && hook) hook("partial");
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && WriteAll(fd, bytes.data() + half, bytes.size() - half) && fsync(fd) == 0;
  // The reason of the first failure, before close or unlink can change errno.
  int reason = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  if (!ok) {
    *error = "cannot write " + temp + ": " + strerror(reason);
    unlink(temp.c_str());
    return false;
  }
  if (hook) hook("written");
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temp + ": " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself durable. The new file is already in place, so
  // the outcome here does not alter the result.
  int dir = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  if (hook) hook("renamed");
  return true;
}

}  // namespace quna
