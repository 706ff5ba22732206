// PE32+ images as a PEI core runs them: read from fw_cfg into their slot and
// run in place (harness/in_place.h). A wake runs them again from where its
// boot placed them when the copy kept beside them still holds its sums
// (the header's, and each page's it writes back): nothing is read,
// relocated, or written over code the emulator has already translated.
#include "harness/harness.h"
#include "harness/in_place.h"

#define MAX_IMAGES 4
static LoadedImage Images[MAX_IMAGES];
static UINTN ImageCount;

#define KEPT_PAGES (HARNESS_IMAGE_MAX_SIZE / KEPT_PAGE)
struct KeptImage {
  UINT32 Fixups;
  PE_IMAGE_INFO Info;
  UINT32 PageSums[KEPT_PAGES];  // of the copy's pages
  UINT32 HeaderSum;             // of the fields above
};
static_assert(sizeof(KeptImage) <= HARNESS_IMAGE_KEPT_COPY - HARNESS_IMAGE_KEPT, "the page before the copy");
static KeptImage *KeptAt(UINT64 Base) { return reinterpret_cast<KeptImage *>(Base + HARNESS_IMAGE_KEPT); }
static UINT8 *KeptCopy(UINT64 Base) { return reinterpret_cast<UINT8 *>(Base + HARNESS_IMAGE_KEPT_COPY); }
static UINT32 HeaderSum(const KeptImage *Kept) {
  return KeptImageSum(reinterpret_cast<const UINT8 *>(Kept), offsetof(KeptImage, HeaderSum));
}

static BOOLEAN HeaderAsKept(const KeptImage *Kept) { return Kept->HeaderSum == HeaderSum(Kept); }

static void ReadAndPlace(const CHAR8 *Name, UINT64 Base, KeptImage *Kept) {
  CHAR8 File[64];
  NarrowFormat(File, sizeof(File), "opt/quna/%a.efi", Name);
  UINT16 Selector = 0;
  UINT32 FileSize = FwCfgFind(File, &Selector);
  if (FileSize == 0) Fail("load: no fw_cfg file %a", File);
  if (FileSize > HARNESS_IMAGE_MAX_SIZE) Fail("load: %a is larger than its slot", Name);
  FwCfgRead(Selector, reinterpret_cast<VOID *>(Base), FileSize);
  CHAR8 Error[PE_ERROR_TEXT_SIZE];
  if (!PlaceImageInPlace(reinterpret_cast<UINT8 *>(Base), FileSize, HARNESS_IMAGE_MAX_SIZE, &Kept->Info, &Kept->Fixups,
                         Error, sizeof(Error)))
    Fail("load: %a: %a", Name, Error);
  CopyBytes(KeptCopy(Base), reinterpret_cast<VOID *>(Base), Kept->Info.SizeOfImage);
  KeptPageSums(KeptCopy(Base), Kept->Info.SizeOfImage, Kept->PageSums);
  Kept->HeaderSum = HeaderSum(Kept);
}

LoadedImage LoadImage(const CHAR8 *Name, UINT64 Base, BOOLEAN Wake) {
  KeptImage *Kept = KeptAt(Base);
  INT32 Restored = -1;
  if (Wake && HeaderAsKept(Kept))
    Restored =
        RestoreChangedPages(reinterpret_cast<UINT8 *>(Base), KeptCopy(Base), Kept->Info.SizeOfImage, Kept->PageSums);
  BOOLEAN FromKept = Restored >= 0;
  if (!FromKept) {
    Restored = 0;
    ReadAndPlace(Name, Base, Kept);
  }
  const PE_IMAGE_INFO &Info = Kept->Info;
  LoadedImage Image = {Name, Base, Info.SizeOfImage, Base + Info.EntryPoint};
  if (ImageCount < MAX_IMAGES) Images[ImageCount++] = Image;
  Say("load: image=%a from=%a restored=%d base=0x%lx size=0x%x entry=0x%lx file-align=0x%x section-align=0x%x "
      "fixups=%d",
      Name, FromKept ? "kept" : "fw_cfg", Restored, Base, Info.SizeOfImage, Image.Entry, Info.FileAlignment,
      Info.SectionAlignment, Kept->Fixups);
  return Image;
}

void DamageKeptImages(VOID) {
  KeptAt(HARNESS_IMAGE_SLOTS)->Fixups ^= 1;
  UINT64 Second = HARNESS_IMAGE_SLOTS + HARNESS_IMAGE_SLOT_SIZE;
  KeptCopy(Second)[KeptAt(Second)->Info.EntryPoint] ^= 0xFF;
}

const LoadedImage *ImageAt(UINT64 Address) {
  // Subtracting first avoids overflow in Base + Size; the end is exclusive, so an image at
  // 0x400000 of size 0x3000 holds 0x402FFF but not 0x403000.
  for (UINTN i = 0; i < ImageCount; ++i)
    if (Address >= Images[i].Base && Address - Images[i].Base < Images[i].Size) return &Images[i];
  return nullptr;
}

const CHAR8 *ImageNameAt(UINT64 Address) {
  const LoadedImage *Image = ImageAt(Address);
  return Image != nullptr ? Image->Name : "none";
}
