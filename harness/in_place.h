// An image run where its file was read, as a PEI core runs one: the images
// are linked with their file alignment equal to their section alignment, so
// the file is already the image's memory layout and only the base relocations
// remain to be applied. Freestanding: the ROM runs it, and the image check
// runs the same code on the host.
#pragma once

#include "support/pe_image/pe_image.h"

// Checks the file of FileSize bytes at Base as an image of at most SlotSize
// bytes that runs in place: every check of the parser, each section's file
// bytes where the section runs. Then zeroes its memory past the file and
// applies its base relocations for Base. FALSE with the reason in Error.
BOOLEAN EFIAPI PlaceImageInPlace(UINT8 *Base, UINT32 FileSize, UINT32 SlotSize, PE_IMAGE_INFO *Info, UINT32 *Fixups,
                                 CHAR8 *Error, UINTN ErrorSize);
