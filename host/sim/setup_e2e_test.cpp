// The three setup forms end to end: the simulated VM's DXE phase starts the
// drivers (from their firmware images, and again from the host-compiled
// objects), and the setup menu drives each form through the form browser and
// the drivers' own IFR. The checks look at the effects: the VLAN service
// calls, the variable's bytes, the health actions and resets.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "host/devices/health_driver.h"
#include "host/devices/network_controller.h"
#include "host/devices/platform_config_db_model.h"
#include "host/dxe/dxe_core.h"
#include "host/sim/dxe_phase.h"
#include "host/sim/setup_menu.h"
#include "platform_setup/platform_setup.h"

namespace quna {
namespace {

// The parameter picks the drivers: false runs the firmware images, true the host-compiled objects.
// A test calls Boot, which builds its options through Options, and then Run for the menu script.
// Every boot of one test uses the same State directory, which is how a stored variable gets from
// one boot to the next.
class SetupEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The process id and the test's name, which includes the parameter's suffix, keep tests that
    // run side by side out of each other's state.
    State = std::filesystem::temp_directory_path() / ("quna-e2e-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run would bring stored variables into the first boot.
    std::filesystem::remove_all(State);
    for (const char *f : {"VlanSetup", "HealthManager", "PlatformSetup"}) {
      const std::string image = DefaultImagesDir(Paths()) + "/" + f + ".efi";
      // Only the firmware variant needs the images. A fatal failure in SetUp keeps the test body
      // from running, so the message about make images is not buried under later failures.
      if (!GetParam()) {
        ASSERT_TRUE(std::filesystem::exists(image)) << image << " is missing: run make images";
      }
    }
  }
  void TearDown() override { std::filesystem::remove_all(State); }

  static SimPaths Paths() { return {QUNA_SOURCE_DIR, std::string(QUNA_BUILD_DIR) + "/modules"}; }

  // Takes the arguments by value because TakeDxeOptions works on the vector it is given. A refused
  // option is only recorded as a failure, since a function with a return value cannot use ASSERT.
  DxeOptions Options(std::vector<std::string> args) {
    if (GetParam()) args.push_back("--host-modules");
    args.insert(args.end(), {"--state", State.string()});
    DxeOptions options;
    std::string error;
    EXPECT_TRUE(TakeDxeOptions(&args, Paths(), &options, &error)) << error;
    return options;
  }

  // Load has to come before Start. The start log goes into the failure message and is kept in Log;
  // the caller owns the returned phase and ends that boot by destroying it.
  std::unique_ptr<DxePhase> Boot(std::vector<std::string> args = {}) {
    std::string error;
    auto phase = std::make_unique<DxePhase>(Options(args), Paths());
    EXPECT_TRUE(phase->Load(&error)) << error;
    std::ostringstream log;
    EXPECT_TRUE(phase->Start(log)) << log.str();
    Log = log.str();
    return phase;
  }

  // Runs script lines; the first failing one fails the test with its message.
  void Run(DxePhase &phase, const std::string &script) {
    std::ostringstream out;
    // Each call makes a new menu over the phase's one browser. A form left open by one script is
    // therefore still open for the next, while what the menu itself remembers, such as the last
    // named item, starts afresh.
    SetupMenu menu(phase.Browser(), out);
    std::istringstream in(script);
    bool ok = false;
    // The script runs inside the core's scenario, so its result has to come out through the
    // captured variable.
    phase.Core().RunScenario([&] { ok = menu.RunScript(in, "script"); });
    // ASSERT leaves Run but not the test that called it, so the checks after a failed script still
    // run.
    ASSERT_TRUE(ok) << menu.Error() << "\n" << out.str();
  }

