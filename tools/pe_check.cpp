// quna-pe-check IMAGE...: loads each firmware image with the simulator's
// loader, then feeds it damaged copies (truncations, wrong machine, magic and
// subsystem, an entry point outside the code, a broken relocation block) and
// checks that every one is refused. Exit status 0 when all of that holds.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/loader/pe_image.h"

using quna::LoadedPeImage;
using quna::PeInfo;

namespace {

uint32_t Get32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

bool CheckImage(const std::string &path) {
  std::vector<uint8_t> file;
  std::string error;
  if (!quna::ReadFileBytes(path, &file, &error, quna::kMaxImageFileBytes)) {
    fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  LoadedPeImage image;
  if (!image.Load(file, &error)) {
    fprintf(stderr, "%s: refused: %s\n", path.c_str(), error.c_str());
    return false;
  }
  const PeInfo &info = image.Info();
  const size_t pe = Get32(file, 0x3C), opt = pe + 24;
  // Where the relocation directory's first block lies in the file.
  const size_t relocFile = info.RelocFileOffset;
  // The section header of the section holding it.
  size_t relocHeader = 0;
  const size_t table = opt + (file[pe + 20] | file[pe + 21] << 8);
  for (size_t i = 0; i < info.Sections.size(); ++i)
    if (info.RelocRva >= info.Sections[i].VirtualAddress &&
        info.RelocRva - info.Sections[i].VirtualAddress < info.Sections[i].RawSize)
      relocHeader = table + 40 * i;

  struct Damage {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Apply;
  };
  std::vector<Damage> damages = {
      {"truncated to the DOS header", [](auto &b) { b.resize(60); }},
      {"truncated in the PE header", [&](auto &b) { b.resize(pe + 40); }},
      {"truncated in the section table", [&](auto &b) { b.resize(opt + 250); }},
      {"truncated before the last section", [&](auto &b) { b.resize(info.Sections.back().RawOffset + 1); }},
      {"machine i386", [&](auto &b) { Put16(b, pe + 4, 0x14C); }},
      {"PE32 magic", [&](auto &b) { Put16(b, opt, 0x10B); }},
      {"Windows console subsystem", [&](auto &b) { Put16(b, opt + 68, 3); }},
      {"entry point past the image", [&](auto &b) { Put32(b, opt + 16, info.SizeOfImage + 0x1000); }},
      {"image size below its sections", [&](auto &b) { Put32(b, opt + 56, info.SizeOfHeaders); }},
      {"relocation block of size 2", [&](auto &b) { if (relocFile) Put32(b, relocFile + 4, 2); }},
      {"a relocation section shorter than its directory",
       [&](auto &b) { if (relocHeader) Put32(b, relocHeader + 8, info.RelocSize - 1); }},
  };
  bool ok = true;
  for (const Damage &d : damages) {
    std::vector<uint8_t> copy = file;
    d.Apply(copy);
    PeInfo parsed;
    if (quna::ParsePeImage(copy.data(), copy.size(), &parsed, &error)) {
      fprintf(stderr, "%s: accepted a copy with %s\n", path.c_str(), d.Name);
      ok = false;
    }
  }
  if (ok)
    printf("%s: loads (%u bytes, %zu sections, entry 0x%x); %zu damaged copies refused\n", path.c_str(),
           info.SizeOfImage, info.Sections.size(), info.EntryPoint, damages.size());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  bool ok = argc > 1;
  for (int i = 1; i < argc; ++i) ok = CheckImage(argv[i]) && ok;
  return ok ? 0 : 1;
}
