// PE32+ images as a PEI core runs them: read from fw_cfg into their slot and
// run in place (harness/in_place.h).
#include "harness/harness.h"
#include "harness/in_place.h"

#define MAX_IMAGES 4
static LoadedImage Images[MAX_IMAGES];
static UINTN ImageCount;

LoadedImage LoadImage(const CHAR8 *Name, UINT64 Base) {
  CHAR8 File[64];
  NarrowFormat(File, sizeof(File), "opt/quna/%a.efi", Name);
  UINT16 Selector = 0;
  UINT32 FileSize = FwCfgFind(File, &Selector);
  if (FileSize == 0) Fail("load: no fw_cfg file %a", File);
  if (FileSize > HARNESS_IMAGE_SLOT_SIZE) Fail("load: %a is larger than its slot", Name);
  FwCfgRead(Selector, reinterpret_cast<VOID *>(Base), FileSize);

  PE_IMAGE_INFO Info;
  UINT32 Fixups = 0;
  CHAR8 Error[PE_ERROR_TEXT_SIZE];
  if (!PlaceImageInPlace(reinterpret_cast<UINT8 *>(Base), FileSize, HARNESS_IMAGE_SLOT_SIZE, &Info, &Fixups, Error,
                         sizeof(Error)))
    Fail("load: %a: %a", Name, Error);

  LoadedImage Image = {Name, Base, Info.SizeOfImage, Base + Info.EntryPoint};
  if (ImageCount < MAX_IMAGES) Images[ImageCount++] = Image;
  Say("load: image=%a base=0x%lx size=0x%x entry=0x%lx file-align=0x%x section-align=0x%x fixups=%d", Name, Base,
      Info.SizeOfImage, Image.Entry, Info.FileAlignment, Info.SectionAlignment, Fixups);
  return Image;
}

const LoadedImage *ImageAt(UINT64 Address) {
  for (UINTN i = 0; i < ImageCount; ++i)
    if (Address >= Images[i].Base && Address - Images[i].Base < Images[i].Size) return &Images[i];
  return nullptr;
}

const CHAR8 *ImageNameAt(UINT64 Address) {
  const LoadedImage *Image = ImageAt(Address);
  return Image != nullptr ? Image->Name : "none";
}
