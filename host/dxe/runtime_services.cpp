// Runtime services: the variable store (in memory, and optionally in a file
// that is replaced atomically) and ResetSystem, which ends the scenario.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

// What one variable may take of the store.
constexpr size_t kMaxNameUnits = 1024, kMaxDataSize = 64 * 1024;

constexpr UINT32 kKnownAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The variable file: "QUNAVARS", a 32-bit version (1) and count, then per
// variable its name length in code units, the name (UCS-2, no terminator),
// the vendor GUID, the attributes, the data size and the data; last a CRC-32
// of everything before it. All numbers little-endian.
constexpr char kFileMagic[8] = {'Q', 'U', 'N', 'A', 'V', 'A', 'R', 'S'};
constexpr UINT32 kFileVersion = 1;

// A replacement is written to "<store>.tmp-XXXXXX" (mkstemp), so that two
// writers never share a temporary file.
constexpr char kTempInfix[] = ".tmp";
// The state folder's parts.
constexpr char kStoreName[] = "variables.bin";
constexpr char kLockName[] = "lock";
constexpr mode_t kStoreMode = 0644;

void Put32(std::vector<UINT8> &out, UINT32 v) {
  for (int i = 0; i < 4; ++i) out.push_back((UINT8)(v >> (8 * i)));
}

std::vector<UINT8> Serialize(const std::vector<Variable> &vars) {
  std::vector<UINT8> out(kFileMagic, kFileMagic + 8);
  Put32(out, kFileVersion);
  // An empty variable (only PutVariable makes one) is no stored variable.
  auto stored = [](const Variable &v) { return (v.Attributes & EFI_VARIABLE_NON_VOLATILE) && !v.Data.empty(); };
  UINT32 count = 0;
  for (const Variable &v : vars) count += stored(v);
  Put32(out, count);
  for (const Variable &v : vars) {
    if (!stored(v)) continue;
    Put32(out, (UINT32)v.Name.size());
    for (char16_t c : v.Name) {
      out.push_back((UINT8)c);
      out.push_back((UINT8)(c >> 8));
    }
    const UINT8 *g = reinterpret_cast<const UINT8 *>(&v.Guid);
    out.insert(out.end(), g, g + 16);
    Put32(out, v.Attributes);
    Put32(out, (UINT32)v.Data.size());
    out.insert(out.end(), v.Data.begin(), v.Data.end());
  }
  Put32(out, Crc32(out.data(), out.size()));
  return out;
}

struct Reader {
  const std::vector<UINT8> &B;
  size_t At = 0;
  bool Need(size_t n) const { return n <= B.size() - 4 - At; }  // the CRC is not content
  UINT32 Get32() {
    UINT32 v = 0;
    for (int i = 0; i < 4; ++i) v |= (UINT32)B[At + i] << (8 * i);
    At += 4;
    return v;
  }
};

bool Parse(const std::vector<UINT8> &b, std::vector<Variable> *out, std::string *error) {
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
    if (!r.Need(4)) break;
    UINT32 nameUnits = r.Get32();
    if (nameUnits == 0 || !r.Need((size_t)nameUnits * 2 + 16 + 8)) {
      *error = "variable " + std::to_string(i) + " runs past the end of the file";
      return false;
    }
    for (UINT32 k = 0; k < nameUnits; ++k) v.Name += (char16_t)(b[r.At + 2 * k] | (b[r.At + 2 * k + 1] << 8));
    r.At += (size_t)nameUnits * 2;
    memcpy(&v.Guid, &b[r.At], 16);
    r.At += 16;
    v.Attributes = r.Get32();
    UINT32 size = r.Get32();
    if (!r.Need(size)) {
      *error = "the data of variable " + std::to_string(i) + " runs past the end of the file";
      return false;
    }
    v.Data.assign(b.begin() + r.At, b.begin() + r.At + size);
    r.At += size;
    if (!(v.Attributes & EFI_VARIABLE_NON_VOLATILE) || (v.Attributes & ~kKnownAttributes) || v.Data.empty()) {
      *error = "variable " + std::to_string(i) + " has attributes or a size that no stored variable has";
      return false;
    }
    vars.push_back(std::move(v));
  }
  if (vars.size() != count || r.At != b.size() - 4) {
    *error = "its variable count does not match its contents";
    return false;
  }
  *out = std::move(vars);
  return true;
}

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

