// The DXE core's inspection commands of the setup's line mode and scripts,
// as a UEFI shell offers them: handles (each with its protocols by name),
// drivers (the driver-binding instances: version, controllers, name,
// image), devtree (the controllers and the children their drivers made) and
// memmap (the core's pages by memory type). They read the core's public
// state only.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"

namespace quna {

// The inspection commands' names, for help texts and completion.
extern const char *const kInspectCommands[4];

// Runs words when its first word names an inspection command: true when it
// ran (its text written to out), false with *error set when it was given
// arguments. Nullopt for any other command.
std::optional<bool> RunInspectCommand(const DxeCore &core, const std::vector<std::string> &words, std::ostream &out,
                                      std::string *error);

// The text of each command.
std::string HandlesText(const DxeCore &core);
std::string DriversText(const DxeCore &core);
std::string DevTreeText(const DxeCore &core);
std::string MemMapText(const DxeCore &core);

}  // namespace quna