  std::filesystem::path State;
  std::string Log;
};

TEST_P(SetupEndToEnd, AResolutionCommittedInOneBootIsPublishedAtTheNext) {
  {
    // The block ends the first boot before the second begins; the state directory is what links
    // the two.
    auto phase = Boot();
    // No preference is stored yet, so the driver has nothing to publish in this boot.
    EXPECT_TRUE(phase->ConfigDb().Writes().empty());
    Run(*phase,
        "open \"QUNA Platform Configuration\"\n"
        "expect Unset\n"
        "choose \"Change Preferred Resolution for Next Boot\" \"800x600\"\n"
        "press \"Commit Changes and Exit\"\n"
        "expect \"Setup Menu\"\n");
    std::vector<UINT8> value;
    ASSERT_TRUE(phase->Core().GetVariable(u"PlatformConfig", PlatformSettingsGuid, &value));
    // Two 32-bit little-endian numbers: 0x20, 0x03 is 0x0320, or 800, and 0x58, 0x02 is 0x0258, or
    // 600.
    EXPECT_EQ(value, (std::vector<UINT8>{0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0}));
  }
  auto next = Boot();
  std::vector<std::pair<UINTN, UINT64>> writes;
  for (const ConfigDbWrite &w : next->ConfigDb().Writes()) writes.push_back({w.token, w.value});
  // The width goes to tokens 42 and 37, the height to 43 and 38, and the write of 1 to token 54
  // comes last. Comparing vectors checks this order as well as the values.
  EXPECT_EQ(writes, (std::vector<std::pair<UINTN, UINT64>>{{42, 800}, {37, 800}, {43, 600}, {38, 600}, {54, 1}}));
  Run(*next, "open \"QUNA Platform Configuration\"\nexpect \"[800x600]\"\n");
}

TEST_P(SetupEndToEnd, DiscardLeavesTheStoredPreferenceAlone) {
  auto phase = Boot();
  Run(*phase,
      "open \"QUNA Platform Configuration\"\n"
      "choose \"Change Preferred Resolution for Next Boot\" \"1920x1080\"\n"
      "press \"Discard Changes and Exit\"\n");
  // The variable must not exist at all: a discard that wrote a default value would fail here.
  EXPECT_FALSE(phase->Core().GetVariable(u"PlatformConfig", PlatformSettingsGuid));
}

TEST_P(SetupEndToEnd, VlansAreAddedAndTickedOnesRemovedThroughTheService) {
  auto phase = Boot();
  Run(*phase,
      "open \"VLAN Configuration\"\n"
      "goto \"Enter Configuration Menu\"\n"
      "set \"VLAN ID\" 100\nset Priority 3\npress \"Add VLAN\"\n"
      "set \"VLAN ID\" 200\nset Priority 5\npress \"Add VLAN\"\n"
      "check \"VLAN ID: 100, Priority:3\" on\n"
      "press \"Remove VLAN\"\n"
      "expect \"VLAN ID: 200, Priority:5\"\n");
  // CallsTo gives the calls that were made and Vlans the state they left. VLAN 100 therefore still
  // counts among the two Set calls although it is gone from the final list.
  NetworkController &nic = phase->Nic(0);
  const auto sets = nic.CallsTo("Set");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].vlan_id, 100);
  EXPECT_EQ(sets[0].priority, 3);
  EXPECT_EQ(sets[1].vlan_id, 200);
  const auto removes = nic.CallsTo("Remove");
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].vlan_id, 100);
  ASSERT_EQ(nic.Vlans().size(), 1u);
  EXPECT_EQ(nic.Vlans()[0].id, 200);
}

TEST_P(SetupEndToEnd, OutOfRangeValuesNeverReachTheDriver) {
  auto phase = Boot();
  Run(*phase, "open \"VLAN Configuration\"\ngoto \"Enter Configuration Menu\"\n");
  std::ostringstream out;
  // The form opened by Run is still open in the browser, so this second menu can set its items at
  // once.
  SetupMenu menu(phase->Browser(), out);
  // Each value is just past a limit: 4095 is one above 4094, 8 is one above 7, and -1 is one below
  // 0.
  for (const char *line : {"set \"VLAN ID\" 4095", "set Priority 8", "set Priority -1"}) {
    EXPECT_FALSE(menu.Execute(line)) << line;
    EXPECT_NE(menu.Error().find("outside the range"), std::string::npos) << menu.Error();
  }
  EXPECT_EQ(phase->Nic(0).CallCount("Set"), 0u);
  // Help shows what a person may enter.
  ASSERT_TRUE(menu.Execute("help \"VLAN ID\""));
  EXPECT_NE(out.str().find("values: 0 to 4094"), std::string::npos) << out.str();
}

