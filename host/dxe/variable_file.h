// The variable store's file: its format, and its replacement so that a crash
// at any moment leaves the old or the new store.
//
// The format: "QUNAVARS", a 32-bit version (1) and count, then per variable
// its name length in code units, the name (UCS-2, no terminator), the vendor
// GUID, the attributes, the data size and the data; last a CRC-32 of
// everything before it. All numbers little-endian. Only non-volatile
// variables with data are stored.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/uefi/system_table.h"

namespace quna {

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::vector<UINT8> data;
};

// The attributes a variable of this store may have: no authenticated or
// append writes.
constexpr UINT32 kKnownVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A replacement is first written to "<file>.tmp-XXXXXX" next to the file.
constexpr char kVariableTempInfix[] = ".tmp";

// The file of the non-volatile variables among vars, in their order.
std::vector<UINT8> SerializeVariables(const std::vector<Variable> &vars);

// Reads a store file. A truncated, corrupt or foreign file is refused: false
// with the reason in *error, *out untouched.
bool ParseVariables(const std::vector<UINT8> &bytes, std::vector<Variable> *out, std::string *error);

// Replaces path with bytes: a temporary file of its own next to path,
// synced, renamed over path, the folder synced. On failure the temporary
// file is removed, path is left as it was, and *error holds the step and the
// system's reason. Hook, when set, is called at each stage ("partial": half
// the temporary file written; "written": complete and synced, not yet
// renamed; "renamed").
bool ReplaceFile(const std::string &path, const std::vector<UINT8> &bytes,
                 const std::function<void(const char *stage)> &hook, std::string *error);

}  // namespace quna
