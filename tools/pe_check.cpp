// quna-pe-check IMAGE...: loads each firmware image with the simulator's
// loader, then feeds it the damaged copies that every loader of the tree must
// refuse (host/loader/damaged_images.h) and checks that each one is. An image
// built to run in place (file alignment = section alignment, as the PEI
// images are) also goes through the harness ROM's in-place loading, whole and
// damaged. Exit status 0 when all of that holds.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness/in_place.h"
#include "host/common/input_file.h"
#include "host/loader/damaged_images.h"
#include "host/loader/pe_image.h"

using quna::ImageDamage;
using quna::LoadedPeImage;
using quna::PeInfo;

namespace {

// The harness's loading, in memory of the slot's size.
bool PlacesInPlace(const std::vector<uint8_t> &file, std::string *error) {
  constexpr uint32_t kSlot = 0x80000;  // the harness ROM's image slot
  if (file.size() > kSlot) {
    *error = "larger than its slot";
    return false;
  }
  std::vector<uint8_t> slot(kSlot + 4096);
  uint8_t *base = slot.data() + (4096 - reinterpret_cast<uintptr_t>(slot.data()) % 4096) % 4096;
  memcpy(base, file.data(), file.size());
  PE_IMAGE_INFO info;
  UINT32 fixups = 0;
  char text[PE_ERROR_TEXT_SIZE] = {};
  const bool ok = PlaceImageInPlace(base, (UINT32)file.size(), kSlot, &info, &fixups, text, sizeof text);
  *error = text;
  return ok;
}

bool CheckImage(const std::string &path) {
  std::vector<uint8_t> file;
  std::string error;
  if (!quna::ReadInputFile(path, quna::kMaxImageFileBytes, &file, &error)) {
    fprintf(stderr, "quna-pe-check: %s\n", error.c_str());
    return false;
  }
  LoadedPeImage image;
  if (!image.Load(file, &error)) {
    fprintf(stderr, "quna-pe-check: %s: refused: %s\n", path.c_str(), error.c_str());
    return false;
  }
  const PeInfo &info = image.Info();
  const bool inPlace = info.FileAlignment == info.SectionAlignment;
  if (inPlace && !PlacesInPlace(file, &error)) {
    fprintf(stderr, "quna-pe-check: %s: refused in place: %s\n", path.c_str(), error.c_str());
    return false;
  }
  bool ok = true;
  for (const ImageDamage &d : quna::ImageDamages()) {
    std::vector<uint8_t> copy = file;
    d.apply(copy, info);
    PeInfo parsed;
    const char *accepted = nullptr;
    if (quna::ParsePeImage(copy.data(), copy.size(), &parsed, &error)) accepted = "the simulator's loader";
    else if (inPlace && PlacesInPlace(copy, &error)) accepted = "the in-place loading";
    if (accepted != nullptr) {
      fprintf(stderr, "quna-pe-check: %s: %s accepted a copy with %s\n", path.c_str(), accepted, d.name);
      ok = false;
    }
  }
  if (ok)
    printf("%s: loads (%u bytes, %zu sections, entry 0x%x%s); %zu damaged copies refused\n", path.c_str(),
           info.SizeOfImage, info.sections.size(), info.EntryPoint, inPlace ? ", runs in place" : "",
           quna::ImageDamages().size());
  return ok;
}

const char kUsage[] =
    "Usage: quna-pe-check IMAGE...\n"
    "Loads each PE32+ firmware image as the simulator does (and, for an image built to\n"
    "run in place, as the boot harness does), then checks that every damaged copy of\n"
    "it is refused. Exit status 0 when all of that holds, 1 otherwise, 2 for a usage error.\n";

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    puts("quna-pe-check 1.0");
    return 0;
  }
  if (argc < 2 || argv[1][0] == '-') {
    fprintf(stderr, argc < 2 ? "quna-pe-check: no image named\n%s" : "quna-pe-check: unknown option\n%s", kUsage);
    return 2;
  }
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = CheckImage(argv[i]) && ok;
  return ok ? 0 : 1;
}
