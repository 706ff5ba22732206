// The full-screen setup menu as a person uses it: quna-sim runs in a tmux
// pane of its own (a private server), the test types with send-keys and
// reads the screen with capture-pane, waiting for what it expects instead
// of sleeping.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Output(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class SetupScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
    char dir[] = "/tmp/quna-screen-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    Dir = dir;
  }
  void TearDown() override {
    // The server goes; its socket file would stay behind.
    const char *tmp = std::getenv("TMUX_TMPDIR");
    const std::string sockets = std::string(tmp ? tmp : "/tmp") + "/tmux-" + std::to_string(getuid()) + "/";
    for (const std::string &socket : Sockets) {
      std::system(("tmux -L " + socket + " kill-server 2>/dev/null").c_str());
      std::filesystem::remove(sockets + socket);
    }
    if (!Dir.empty()) std::filesystem::remove_all(Dir);
  }

  // quna-sim boot in a new 100x30 pane, with Env before it; the pane stays
  // after the program ends and shows its exit status.
  // Each start has a server of its own, so that none waits for another to go.
  void Start(const std::string &env = "", const std::string &options = "") {
    Socket = "quna-screen-" + std::to_string(getpid()) + "-" + std::to_string(Sockets.size());
    Sockets.push_back(Socket);
    const char *build = std::getenv("QUNA_BUILD_DIR");
    const std::string sim = std::string(build ? build : "build/host") + "/bin/quna-sim";
    const std::string command = "env TERM=xterm-256color " + env + " " + sim + " boot --host-modules --state " + Dir +
                                "/state " + options + "; echo quna-sim exited $?; sleep 60";
    ASSERT_EQ(0, std::system(("tmux -L " + Socket + " new-session -d -x 100 -y 30 '" + command + "'").c_str()));
  }

  void Keys(const std::string &keys) {
    ASSERT_EQ(0, std::system(("tmux -L " + Socket + " send-keys " + keys).c_str())) << keys;
  }

  std::string Screen() { return Output("tmux -L " + Socket + " capture-pane -p"); }
  // With the escape sequences of its colours and attributes.
  std::string Styled() { return Output("tmux -L " + Socket + " capture-pane -p -e"); }

  // Waits until the screen shows Text; false (with the screen) after 20 s.
  bool Shows(const std::string &text, bool present = true) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if ((Screen().find(text) != std::string::npos) == present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string Dir, Socket;
  std::vector<std::string> Sockets;
};

TEST_F(SetupScreen, AResolutionPickedFromTheListIsSavedWithF10AndKeptForTheNextBoot) {
  Start();
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  ASSERT_TRUE(Shows("F10 Save and Exit")) << Screen();
  // The menu: Driver Health Manager, QUNA Platform Configuration, VLAN Configuration.
  Keys("Down Enter");
  ASSERT_TRUE(Shows("QUNA Platform Configuration > QUNA Settings")) << Screen();
  EXPECT_TRUE(Shows("[Unset]")) << Screen();
  Keys("Down Enter");  // the list of resolutions opens
  ASSERT_TRUE(Shows("1920x1080")) << Screen();
  Keys("Down Enter");  // 800x600, below the current 640x480
  ASSERT_TRUE(Shows("<800x600>")) << Screen();
  EXPECT_TRUE(Shows("(unsaved changes)")) << Screen();
  Keys("F10");
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();

  // The next boot publishes it and the form shows it stored.
  Start("NO_COLOR=1");
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("Down Enter");
  ASSERT_TRUE(Shows("[800x600]")) << Screen();
}

TEST_F(SetupScreen, EscWithAChangeAsksToSave) {
  Start();
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("Down Enter");
  ASSERT_TRUE(Shows("QUNA Settings")) << Screen();
  Keys("Down Enter");
  ASSERT_TRUE(Shows("1920x1080")) << Screen();
  Keys("Down Down Enter");
  ASSERT_TRUE(Shows("<1024x768>")) << Screen();
  Keys("Escape");
  ASSERT_TRUE(Shows("Save changes?")) << Screen();
  Keys("c");  // cancel: still on the form, the change still there
  ASSERT_TRUE(Shows("Save changes?", false)) << Screen();
  EXPECT_TRUE(Shows("<1024x768>")) << Screen();
  Keys("Escape");
  ASSERT_TRUE(Shows("Save changes?")) << Screen();
  Keys("n");  // dropped: back at the menu
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("Down Enter");
  ASSERT_TRUE(Shows("<640x480>")) << Screen();
  Keys("Escape Escape");  // out of the form, out of the menu
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
}

TEST_F(SetupScreen, ColoursUnlessNoColorAndAResizeRedraws) {
  Start();
  ASSERT_TRUE(Shows("F10 Save and Exit")) << Screen();
  // The title bar's blue background: colour 4 as a background, "4" after a "4" parameter.
  const std::string blue = "\x1b[44m";
  EXPECT_NE(std::string::npos, Styled().find(blue)) << Styled();
  Keys("Escape");
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();

  Start("NO_COLOR=1");
  ASSERT_TRUE(Shows("F10 Save and Exit")) << Screen();
  EXPECT_EQ(std::string::npos, Styled().find(blue)) << Styled();
  // Narrower and shorter: the key line moves to the new last line.
  ASSERT_EQ(0, std::system(("tmux -L " + Socket + " resize-window -x 60 -y 12").c_str()));
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  const auto lastLine = [&] {
    const std::string screen = Screen();
    const size_t end = screen.find_last_not_of('\n');
    return screen.substr(screen.rfind('\n', end) + 1, end - screen.rfind('\n', end));
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lastLine().find("Move") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(std::string::npos, lastLine().find("Move")) << Screen();
}

// --line at a terminal: commands with line editing, and the question at the end.
TEST_F(SetupScreen, TheLineModeAsksAboutUnsavedChangesAtQuit) {
  Start("", "--line");
  ASSERT_TRUE(Shows("setup>")) << Screen();
  Keys("'open QUNA' Enter 'choose Change 800x600' Enter");
  ASSERT_TRUE(Shows("set to 800x600")) << Screen();
  Keys("'shw' Left 'o' Enter");  // edited in place: "show"
  ASSERT_TRUE(Shows("(unsaved changes)")) << Screen();
  Keys("quit Enter");
  ASSERT_TRUE(Shows("Save changes? (yes, no, cancel)")) << Screen();
  Keys("yes Enter");
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
  Start("", "--line");  // saved: the next boot has it
  ASSERT_TRUE(Shows("setup>")) << Screen();
  Keys("'open QUNA' Enter");
  ASSERT_TRUE(Shows("[800x600]")) << Screen();
}

}  // namespace