std::string DirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Replaces the file atomically: the new store goes to a temporary file next to
// it, which is synced and then renamed over the old one (and the directory
// synced), so that a crash at any moment leaves the old or the new store.
bool DxeCoreState::SaveVariableFile(std::string *Error) {
  if (VariableFile.empty()) return true;
  std::vector<UINT8> bytes = Serialize(Variables);
  std::string temp = VariableFile + kTempInfix + "-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *Error = "cannot create " + temp + ": " + strerror(errno);
    return false;
  }
  fchmod(fd, kStoreMode);  // mkstemp's 0600 would hide the store from its other readers
  size_t half = bytes.size() / 2;
  bool ok = WriteAll(fd, bytes.data(), half);
  if (ok && FileHook) FileHook("partial");
  ok = ok && WriteAll(fd, bytes.data() + half, bytes.size() - half) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    *Error = "cannot write " + temp + ": " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  if (FileHook) FileHook("written");
  if (rename(temp.c_str(), VariableFile.c_str()) != 0) {
    *Error = "cannot rename " + temp + ": " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  int dir = open(DirectoryOf(VariableFile).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  if (FileHook) FileHook("renamed");
  return true;
}

Variable *DxeCoreState::FindVar(const CHAR16 *Name, const EFI_GUID &Guid) {
  for (Variable &v : Variables)
    if (GuidEqual(v.Guid, Guid) && v.Name == Name) return &v;
  return nullptr;
}

EFI_STATUS DxeCoreState::SetVar(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                                const VOID *Data) {
  if (!Name || !Name[0] || !Guid) return EFI_INVALID_PARAMETER;
  if (Size && !Data) return EFI_INVALID_PARAMETER;
  // Only the three basic attributes exist here (no authenticated or append
  // writes); RUNTIME_ACCESS needs BOOTSERVICE_ACCESS.
  if (Attributes & ~kKnownAttributes) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (Ucs2Length(Name) > kMaxNameUnits || Size > kMaxDataSize) return EFI_OUT_OF_RESOURCES;
  Variable *existing = FindVar(Name, *Guid);
  std::vector<Variable> before = Variables;
  bool persist;
  if (Size == 0 || !(Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))) {
    // A size of 0, or no access attributes, deletes.
    if (!existing) return EFI_NOT_FOUND;
    persist = (existing->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    Variables.erase(Variables.begin() + (existing - Variables.data()));
  } else {
    // Rewriting an existing variable with other attributes is refused.
    if (existing && existing->Attributes != Attributes) return EFI_INVALID_PARAMETER;
    const UINT8 *d = static_cast<const UINT8 *>(Data);
    if (existing) {
      existing->Data.assign(d, d + Size);
    } else {
      Variables.push_back({Name, *Guid, Attributes, std::vector<UINT8>(d, d + Size)});
    }
    persist = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  }
  if (persist) {
    std::string error;
    if (!SaveVariableFile(&error)) {
      Variables = std::move(before);
      fprintf(stderr, "quna: variable file: %s\n", error.c_str());
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI RtGetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) {
  ServiceEntry e("GetTime", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtSetTime(EFI_TIME *) {
  ServiceEntry e("SetTime", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  ServiceEntry e("GetWakeupTime", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME *) {
  ServiceEntry e("SetWakeupTime", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  ServiceEntry e("SetVirtualAddressMap", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **) {
  ServiceEntry e("ConvertPointer", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI RtGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                UINTN *DataSize, VOID *Data) {
  ServiceEntry e("GetVariable", TPL_CALLBACK);
  e.Guid(VendorGuid).Text(DxeUtf8(VariableName)).Arg(DataSize ? *DataSize : 0);
  if (e.Faulted()) return e.Result();
  if (!VariableName || !VendorGuid || !DataSize) return e.Done(EFI_INVALID_PARAMETER);
  Variable *v = VariableName[0] ? e.S.FindVar(VariableName, *VendorGuid) : nullptr;
  if (!v) return e.Done(EFI_NOT_FOUND);
  // The attributes come back with EFI_BUFFER_TOO_SMALL as well. A null buffer
  // is refused only when the size given is large enough (a probe with any
  // smaller size answers EFI_BUFFER_TOO_SMALL), as callers expect of the service.
  if (Attributes) *Attributes = v->Attributes;
  if (*DataSize < v->Data.size()) {
    *DataSize = v->Data.size();
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  // An empty variable is read whole by any call: there is nothing to copy.
  if (v->Data.empty()) {
    *DataSize = 0;
    return e.Done(EFI_SUCCESS);
  }
  if (!Data) return e.Done(EFI_INVALID_PARAMETER);
  memcpy(Data, v->Data.data(), v->Data.size());
  *DataSize = v->Data.size();
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  ServiceEntry e("GetNextVariableName", TPL_CALLBACK);
  e.Arg(VariableNameSize ? *VariableNameSize : 0);
  if (e.Faulted()) return e.Result();
  if (!VariableNameSize || !VariableName || !VendorGuid) return e.Done(EFI_INVALID_PARAMETER);
  // The given name must be terminated within the given size.
  size_t units = *VariableNameSize / 2, len = 0;
  while (len < units && VariableName[len]) ++len;
  if (len == units) return e.Done(EFI_INVALID_PARAMETER);
  e.Text(DxeUtf8(VariableName));
  auto &vars = e.S.Variables;
  size_t next = 0;
  if (VariableName[0]) {
    Variable *v = e.S.FindVar(VariableName, *VendorGuid);
    if (!v) return e.Done(EFI_INVALID_PARAMETER);
    next = (size_t)(v - vars.data()) + 1;
  }
  if (next >= vars.size()) return e.Done(EFI_NOT_FOUND);
  size_t need = (vars[next].Name.size() + 1) * 2;
  if (*VariableNameSize < need) {
    *VariableNameSize = need;
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  memcpy(VariableName, vars[next].Name.c_str(), need);
  *VendorGuid = vars[next].Guid;
  *VariableNameSize = need;
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RtSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data) {
  ServiceEntry e("SetVariable", TPL_CALLBACK);
  e.Guid(VendorGuid).Text(DxeUtf8(VariableName)).Arg(Attributes).Arg(DataSize);
  if (e.Faulted()) return e.Result();
  return e.Done(e.S.SetVar(VariableName, VendorGuid, Attributes, DataSize, Data));
}

EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *) {
  ServiceEntry e("GetNextHighMonotonicCount", TPL_HIGH_LEVEL);
  return e.Done(EFI_UNSUPPORTED);
}

VOID EFIAPI RtResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  DxeCoreState *s;
  {
    ServiceEntry e("ResetSystem", TPL_HIGH_LEVEL);
    e.Arg(ResetType).Arg(ResetStatus).Arg(DataSize);
    s = &e.S;
    DxeReset r;
    r.Type = ResetType;
    r.Status = ResetStatus;
    if (ResetData && DataSize)
      r.Data.assign(static_cast<UINT8 *>(ResetData), static_cast<UINT8 *>(ResetData) + DataSize);
    s->Resets.push_back(std::move(r));
  }
  // The machine resets: the scenario ends here, with nothing of the caller's
  // frames unwound.
  DxeEscape("reset", ResetType);
}

EFI_STATUS EFIAPI RtUpdateCapsule(VOID **, UINTN, EFI_PHYSICAL_ADDRESS) {
  ServiceEntry e("UpdateCapsule", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(VOID **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  ServiceEntry e("QueryCapsuleCapabilities", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  ServiceEntry e("QueryVariableInfo", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}

}  // namespace

void FillRuntimeServices(EFI_RUNTIME_SERVICES &Rt) {
  Rt.GetTime = RtGetTime;
  Rt.SetTime = RtSetTime;
  Rt.GetWakeupTime = RtGetWakeupTime;
  Rt.SetWakeupTime = RtSetWakeupTime;
  Rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  Rt.ConvertPointer = RtConvertPointer;
  Rt.GetVariable = RtGetVariable;
  Rt.GetNextVariableName = RtGetNextVariableName;
  Rt.SetVariable = RtSetVariable;
  Rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  Rt.ResetSystem = RtResetSystem;
  Rt.UpdateCapsule = RtUpdateCapsule;
  Rt.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  Rt.QueryVariableInfo = RtQueryVariableInfo;
}

// ---- Host side -----------------------------------------------------------------------

EFI_STATUS DxeCore::SetVariable(const CHAR16 *Name, const EFI_GUID &Vendor, UINT32 Attributes,
                                const std::vector<UINT8> &Data) {
  return S->SetVar(Name, &Vendor, Attributes, Data.size(), Data.data());
}

void DxeCore::PutVariable(const CHAR16 *Name, const EFI_GUID &Vendor, UINT32 Attributes,
                          const std::vector<UINT8> &Data) {
  if (Variable *v = S->FindVar(Name, Vendor)) {
    v->Attributes = Attributes;
    v->Data = Data;
  } else {
    S->Variables.push_back({Name, Vendor, Attributes, Data});
  }
}

bool DxeCore::GetVariable(const CHAR16 *Name, const EFI_GUID &Vendor, std::vector<UINT8> *Data,
                          UINT32 *Attributes) const {
  Variable *v = Name ? S->FindVar(Name, Vendor) : nullptr;
  if (!v) return false;
  if (Data) *Data = v->Data;
  if (Attributes) *Attributes = v->Attributes;
  return true;
}

bool DxeCore::UseVariableFile(const std::string &Path, std::string *Error) {
  std::string error;
  auto fail = [&](const std::string &why) {
    if (Error) *Error = "variable file " + Path + ": " + why;
    return false;
  };
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return fail(strerror(errno));
    S->VariableFile = Path;
    if (!S->SaveVariableFile(&error)) {
      S->VariableFile.clear();
      return fail(error);
    }
    return true;
  }
  std::vector<UINT8> bytes;
  UINT8 buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return fail(strerror(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  close(fd);
  std::vector<Variable> loaded;
  if (!Parse(bytes, &loaded, &error)) return fail(error + "; refusing to use it");
  // The file's variables replace the non-volatile ones in memory.
  auto &vars = S->Variables;
  vars.erase(std::remove_if(vars.begin(), vars.end(),
                            [](const Variable &v) { return (v.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0; }),
             vars.end());
  for (Variable &v : loaded) vars.push_back(std::move(v));
  S->VariableFile = Path;
  return true;
}

StateFolderLock::~StateFolderLock() {
  if (Fd >= 0) close(Fd);  // releases the flock
}

namespace {

// The process id the lock file names, or "another process" when it names none yet.
std::string LockHolder(int Fd) {
  char text[32] = {};
  ssize_t n = pread(Fd, text, sizeof text - 1, 0);
  long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
  return pid > 0 ? "process " + std::to_string(pid) : "another process";
}

// Removes the temporary files of replacements that never reached their
// rename; only the lock's holder writes any, so under the lock all are stale.
void RemoveStaleTemporaries(const std::string &Dir) {
  DIR *d = opendir(Dir.c_str());
  if (!d) return;
  const std::string prefix = std::string(kStoreName) + kTempInfix;
  while (dirent *entry = readdir(d))
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), entry->d_name, 0);
  closedir(d);
}

}  // namespace

bool DxeCore::UseStateFolder(const std::string &Dir, std::string *Error) {
  auto fail = [&](const std::string &why) {
    if (Error) *Error = "state folder " + Dir + ": " + why;
    return false;
  };
  if (S->StateLock.Fd >= 0) return fail("this core already uses a state folder");
  std::error_code ec;
  std::filesystem::create_directories(Dir, ec);
  if (ec) return fail("cannot create it: " + ec.message());
  const std::string lockPath = Dir + "/" + kLockName;
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStoreMode);
  if (fd < 0) return fail("cannot create " + lockPath + ": " + strerror(errno));
  StateFolderLock lock;
  lock.Fd = fd;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail("cannot lock " + lockPath + ": " + strerror(errno));
    fprintf(stderr, "quna: state folder %s is in use by %s; waiting for it to end\n", Dir.c_str(),
            LockHolder(fd).c_str());
    int r;
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0) return fail("cannot lock " + lockPath + ": " + strerror(errno));
  }
  // Written over the last holder's id, then cut to length, so that a waiter
  // never reads an empty file.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (pwrite(fd, pid.data(), pid.size(), 0) != (ssize_t)pid.size() || ftruncate(fd, (off_t)pid.size()) != 0)
    return fail("cannot write " + lockPath + ": " + strerror(errno));
  // An existing store is only read here: a folder whose files can be written
  // but that takes no new file would fail at the first commit instead.
  if (access(Dir.c_str(), W_OK | X_OK) != 0) return fail("cannot write to it: " + std::string(strerror(errno)));
  RemoveStaleTemporaries(Dir);
  std::string error;
  if (!UseVariableFile(Dir + "/" + kStoreName, &error)) return fail(error);
  S->StateLock.Fd = lock.Fd;
  lock.Fd = -1;
  return true;
}

void DxeCore::SetVariableFileHook(std::function<void(const char *)> Hook) { S->FileHook = std::move(Hook); }

}  // namespace quna