// A script line with a NUL inside a number: the whole token is the number.
TEST_P(SetupEndToEnd, AScriptNumberIsItsWholeToken) {
  auto phase = Boot();
  std::ostringstream out;
  SetupMenu menu(phase->Browser(), out);
  // The literal is split after \0 because \02 would be read as a single octal escape. The length
  // is given because the constructor would otherwise stop at the NUL: the lines have 10, 32 and 18
  // characters, 60 in all.
  std::istringstream script(
      std::string("open VLAN\ngoto \"Enter Configuration Menu\"\nset \"VLAN ID\" 1\0"
                  "2\n",
                  60));
  // Starts as true so that the check below also fails if the scenario never runs the script.
  bool ok = true;
  phase->Core().RunScenario([&] { ok = menu.RunScript(script, "nul.script"); });
  EXPECT_FALSE(ok);
  // The NUL is printed as \x00 and the 2 follows it, which shows that the token was not cut at the
  // NUL.
  EXPECT_EQ(menu.Error(), "nul.script:3: set: \"1\\x002\" is not a number");
  // Setting 7 first makes the next step visible: the 0 on the screen can then only come from -0
  // being accepted as zero.
  ASSERT_TRUE(menu.Execute("set \"VLAN ID\" 7")) << menu.Error();
  ASSERT_TRUE(menu.Execute("set \"VLAN ID\" -0")) << menu.Error();
  EXPECT_NE(SquashBlanks(menu.ScreenText()).find("VLAN ID [0]"), std::string::npos) << menu.ScreenText();
}

TEST_P(SetupEndToEnd, ItemsAreNamedByNumberOrPrefixAndExpectSeesTheirHelp) {
  auto phase = Boot();
  // In "set 1 7" the 1 counts to the first item and the 7 is the value. "set Pri 2" finds Priority
  // by its start, and "press 3" is the Add VLAN button, so this script adds VLAN 7 with priority
  // 2.
  Run(*phase,
      "open VLAN\n"
      "goto 1\n"
      "set 1 7\n"
      "expect \"valid value is 0~4094\"\n"  // the side panel of the item just set
      "expect-not \"valid value is 0~7\"\n"
      "set Pri 2\n"
      "expect \"valid value is 0~7\"\n"
      "press 3\n"
      "expect \"VLAN ID: 7, Priority:2\"\n");
  EXPECT_EQ(phase->Nic(0).CallCount("Set"), 1u);
  std::ostringstream out;
  SetupMenu menu(phase->Browser(), out);
  ASSERT_TRUE(menu.Execute("help"));
  EXPECT_NE(out.str().find("Items of \"VLAN Configuration\":\n  1  VLAN ID\n  2  Priority\n  3  Add VLAN\n"),
            std::string::npos)
      << out.str();
  struct Case {
    const char *Line, *Error;
  } cases[] = {
      {"press 9", "press: no item numbered 9 (1 to 5)"},
      {"set V 3", "set: \"V\" fits several items: \"VLAN ID\", \"VLAN ID: 7, Priority:2\""},
      {"press Nowhere",
       "press: no item \"Nowhere\"; the items are \"VLAN ID\", \"Priority\", \"Add VLAN\", "
       "\"VLAN ID: 7, Priority:2\", \"Remove VLAN\""},
  };
  // The added VLAN brings the form to five items. 9 is past them and starts no prompt, so the
  // message gives the range; "V" starts two prompts, so it names both.
  for (const Case &c : cases) {
    EXPECT_FALSE(menu.Execute(c.Line)) << c.Line;
    EXPECT_EQ(menu.Error(), c.Error) << c.Line;
  }
}

