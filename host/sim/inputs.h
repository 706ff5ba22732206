// The files and folders that quna-sim boot is given, checked before the boot
// starts so that a mistake is refused with its cause instead of failing
// half-way (or, for an endless file, never ending). Each check returns an
// empty text when the input is usable, and otherwise why not, with the
// system's reason ("No such file or directory").
#pragma once

#include <cstdint>
#include <string>

#include "host/common/input_file.h"
#include "host/machine/machine.h"

namespace quna {

// A measured file is hashed where the guest holds it: it cannot be larger
// than the guest memory below the address limit.
constexpr uint64_t kMaxMeasuredFileBytes = kGuestAddressLimit;

// A regular file that can be read and holds at most MaxBytes: CheckInputFile
// (host/common/input_file.h).
// A file or pipe that can be read (a script may come from a pipe), not a folder.
std::string CheckReadable(const std::string &Path);
// A folder whose entries can be read.
std::string CheckFolder(const std::string &Path);
// A file that can be written: an existing one that is not a folder, or a new
// one in a folder where it can be made (it is not left behind).
std::string CheckWritableFile(const std::string &Path);
// The state folder: made when missing, and writable.
std::string PrepareStateFolder(const std::string &Path);

}  // namespace quna
