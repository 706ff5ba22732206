/*
 * Tests ReadManifest by writing a module.ini into a folder under the test temp directory and
 * reading it back. One test checks the parsed fields and then texts that each break one rule; the
 * other checks how the file itself is judged, down to the exact message. Each test works in a
 * folder of its own and removes it at the end.
 */
#include "host/common/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "host/common/text.h"

namespace quna {
namespace {

// The GUID that the depends line below spells as text: the last eight bytes, 1 to 8, are its
// 0102-030405060708.
constexpr EFI_GUID kDependency = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(ModuleManifest, ReadsKeysAndRefusesBadManifests) {
  const std::string dir = testing::TempDir() + "/quna_manifest";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // ReadManifest opens it.
  auto write = [&](const std::string &text) { std::ofstream(dir + "/module.ini") << text; };
  std::string error;
  write(
      "# a module\nname = Demo\ntype = PEIM\nguid = D79DF6B0-EF44-43BD-9797-43E93BCF5FA8\nentry = DemoEntry\n"
      "support = strings guest_io\ndepends = 11111111-2222-3333-0102-030405060708\n");
  auto m = ReadManifest(dir, &error);
  ASSERT_TRUE(m.has_value()) << error;
  EXPECT_EQ("Demo", m->name);
  EXPECT_EQ("DemoEntry", m->entry);
  EXPECT_EQ((std::vector<std::string>{"strings", "guest_io"}), m->support);
  ASSERT_EQ(1u, m->depends.size());
  EXPECT_TRUE(GuidEqual(kDependency, m->depends[0]));
  EXPECT_EQ("D79DF6B0-EF44-43BD-9797-43E93BCF5FA8", GuidText(m->guid));

  // After the missing entry come a guid cut short, a type outside the two allowed, a depends word
  // that is no GUID and a line without '='.
  const char *bad[] = {
      "name = Demo\ntype = PEIM\nguid = D79DF6B0-EF44-43BD-9797-43E93BCF5FA8\n",  // no entry
      "name = Demo\ntype = PEIM\nguid = D79DF6B0-EF44-43BD-9797\nentry = E\n",
      "name = Demo\ntype = APP\nguid = D79DF6B0-EF44-43BD-9797-43E93BCF5FA8\nentry = E\n",
      "name = Demo\ntype = PEIM\nguid = D79DF6B0-EF44-43BD-9797-43E93BCF5FA8\nentry = E\ndepends = TdMeasure\n",
      "name Demo\n",
  };
  for (const char *text : bad) {
    write(text);
    error.clear();  // each refusal must give its own reason
    EXPECT_FALSE(ReadManifest(dir, &error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  std::filesystem::remove_all(dir);
}

// A manifest that cannot be read is refused as any input file is, naming its
// path and the cause; one at the size bound is still read.
TEST(ModuleManifest, RefusesAnUnreadableManifestNamingPathAndCause) {
  const std::string dir = testing::TempDir() + "/quna_manifest_unreadable";
  const std::string path = dir + "/module.ini";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string valid = "name = Demo\ntype = PEIM\nguid = D79DF6B0-EF44-43BD-9797-43E93BCF5FA8\nentry = E\n";
  // A valid manifest padded with a comment line to Size bytes.
  auto write_padded = [&](size_t size) {
    std::string text = valid + "#";
    // text already counts the '#', and one more byte goes to the newline: with n bytes in valid, n
    // + 1 + (size - n - 2) + 1 = size.
    text += std::string(size - text.size() - 1, 'x') + "\n";
    std::ofstream(path) << text;
  };
  struct Case {
    const char *what;
    std::function<void()> make;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"missing", [] {}, path + ": No such file or directory"},
      {"a folder", [&] { std::filesystem::create_directory(path); }, path + ": is a folder, not a file"},
      {"at the bound", [&] { write_padded(kMaxManifestBytes); }, ""},
      {"past the bound", [&] { write_padded(kMaxManifestBytes + 1); },
       path + ": holds " + std::to_string(kMaxManifestBytes + 1) + " bytes, more than the " +
           std::to_string(kMaxManifestBytes) + " allowed"},
  };
  for (const Case &c : cases) {
    // The case before may have left a file or a folder here; remove_all clears either, and the
    // missing case needs the path to be absent.
    std::filesystem::remove_all(path);
    c.make();
    std::string error;
    const bool read = ReadManifest(dir, &error).has_value();
    EXPECT_EQ(c.error.empty(), read) << c.what;
    // A manifest that is read leaves error untouched, so it must still be empty then.
    EXPECT_EQ(c.error, error) << c.what;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quna
