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
#define KEPT_PAGE 0x1000u
// The sum of each page of the Size bytes at Kept, into PageSums (a cell per
// page, the last one possibly short).
VOID EFIAPI KeptPageSums(const UINT8 *Kept, UINT32 Size, UINT32 *PageSums);
// Makes the Size bytes at Image equal to those at Kept, writing only the pages
// that differ (the data a run changed), so that code already translated by
// the emulator is not written anew; a page is written back only while the
// kept page still holds its sum in PageSums. How many pages it wrote, or -1
// at the first kept page that does not (the image is then to be read anew).
INT32 EFIAPI RestoreChangedPages(UINT8 *Image, const UINT8 *Kept, UINT32 Size, const UINT32 *PageSums);
