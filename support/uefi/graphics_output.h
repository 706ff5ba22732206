// The graphics output protocol (UEFI 2.10, section 12.9): the modes a
// graphics device offers and their pixel layout.
#pragma once

#include "support/uefi/base.h"

// The masks carry meaning only when the pixel format is PixelBitMask. A RedMask of 0x00FF0000, for
// example, puts red in bits 16 to 23, so a red value of 0x80 is stored as 0x00800000.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};
static_assert(offsetof(EFI_PIXEL_BITMASK, RedMask) == 0, "pixel bitmask layout");
static_assert(offsetof(EFI_PIXEL_BITMASK, GreenMask) == 4, "pixel bitmask layout");
static_assert(offsetof(EFI_PIXEL_BITMASK, BlueMask) == 8, "pixel bitmask layout");
static_assert(offsetof(EFI_PIXEL_BITMASK, ReservedMask) == 12, "pixel bitmask layout");
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16, "pixel bitmask size");

// The fixed underlying type keeps the enumeration at 32 bits, and the order of the names is part
// of the interface, since the values are counted from 0.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  // The name gives byte order in memory: red is at the lowest address. Read as a little-endian
  // 32-bit word, red is therefore in bits 0 to 7 and blue in bits 16 to 23.
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  // A mode of this format has no frame buffer that can be written directly, so all drawing has to
  // go through Blt.
  PixelBltOnly,
  // The value 4 is a bound for range checks, not a format.
  PixelFormatMax
};
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4, "an enumeration is 32 bits");

// Every member is built from 32-bit values, so the struct needs no padding: 16 bytes of fields, 16
// of masks and a last 4 make 36.
struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // A row can be wider in memory than on screen, so rows must be stepped by this value and not by
  // HorizontalResolution. With 1366 visible pixels and 1376 per line, pixel (10, 2) has index 2 *
  // 1376 + 10 = 2762, which is byte 11048 at four bytes a pixel.
  UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, Version) == 0, "mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4, "mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8, "mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12, "mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16, "mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32, "mode information layout");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "mode information size");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;  // modes 0 to MaxMode - 1
  UINT32 Mode;     // the current mode
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  // A size in bytes, which lets Info point to a longer structure than the 36 bytes declared here.
  UINTN SizeOfInfo;
  // This is a physical address held as an integer, so it must be converted, and mapped if paging
  // requires it, before use as a pointer. It has no use in a PixelBltOnly mode.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode) == 0, "graphics output mode layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4, "graphics output mode layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8, "graphics output mode layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 16, "graphics output mode layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24, "graphics output mode layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 32, "graphics output mode layout");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40, "graphics output mode size");

// Blt takes pixels in this order whatever format the screen uses. It matches
// PixelBlueGreenRedReserved8BitPerColor byte for byte; for the red-first format a direct copy to
// the frame buffer would exchange red and blue.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Blue) == 0, "blt pixel layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Green) == 1, "blt pixel layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Red) == 2, "blt pixel layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Reserved) == 3, "blt pixel layout");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4, "blt pixel size");

// The operation decides which Blt arguments count, and in which space the source and destination
// coordinates are measured.
enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  // Only the first pixel of BltBuffer is read, and it is repeated over the whole destination
  // rectangle.
  EfiBltVideoFill,
  EfiBltVideoToBltBuffer,
  EfiBltBufferToVideo,
  // Both rectangles are on the screen, so BltBuffer and Delta are not used.
  EfiBltVideoToVideo,
  EfiGraphicsOutputBltOperationMax
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_OPERATION) == 4, "an enumeration is 32 bits");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
// The information is a new pool buffer of *SizeOfInfo bytes that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                    UINT32 ModeNumber, UINTN *SizeOfInfo,
                                                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                  UINT32 ModeNumber);
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                             EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                                             UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                                             UINTN DestinationY, UINTN Width, UINTN Height,
                                                             UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  // The state lives outside this struct and belongs to the firmware, so callers treat it as
  // read-only and switch modes through SetMode.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode) == 0, "graphics output layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 8, "graphics output layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 16, "graphics output layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24, "graphics output layout");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32, "graphics output size");

inline constexpr EFI_GUID EfiGraphicsOutputProtocolGuid = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
