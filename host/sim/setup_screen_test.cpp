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
#include <fstream>
#include <sstream>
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

  // quna-sim boot in a new pane of Size, with Env before it; the pane stays
  // after the program ends and shows its exit status.
  // Each start has a server of its own, so that none waits for another to go.
  void Start(const std::string &env = "", const std::string &options = "", const std::string &size = "100x30") {
    Socket = "quna-screen-" + std::to_string(getpid()) + "-" + std::to_string(Sockets.size());
    Sockets.push_back(Socket);
    const char *build = std::getenv("QUNA_BUILD_DIR");
    const std::string sim = std::string(build ? build : "build/host") + "/bin/quna-sim";
    // The line mode's history goes to the test's folder.
    const std::string command = "env TERM=xterm-256color XDG_STATE_HOME=" + Dir + "/xdg " + env + " " + sim +
                                " boot --host-modules --state " + Dir + "/state " + options +
                                "; echo quna-sim exited $?; sleep 60";
    const std::string x = size.substr(0, size.find('x')), y = size.substr(size.find('x') + 1);
    ASSERT_EQ(
        0, std::system(("tmux -L " + Socket + " new-session -d -x " + x + " -y " + y + " '" + command + "'").c_str()));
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

  // The screen's first line that starts with Text, after blanks and a "> "
  // (empty when none does).
  std::string LineWith(const std::string &text) {
    std::istringstream screen(Screen());
    for (std::string line; std::getline(screen, line);) {
      const size_t start = line.find_first_not_of(" >");
      if (start != std::string::npos && line.compare(start, text.size(), text) == 0) return line;
    }
    return "";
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
  Keys("Enter");  // the list of resolutions opens: the read-only preference above is skipped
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
  Keys("Enter");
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
  Keys("n");  // dropped: back at the menu, the cursor on the form it left
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("Enter");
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

// The platform form at the sizes people use: every prompt and value whole,
// and the key that saves.
TEST_F(SetupScreen, EveryPromptValueAndF10ShowAtEachSize) {
  // 50 columns hold no prompt beside its value: the prompt is cut, never the value.
  for (const char *size : {"80x24", "60x20", "132x43", "50x20"}) {
    SCOPED_TRACE(size);
    Start("", "", size);
    ASSERT_TRUE(Shows("Setup Menu")) << Screen();
    EXPECT_TRUE(Shows("F10 Save and Exit")) << Screen();
    Keys("Down Enter");
    ASSERT_TRUE(Shows("QUNA Settings")) << Screen();
    EXPECT_TRUE(Shows(size[0] == '5' ? "Change Preferred Resolution" : "Change Preferred Resolution for Next Boot"))
        << Screen();
    EXPECT_TRUE(Shows("<640x480>")) << Screen();
    EXPECT_TRUE(Shows("[Unset]")) << Screen();
    EXPECT_TRUE(Shows("F10 Save and Exit")) << Screen();
    Keys("+ + + +");  // the widest option
    EXPECT_TRUE(Shows("<1920x1080>")) << Screen();
    // The form declares no defaults: F9 is not offered, and says so when pressed.
    EXPECT_TRUE(Shows("F9", false)) << Screen();
    Keys("F9");
    EXPECT_TRUE(Shows("this form has no defaults")) << Screen();
    Keys("Escape n Escape");
    ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
  }
}

// The VLAN form: its subtitles show, the cursor starts on the first question
// (not the subtitle above it), + and - change the number in place, the
// number popup shows its range and takes only digits, and back out the
// cursor is where it came from.
TEST_F(SetupScreen, NavigationAsInFirmwareSetup) {
  Start("", "", "80x24");
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("Down Down Enter");  // VLAN Configuration
  ASSERT_TRUE(Shows("Enter Configuration Menu")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(Shows("Create new VLAN")) << Screen();
  EXPECT_TRUE(Shows("Configured VLAN List")) << Screen();
  Keys("+ + + -");  // on "VLAN ID"
  ASSERT_TRUE(Shows("[2]")) << Screen();
  EXPECT_NE(LineWith("VLAN ID").find("[2]"), std::string::npos) << Screen();
  Keys("- - -");  // stays at the range's lower end
  ASSERT_TRUE(Shows("[2]", false)) << Screen();
  EXPECT_NE(LineWith("VLAN ID").find("[0]"), std::string::npos) << Screen();
  Keys("Enter");
  ASSERT_TRUE(Shows("Range: 0 to 4094")) << Screen();
  Keys("4 x 2 . - Enter");  // only the digits count
  ASSERT_TRUE(Shows("Range: 0 to 4094", false)) << Screen();
  EXPECT_NE(LineWith("VLAN ID").find("[42]"), std::string::npos) << Screen();
  // Down once: Priority, whose + leaves VLAN ID alone.
  Keys("Down +");
  ASSERT_TRUE(Shows("[1]")) << Screen();
  EXPECT_NE(LineWith("Priority").find("[1]"), std::string::npos) << Screen();
  Keys("Escape");
  ASSERT_TRUE(Shows("Create new VLAN", false)) << Screen();
  Keys("Escape");  // the first form: unsaved changes ask
  ASSERT_TRUE(Shows("Save changes?")) << Screen();
  Keys("n");
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("Enter");  // the cursor is still on "VLAN Configuration"
  ASSERT_TRUE(Shows("Enter Configuration Menu")) << Screen();
  Keys("Escape Escape");
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
}

// Ctrl-C asks as Esc does; a second one leaves and says what it dropped.
TEST_F(SetupScreen, CtrlCWithChangesAsksAndASecondLeavesNamingThem) {
  Start("", "", "80x24");
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("Down Enter");
  ASSERT_TRUE(Shows("<640x480>")) << Screen();
  Keys("+");
  ASSERT_TRUE(Shows("<800x600>")) << Screen();
  Keys("C-c");
  ASSERT_TRUE(Shows("Save changes?")) << Screen();
  Keys("c");  // cancelled: still there
  ASSERT_TRUE(Shows("Save changes?", false)) << Screen();
  EXPECT_TRUE(Shows("<800x600>")) << Screen();
  Keys("C-c");
  ASSERT_TRUE(Shows("Save changes?")) << Screen();
  Keys("C-c");
  ASSERT_TRUE(Shows("quna-sim exited 1")) << Screen();
  EXPECT_TRUE(Shows("dropped the unsaved changes in \"QUNA Settings\"")) << Screen();
  // Nothing to lose: Ctrl-C leaves at once.
  Start("", "", "80x24");
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("C-c");
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
  // The line mode: the same question, and a second Ctrl-C names what is left unsaved.
  Start("", "--line", "80x24");
  ASSERT_TRUE(Shows("setup>")) << Screen();
  Keys("'open QUNA' Enter 'choose Change 800x600' Enter");
  ASSERT_TRUE(Shows("set to 800x600")) << Screen();
  Keys("C-c");
  ASSERT_TRUE(Shows("Save changes? (yes, no, cancel)")) << Screen();
  Keys("C-c");
  ASSERT_TRUE(Shows("quna-sim exited 1")) << Screen();
  EXPECT_TRUE(Shows("quna-sim boot: unsaved changes in \"QUNA Settings\"")) << Screen();
}

// The Network Boot Driver's configuration form, its reset and the reboot:
// a notice on the new screen, and the driver that needed it healthy.
TEST_F(SetupScreen, AConfigurationFormIsFilledAndAResetRebootsWithANotice) {
  Start("", "--health Net:config --health Fw:reboot", "80x24");
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(Shows("Net Device 0")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(Shows("Net Setup")) << Screen();
  EXPECT_TRUE(Shows("Controller: Device 0")) << Screen();
  EXPECT_TRUE(Shows("The device has no configuration yet.")) << Screen();
  Keys("Escape");
  ASSERT_TRUE(Shows("Fw Device 1")) << Screen();
  Keys("Down Enter");  // Reboot Required: the driver resets the platform
  ASSERT_TRUE(Shows("the VM rebooted: boot 2")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(Shows("Driver Health Manager")) << Screen();
  EXPECT_NE(LineWith("Fw").find("Healthy"), std::string::npos) << Screen();
  EXPECT_TRUE(Shows("Reboot Required", false)) << Screen();
  Keys("Escape Escape");
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
}

// A long list says that there is more above or below.
TEST_F(SetupScreen, ALongListShowsThereIsMore) {
  std::string drivers;
  for (int i = 0; i < 20; ++i) drivers += " --health Disk" + std::to_string(i) + ":repair";
  Start("", drivers, "60x20");
  ASSERT_TRUE(Shows("Setup Menu")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(Shows("more below")) << Screen();
  EXPECT_TRUE(Shows("more above", false)) << Screen();
  Keys("NPage NPage");
  ASSERT_TRUE(Shows("more above")) << Screen();
  EXPECT_TRUE(Shows("more below", false)) << Screen();
  EXPECT_TRUE(Shows("Disk19 Device 19")) << Screen();
  Keys("Escape Escape");
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
}

// The line mode completes with Tab and keeps its history for the next run.
TEST_F(SetupScreen, TheLineModeCompletesWithTabAndKeepsItsHistory) {
  Start("", "--line");
  ASSERT_TRUE(Shows("setup>")) << Screen();
  Keys("op Tab QU Tab");
  ASSERT_TRUE(Shows("setup> open \"QUNA Platform Configuration\"")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(Shows("QUNA Settings")) << Screen();
  Keys("'choose \"Change Preferred Resolution for Next Boot\" 800x600' Enter");
  ASSERT_TRUE(Shows("set to 800x600")) << Screen();
  // The answers to "Save changes?" are not kept as commands.
  Keys("quit Enter maybe Enter");
  ASSERT_TRUE(Shows("\"maybe\" is no answer")) << Screen();
  Keys("no Enter");
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
  std::ifstream history(Dir + "/xdg/quna-sim/history");
  std::stringstream kept;
  kept << history.rdbuf();
  EXPECT_NE(kept.str().find("Platform"), std::string::npos) << kept.str();  // libedit's file: blanks as \\040

  Start("", "--line");
  ASSERT_TRUE(Shows("setup>")) << Screen();
  Keys("Up Up Up");  // past "quit" and "choose" to the command before them
  ASSERT_TRUE(Shows("setup> open \"QUNA Platform Configuration\"")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(Shows("QUNA Settings")) << Screen();
  Keys("quit Enter");
  ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
}

// A terminal that cannot show the full screen gets the line mode, and one line saying why.
TEST_F(SetupScreen, WithoutCursorAddressingTheLineModeSaysWhy) {
  struct Case {
    const char *Term, *Why;
  } cases[] = {{"", "TERM is not set"},
               {"dumb", "TERM=dumb has no cursor addressing"},
               {"no-such-terminal", "the terminal type TERM=no-such-terminal is unknown here"}};
  for (const Case &c : cases) {
    Start(std::string("TERM=") + c.Term);
    ASSERT_TRUE(Shows("setup>")) << Screen();
    EXPECT_TRUE(Shows(std::string("The line mode: ") + c.Why + " for the full screen.")) << Screen();
    EXPECT_EQ(std::string::npos, Screen().find("terminal type \"")) << "the line editor's own words: " << Screen();
    Keys("quit Enter");
    ASSERT_TRUE(Shows("quna-sim exited 0")) << Screen();
  }
}

}  // namespace
