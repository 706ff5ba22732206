// The ACPI firmware ACPI control structure (ACPI 6.5, section 5.2.10), as far
// as the S3 resume reads it. The structure lives in memory the OS owns: a
// reader takes each field only when the structure's own Length covers it.
#pragma once

#include "support/uefi/base.h"

#define ACPI_FACS_SIGNATURE 0x53434146U  // "FACS"

// Byte offsets of the fields, with their widths in the comments.
#define ACPI_FACS_SIGNATURE_OFFSET 0         // 4
#define ACPI_FACS_LENGTH_OFFSET 4            // 4
#define ACPI_FACS_WAKING_VECTOR_OFFSET 12    // 4: Firmware_Waking_Vector
#define ACPI_FACS_FLAGS_OFFSET 20            // 4
#define ACPI_FACS_X_WAKING_VECTOR_OFFSET 24  // 8: X_Firmware_Waking_Vector
#define ACPI_FACS_VERSION_OFFSET 32          // 1
#define ACPI_FACS_OSPM_FLAGS_OFFSET 36       // 4

#define ACPI_FACS_64BIT_WAKE_SUPPORTED_F 0x00000002U  // Flags bit 1
#define ACPI_FACS_OSPM_64BIT_WAKE_F 0x00000001U       // OSPM Flags bit 0
