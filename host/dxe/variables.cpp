// The variable services: the store in memory, GetVariable,
// GetNextVariableName and SetVariable, and the store's file, replaced after
// each change of a non-volatile variable.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "host/common/input_file.h"
#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

// What one variable may take of the store.
constexpr size_t kMaxNameUnits = 1024, kMaxDataSize = 64 * 1024;

}  // namespace

bool DxeCoreState::SaveVariableFile(std::string *error) {
  if (variable_file.empty()) return true;
  return ReplaceFile(variable_file, SerializeVariables(variables), file_hook, error);
}

Variable *DxeCoreState::FindVar(const CHAR16 *name, const EFI_GUID &guid) {
  for (Variable &v : variables)
    if (GuidEqual(v.guid, guid) && v.name == name) return &v;
  return nullptr;
}

EFI_STATUS DxeCoreState::SetVar(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                const VOID *data) {
  if (!name || !name[0] || !guid) return EFI_INVALID_PARAMETER;
  if (size && !data) return EFI_INVALID_PARAMETER;
  // Only the three basic attributes exist here (no authenticated or append
  // writes); RUNTIME_ACCESS needs BOOTSERVICE_ACCESS.
  if (attributes & ~kKnownVariableAttributes) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (Ucs2Length(name) > kMaxNameUnits || size > kMaxDataSize) return EFI_OUT_OF_RESOURCES;
  Variable *existing = FindVar(name, *guid);
  std::vector<Variable> before = variables;
  bool persist;
  if (size == 0 || !(attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))) {
    // A size of 0, or no access attributes, deletes.
    if (!existing) return EFI_NOT_FOUND;
    persist = (existing->attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    variables.erase(variables.begin() + (existing - variables.data()));
  } else {
    // Rewriting an existing variable with other attributes is refused.
    if (existing && existing->attributes != attributes) return EFI_INVALID_PARAMETER;
    const UINT8 *d = static_cast<const UINT8 *>(data);
    if (existing) {
      existing->data.assign(d, d + size);
    } else {
      variables.push_back({name, *guid, attributes, std::vector<UINT8>(d, d + size)});
    }
    persist = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  }
  if (persist) {
    std::string error;
    if (!SaveVariableFile(&error)) {
      variables = std::move(before);
      // The caller sees EFI_DEVICE_ERROR; whoever runs the core learns why.
      store_errors.push_back(error);
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                UINTN *DataSize, VOID *Data) {
  ServiceEntry e("GetVariable", TPL_CALLBACK);
  e.Guid(VendorGuid).Text(DxeUtf8(VariableName)).Arg(DataSize ? *DataSize : 0);
  if (e.Faulted()) return e.Result();
  if (!VariableName || !VendorGuid || !DataSize) return e.Done(EFI_INVALID_PARAMETER);
  Variable *v = VariableName[0] ? e.state.FindVar(VariableName, *VendorGuid) : nullptr;
  if (!v) return e.Done(EFI_NOT_FOUND);
  // The attributes come back with EFI_BUFFER_TOO_SMALL as well. A null buffer
  // is refused only when the size given is large enough (a probe with any
  // smaller size answers EFI_BUFFER_TOO_SMALL), as callers expect of the service.
  if (Attributes) *Attributes = v->attributes;
  if (*DataSize < v->data.size()) {
    *DataSize = v->data.size();
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  // An empty variable is read whole by any call: there is nothing to copy.
  if (v->data.empty()) {
    *DataSize = 0;
    return e.Done(EFI_SUCCESS);
  }
  if (!Data) return e.Done(EFI_INVALID_PARAMETER);
  memcpy(Data, v->data.data(), v->data.size());
  *DataSize = v->data.size();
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
  auto &vars = e.state.variables;
  size_t next = 0;
  if (VariableName[0]) {
    Variable *v = e.state.FindVar(VariableName, *VendorGuid);
    if (!v) return e.Done(EFI_INVALID_PARAMETER);
    next = (size_t)(v - vars.data()) + 1;
  }
  if (next >= vars.size()) return e.Done(EFI_NOT_FOUND);
  size_t need = (vars[next].name.size() + 1) * 2;
  if (*VariableNameSize < need) {
    *VariableNameSize = need;
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  memcpy(VariableName, vars[next].name.c_str(), need);
  *VendorGuid = vars[next].guid;
  *VariableNameSize = need;
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RtSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data) {
  ServiceEntry e("SetVariable", TPL_CALLBACK);
  e.Guid(VendorGuid).Text(DxeUtf8(VariableName)).Arg(Attributes).Arg(DataSize);
  if (e.Faulted()) return e.Result();
  return e.Done(e.state.SetVar(VariableName, VendorGuid, Attributes, DataSize, Data));
}

// ---- Host side -----------------------------------------------------------------------

EFI_STATUS DxeCore::SetVariable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 attributes,
                                const std::vector<UINT8> &data) {
  return state_->SetVar(name, &vendor, attributes, data.size(), data.data());
}

void DxeCore::PutVariable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 attributes,
                          const std::vector<UINT8> &data) {
  if (Variable *v = state_->FindVar(name, vendor)) {
    v->attributes = attributes;
    v->data = data;
  } else {
    state_->variables.push_back({name, vendor, attributes, data});
  }
}

bool DxeCore::GetVariable(const CHAR16 *name, const EFI_GUID &vendor, std::vector<UINT8> *data,
                          UINT32 *attributes) const {
  Variable *v = name ? state_->FindVar(name, vendor) : nullptr;
  if (!v) return false;
  if (data) *data = v->data;
  if (attributes) *attributes = v->attributes;
  return true;
}

bool DxeCore::UseVariableFile(const std::string &path, std::string *error) {
  std::string reason;
  auto fail = [&](const std::string &why) {
    if (error) *error = "variable file " + path + ": " + why;
    return false;
  };
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    state_->variable_file = path;
    if (!state_->SaveVariableFile(&reason)) {
      state_->variable_file.clear();
      return fail(reason);
    }
    return true;
  }
  std::vector<UINT8> bytes;
  if (!ReadInputFile(path, UINT64_MAX, &bytes, &reason)) {
    if (error) *error = "variable file " + reason;
    return false;
  }
  std::vector<Variable> loaded;
  if (!ParseVariables(bytes, &loaded, &reason)) return fail(reason + "; refusing to use it");
  // The file's variables replace the non-volatile ones in memory.
  auto &vars = state_->variables;
  vars.erase(std::remove_if(vars.begin(), vars.end(),
                            [](const Variable &v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0; }),
             vars.end());
  for (Variable &v : loaded) vars.push_back(std::move(v));
  state_->variable_file = path;
  return true;
}

const std::vector<std::string> &DxeCore::VariableStoreErrors() const { return state_->store_errors; }

void DxeCore::SetVariableFileHook(std::function<void(const char *)> hook) { state_->file_hook = std::move(hook); }

}  // namespace quna