TEST_P(SetupEndToEnd, ChooseListsTheOptionsAndOpenTheForms) {
  auto phase = Boot({"--gop", "800x600,1024x768"});
  std::ostringstream out;
  SetupMenu menu(phase->Browser(), out);
  EXPECT_FALSE(menu.Execute("open Q35"));
  // The error lists the setup forms alone, although the search also goes through the rest of the
  // menu.
  EXPECT_EQ(menu.Error(),
            "open: no form \"Q35\"; the forms are \"Driver Health Manager\", \"QUNA Platform "
            "Configuration\", \"VLAN Configuration\"");
  // Names the second title of the list above, the platform configuration.
  ASSERT_TRUE(menu.Execute("open 2"));
  EXPECT_FALSE(menu.Execute("choose Change 640x480"));
  EXPECT_EQ(menu.Error(), "choose: no option \"640x480\"; the options are \"800x600\", \"1024x768\"");
  // There are just two options, so 1024 cannot be a position in the list and is taken as the start
  // of 1024x768.
  ASSERT_TRUE(menu.Execute("choose Change 1024"));
  EXPECT_NE(out.str().find("\"Change Preferred Resolution for Next Boot\" set to 1024x768"), std::string::npos);
}

// The line mode at a terminal: leaving with changes asks, and the answer counts.
TEST_P(SetupEndToEnd, LeavingTheLineModeWithChangesAsksToSave) {
  struct Case {
    std::vector<std::string> Lines;  // what the person types, the answers included
    bool Clean;
    bool Stored;                    // the resolution reached the variable
    const char *Unclear = nullptr;  // an answer that asks again
  } cases[] = {
      {{"open QUNA", "choose Change 800x600", "quit", "yes"}, true, true},
      {{"open QUNA", "choose Change 800x600", "quit", "no"}, true, false},
      {{"open QUNA", "choose Change 800x600", "quit", "cancel", "save", "quit"}, true, true},
      {{"open QUNA", "choose Change 800x600"}, false, false},  // end of input at the question
      // An unclear answer asks again.
      {{"open QUNA", "choose Change 800x600", "quit", "maybe", "", "Yes", "y"}, true, true, "maybe"},
      {{"open QUNA", "choose Change 800x600", "quit", "nope", "n"}, true, false, "nope"},
  };
  for (const Case &c : cases) {
    // Every case has a boot of its own, so no preference or open form carries over.
    auto phase = Boot();
    std::ostringstream out;
    SetupMenu menu(phase->Browser(), out);
    size_t next = 0;
    // Plays the person at the terminal: it hands out the lines in order and then reports the end
    // of input. In the third case "cancel" returns to the menu, "save" settles the changes, and
    // the second "quit" therefore asks nothing.
    const bool clean = menu.RunInteractive([&](const std::string &, std::string *line) {
      if (next == c.Lines.size()) return false;
      *line = c.Lines[next++];
      return true;
    });
    EXPECT_EQ(clean, c.Clean) << c.Lines.back();
    // Shows that the menu read just as many lines as the case foresees. An empty line and "Yes"
    // with a capital must each ask again, so only the final "y" ends the fifth case.
    EXPECT_EQ(next, c.Lines.size()) << c.Lines.back();
    EXPECT_EQ(phase->Core().GetVariable(u"PlatformConfig", PlatformSettingsGuid), c.Stored) << c.Lines.back();
    if (c.Unclear != nullptr) {
      EXPECT_NE(out.str().find("\"" + std::string(c.Unclear) +
                               "\" is no answer: yes saves the changes, no drops them, cancel goes "
                               "back to the menu\n"),
                std::string::npos)
          << out.str();
    }
    if (c.Lines.size() > 2) {
      EXPECT_NE(out.str().find("unsaved changes in \"QUNA Settings\": \"Change Preferred Resolution for Next Boot\""),
                std::string::npos)
          << out.str();
    }
    // The boot has to end before its directory is removed; the next case then finds no stored
    // resolution.
    phase.reset();
    std::filesystem::remove_all(State);
  }
}

