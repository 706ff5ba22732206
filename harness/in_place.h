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

// A wake runs the images its boot placed, when they are still as placed: the
// boot keeps a copy of each placed image (before any of its code ran) with
// this sum beside it. The seed keeps zeroed memory from summing to 0.
UINT32 EFIAPI KeptImageSum(const UINT8 *Bytes, UINT32 Size);
// Makes the Size bytes at Image equal to those at Kept, writing only the pages
// that differ (the data a run changed), so that code already translated by
// the emulator is not written anew. How many pages it wrote.
UINT32 EFIAPI RestoreChangedPages(UINT8 *Image, const UINT8 *Kept, UINT32 Size);
