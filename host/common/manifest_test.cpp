#include "host/common/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/common/text.h"

namespace quna {
namespace {

constexpr EFI_GUID kDependency = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(ModuleManifest, ReadsKeysAndRefusesBadManifests) {
  const std::string dir = testing::TempDir() + "/quna_manifest";
  std::filesystem::create_directories(dir);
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

}  // namespace
}  // namespace quna