TEST_P(SetupEndToEnd, TabCompletesCommandsTitlesPromptsAndOptions) {
  auto phase = Boot();
  std::ostringstream out;
  SetupMenu menu(phase->Browser(), out);
  using Lines = std::vector<std::string>;
  const std::string change = "\"Change Preferred Resolution for Next Boot\"";
  // The completions are compared as a whole list, so their order matters, and so does the blank
  // after a command or argument that expects another one.
  struct Case {
    const char *Open;  // the form open first, if any
    std::string Typed;
    Lines Completions;
  } cases[] = {
      {nullptr, "ch", {"check ", "choose "}},
      {nullptr, "expect", {"expect ", "expect-not "}},
      {nullptr, "zz", {}},
      {nullptr, "open V", {"open \"VLAN Configuration\""}},
      {nullptr, "open \"Dri", {"open \"Driver Health Manager\""}},  // two form sets of that title: one line
      {nullptr, "open   \"QUNA  Pl", {"open \"QUNA Platform Configuration\""}},
      {nullptr, "open zz", {}},
      {nullptr, "help VL", {"help \"VLAN Configuration\""}},
      {nullptr, "show ", {}},
      {"QUNA", "choose Ch", {"choose " + change + " "}},
      {"QUNA", "choose " + change + " 8", {"choose " + change + " 800x600"}},
      {"QUNA", "choose " + change + " 9", {}},
      // An item named by the start of its prompt stays as typed.
      {"QUNA", "choose Change 1", {"choose Change 1024x768", "choose Change 1280x1024", "choose Change 1920x1080"}},
      {"QUNA", "press C", {"press " + change, "press \"Commit Changes and Exit\""}},
      {"QUNA", "press Co", {"press \"Commit Changes and Exit\""}},
      {"QUNA",
       "goto ",
       {"goto \"Preferred Resolution at Next Boot\"", "goto " + change, "goto \"Commit Changes and Exit\"",
        "goto \"Discard Changes and Exit\""}},
      {"QUNA", "check Commit o", {"check Commit on", "check Commit off"}},
      {"QUNA", "check Commit of", {"check Commit off"}},
      {"QUNA", "open Q", {"open \"QUNA Platform Configuration\""}},
  };
  for (const Case &c : cases) {
    if (c.Open != nullptr) {
      ASSERT_TRUE(menu.Execute(std::string("open ") + c.Open)) << menu.Error();
    }
    EXPECT_EQ(menu.Completions(c.Typed), c.Completions) << c.Typed;
    // Back to the list of forms, so that a case without a form to open does not see the items of
    // the one before. Completing changes nothing in a form, so menu is not refused.
    ASSERT_TRUE(menu.Execute("menu")) << menu.Error();
  }
  // An empty line is the start of every name, so this count has to follow the command table when a
  // command is added.
  EXPECT_EQ(menu.Completions("").size(), 20u) << "every command";
  // The matches come in the order of the command table, not of the alphabet.
  EXPECT_EQ(menu.Completions("d"), (Lines{"discard ", "drivers ", "devtree "}));
}

TEST_P(SetupEndToEnd, HelpListsTheOfferedResolutions) {
  // The option gives the display two modes, and the help has to offer these two and not a fixed
  // list.
  auto phase = Boot({"--gop", "800x600,1024x768"});
  std::ostringstream out;
  SetupMenu menu(phase->Browser(), out);
  ASSERT_TRUE(menu.Execute("open \"QUNA Platform Configuration\""));
  ASSERT_TRUE(menu.Execute("help \"Change Preferred Resolution for Next Boot\""));
  EXPECT_NE(out.str().find("option: 800x600\n  option: 1024x768\n"), std::string::npos) << out.str();
}

TEST_P(SetupEndToEnd, HealthActionsRepairAndReboot) {
  auto phase = Boot({"--health", "Disk:repair", "--health", "Firmware:reboot"});
  Run(*phase,
      "open \"Driver Health Manager\"\n"
      "press \"Disk    Device 0\"\n"
      "expect Healthy\n"
      // Repaired, the device has nothing left to say about its start.
      "expect-not \"Errors were found\"\n");
  // The effect is checked on the driver's side too: one repair, and no reset caused by it.
  EXPECT_EQ(phase->HealthDriver(0).repairs.size(), 1u);
  EXPECT_EQ(phase->Core().ResetCount(), 0u);

  // A reboot request resets the platform: the script ends there.
  Run(*phase, "press \"Firmware    Device 1\"\nexpect \"never read\"\n");
  EXPECT_TRUE(phase->Browser().ResetRequested());
  ASSERT_EQ(phase->Core().ResetCount(), 1u);
  EXPECT_EQ(phase->Core().LastReset()->type, EfiResetWarm);
}

TEST_P(SetupEndToEnd, AConfigurationEntryLeadsIntoTheDriversOwnForm) {
  auto phase = Boot({"--health", "Net:config"});
  Run(*phase,
      "open \"Driver Health Manager\"\n"
      "goto \"Net    Device 0\"\n"
      "expect \"Net Setup\"\n"
      // The form says which device it configures and what it lacks.
      "expect \"Controller: Device 0\"\n"
      "expect \"The device has no configuration yet.\"\n");
}

// A reset reboots the VM: each device is as the last boot left it, and the
// one that needed the reboot has had it.
TEST_P(SetupEndToEnd, AfterARebootTheDriversReportTheirNewState) {
  std::istringstream script(
      "open \"Driver Health Manager\"\n"
      "press \"Disk    Device 0\"\n"  // repaired
      "press \"Fw    Device 1\"\n"    // reboots
      "open \"Driver Health Manager\"\n"
      "expect-not \"Repair Required\"\n"
      "expect-not \"Reboot Required\"\n"
      "expect \"> Net Device 2\"\n");  // nothing done to it: still to configure
  CommandSource commands(script, "reboot.script");
  DxeSession session;
  session.Commands = &commands;
  for (int boot = 1; boot <= 2; ++boot) {
    // Both boots get the same health options. That Disk and Fw no longer complain in the second
    // must therefore come from what the first boot left behind.
    DxeOptions options = Options({"--health", "Disk:repair", "--health", "Fw:reboot", "--health", "Net:config"});
    options.Session = &session;
    // Lives for one turn of the loop, so the first boot is gone before the second starts.
    DxePhase phase(options, Paths());
    std::string error;
    ASSERT_TRUE(phase.Load(&error)) << error;
    std::ostringstream out, err;
    const int status = phase.Run(out, err);
    // The flag has to be set after the first run and clear again after the second, which ends with
    // the script.
    EXPECT_EQ(session.Reset, boot == 1) << out.str() << err.str();
    if (boot == 2) {
      EXPECT_EQ(status, 0) << out.str() << err.str();
      EXPECT_EQ(commands.LineNumber(), 7);
      EXPECT_NE(out.str().find("driver-health driver \"Fw\": The device works. (as the last boot left it)"),
                std::string::npos)
          << out.str();
      // The counts belong to this boot's drivers: a device repaired before the reboot is not
      // repaired again.
      EXPECT_EQ(phase.HealthDriver(0).repairs.size(), 0u) << out.str();
      EXPECT_EQ(phase.HealthDriver(1).repairs.size(), 0u) << out.str();
    }
  }
}

// Runs every test once per kind of driver and puts the kind into the test's name, which then shows
// in a failure and in the state directory.
INSTANTIATE_TEST_SUITE_P(Drivers, SetupEndToEnd, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "HostObjects" : "FirmwareImages"; });

}  // namespace
}  // namespace quna
