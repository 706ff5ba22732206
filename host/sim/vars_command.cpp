// quna-sim vars: the non-volatile variables of a state folder, as a UEFI
// shell's variable commands show them: listed, dumped (decoded where the
// layout is known), set from a file or hex, deleted. The folder is used as a
// boot uses it, under its lock, so a boot and this command take turns.
#include <sys/stat.h>

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "host/common/input_file.h"
#include "host/common/text.h"
#include "host/dxe/dxe_core.h"
#include "host/sim/dxe_phase.h"
#include "host/sim/command.h"
#include "platform_setup/platform_setup.h"
#include "support/uefi/network.h"

namespace quna {
namespace {

constexpr const char *kUsage =
    "usage: quna-sim vars --state DIR [list]\n"
    "       quna-sim vars --state DIR dump NAME\n"
    "       quna-sim vars --state DIR set NAME (--hex HEX | --file FILE)\n"
    "       quna-sim vars --state DIR delete NAME\n";

// Shown by --help between the usage and the option list. The exit statuses named here are the ones
// the refuse lambda of RunVars returns, so a new kind of refusal has to fit one of them or change
// this text.
constexpr const char *kAbout =
    "Lists, dumps, sets and deletes the non-volatile variables that boots keep in\n"
    "DIR/variables.bin. A name held under more than one vendor needs --vendor.\n"
    "A new variable takes --vendor and --attributes; an existing one keeps its\n"
    "own. A damaged store is refused with the reason and left as it is.\n"
    "\n"
    "Exit status: 0 when done, 1 when the store is refused, the variable is\n"
    "missing or cannot be written, 2 for a usage error.\n";

// What a variable may hold here, as the store's SetVariable takes it.
constexpr uint64_t kMaxDataSize = 64 * 1024;

// Read by --help below and handed to the command registration at the end. The argument loop of
// RunVars does not consult this table, so an option added here also needs a branch there. The
// 65536 in the --file text is typed by hand and has to follow kMaxDataSize, while the --wait
// default comes from its constant.
std::vector<SimOption> VarsOptions(const SimPaths &) {
  return {
      {"--state DIR", "the state folder, as quna-sim boot --state uses it"},
      {"list", "every variable: name, vendor, attributes, size (the default)"},
      {"dump NAME", "one variable in hex, decoded where its layout is known"},
      {"set NAME", "writes the variable from --hex or --file"},
      {"delete NAME", "deletes the variable"},
      {"--vendor GUID|NAME", "the vendor GUID, as a GUID or by its name (default: the one that holds NAME)"},
      {"--hex HEX", "the data of set, in hex"},
      {"--file FILE", "the data of set, a file of at most 65536 bytes"},
      {"--attributes NV,BS,RT", "the attributes of a new variable (default NV,BS,RT)"},
      {"--wait SECONDS", "how long to wait while a boot holds the folder, 0 for not at all (default " +
                             std::to_string(kDefaultStateWaitSeconds) + ")"},
      {"--json", "one JSON object instead of text (default: text)"},
      {"--help", "this help"},
      {"--version", "the version, and the images and objects it would run"},
  };
}

// The command line once parsed. An empty string means the option was not given, so --vendor ""
// acts like no --vendor at all.
struct Request {
  std::string state, action = "list", name, vendor, hex, file, attributes;
  unsigned wait = kDefaultStateWaitSeconds;
  bool json = false;
};

// Joins the names of the set bits with "+": 7 gives "NV+BS+RT", 3 gives "NV+BS". Bits other than
// these three are not shown, and a value with none of them reads "none".
std::string AttributeText(UINT32 a) {
  std::string text;
  auto add = [&](UINT32 bit, const char *name) {
    if (a & bit) text += (text.empty() ? "" : "+") + std::string(name);
  };
  add(EFI_VARIABLE_NON_VOLATILE, "NV");
  add(EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS");
  add(EFI_VARIABLE_RUNTIME_ACCESS, "RT");
  return text.empty() ? "none" : text;
}

// Takes comma-separated words in any order, and a repeated word does no harm. An unknown or empty
// word makes the whole text invalid, so "NV,,BS" and "NV, BS" with its blank both give nullopt.
std::optional<UINT32> ParseAttributes(const std::string &text) {
  UINT32 a = 0;
  size_t at = 0;
  // The bound is <= so that the empty word after a trailing comma is still looked at. For "NV,"
  // the second round starts at 3, equal to the size, finds "" and fails; for "NV,BS" the position
  // goes 0, 3, 6 and the loop ends.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string word = text.substr(at, comma - at);
    if (word == "NV") a |= EFI_VARIABLE_NON_VOLATILE;
    else if (word == "BS") a |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
    else if (word == "RT") a |= EFI_VARIABLE_RUNTIME_ACCESS;
    else return std::nullopt;
    at = comma + 1;
  }
  return a;
}

std::string Bytes(size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string VendorText(const EFI_GUID &g) { return GuidWithName(g); }

// Writes one character for each UTF-16 unit, with "?" for those outside ASCII, so the result is as
// long as the name and the column widths of the list can be counted from it.
std::string Utf8(const std::u16string &name) {
  std::string text;
  for (char16_t c : name) text += c < 0x80 ? (char)c : '?';
  return text;
}

// A copy of one variable, detached from the store: it still describes the variable after a delete
// has removed it.
struct Found {
  std::u16string name;
  EFI_GUID vendor;
  UINT32 attributes = 0;
  std::vector<UINT8> data;
};

// Every variable of the store, in its order, through the runtime services
// as a shell walks them.
std::vector<Found> Walk(DxeCore &core) {
  std::vector<Found> all;
  // A lone terminator is the empty name, which asks GetNextVariableName for the first variable.
  // After that the buffer carries the previous name from call to call and must not be changed in
  // between.
  std::vector<CHAR16> name(1, 0);
  EFI_GUID vendor{};
  for (;;) {
    // Set anew on each round because the call overwrites it. It counts bytes, not characters.
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = core.RuntimeServices()->GetNextVariableName(&size, name.data(), &vendor);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // resize keeps the previous name at the front, so the retry goes on from the same variable.
      // A needed size of 14 bytes makes a buffer of 14 / 2 + 1 = 8 units.
      name.resize(size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    // EFI_NOT_FOUND is the normal end of the walk; another error ends it the same way, with the
    // variables gathered so far.
    if (status != EFI_SUCCESS) break;
    // Built from the pointer so that it stops at the terminator: the buffer never shrinks and may
    // hold the tail of a longer name.
    Found f{std::u16string(name.data()), vendor, 0, {}};
    core.GetVariable(f.name.c_str(), vendor, &f.data, &f.attributes);
    all.push_back(std::move(f));
  }
  return all;
}

// The layouts this platform's drivers keep.
std::optional<std::string> Decoded(const Found &v, nlohmann::ordered_json *json) {
  if (GuidEqual(v.vendor, PlatformSettingsGuid) && v.name == PLATFORM_CONFIG_VARIABLE) {
    if (v.data.size() < sizeof(PlatformSettingsRecord)) {
      (*json)["preferred_resolution"] = nullptr;
      return "no preferred resolution (" + Bytes(v.data.size()) + ", fewer than 8)";
    }
    PlatformSettingsRecord r;
    // Copied out rather than cast, since a byte vector promises no alignment for the record. The
    // size check above keeps the read inside the data.
    std::memcpy(&r, v.data.data(), sizeof r);
    (*json)["preferred_resolution"] = {{"width", r.PreferredWidth}, {"height", r.PreferredHeight}};
    std::string text =
        "preferred resolution " + std::to_string(r.PreferredWidth) + "x" + std::to_string(r.PreferredHeight);
    if (v.data.size() > sizeof r) text += " (and " + Bytes(v.data.size() - sizeof r) + " more)";
    return text;
  }
  if (GuidEqual(v.vendor, EfiVlanConfigProtocolGuid)) {
    // Whole records only, so that the copy in the loop never runs past the end. On this return
    // json stays untouched, and a JSON dump then shows a decoded object with nothing but the text.
    if (v.data.size() % sizeof(EFI_VLAN_FIND_DATA) != 0)
      return "not a VLAN list: " + std::to_string(v.data.size()) + " bytes is not a multiple of " +
             std::to_string(sizeof(EFI_VLAN_FIND_DATA));
    nlohmann::ordered_json vlans = nlohmann::ordered_json::array();
    std::string text = "VLANs of the controller with MAC " + Utf8(v.name) + ":";
    for (size_t at = 0; at < v.data.size(); at += sizeof(EFI_VLAN_FIND_DATA)) {
      EFI_VLAN_FIND_DATA f;
      std::memcpy(&f, v.data.data() + at, sizeof f);
      vlans.push_back({{"vlan_id", f.VlanId}, {"priority", f.Priority}});
      text += (at ? ", " : " ") + std::to_string(f.VlanId) + " (priority " + std::to_string(f.Priority) + ")";
    }
    (*json)["vlans"] = vlans;
    // Empty data passes the multiple-of test with a remainder of 0, skips the loop and comes here
    // with an empty vlans array.
    return v.data.empty() ? text + " none" : text;
  }
  // Tells the caller that the layout is unknown, which is different from a known layout with bad
  // data: that one returns a text.
  return std::nullopt;
}

// Sixteen bytes a line: offset, hex, and the printable ones.
std::string HexDump(const std::vector<UINT8> &data) {
  std::string text;
  for (size_t line = 0; line < data.size(); line += 16) {
    char head[32];
    std::snprintf(head, sizeof head, "  %08zX:", line);
    text += head;
    std::string chars;
    // Runs to 16 even on a short last line, where three blanks stand for each missing byte and
    // keep the text column in place. With 20 bytes the second line has offset 00000010, four bytes
    // and 36 blanks.
    for (size_t i = line; i < line + 16; ++i) {
      char byte[4] = "   ";
      if (i < data.size()) std::snprintf(byte, sizeof byte, " %02X", data[i]);
      text += byte;
      if (i < data.size()) chars += data[i] >= 0x20 && data[i] < 0x7F ? (char)data[i] : '.';
    }
    text += "  " + chars + "\n";
  }
  return text;
}

// The part that list, dump, set and delete share in their JSON. It leaves out the data, which dump
// adds as hex; the ordered type keeps the keys in the order written here.
nlohmann::ordered_json EntryJson(const Found &v) {
  nlohmann::ordered_json j;
  j["name"] = Utf8(v.name);
  j["vendor"] = GuidText(v.vendor);
  const std::string vendor_name = GuidName(v.vendor);
  j["vendor_name"] = vendor_name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(vendor_name);
  j["attributes"] = AttributeText(v.attributes);
  j["size"] = v.data.size();
  return j;
}

// Parses and checks the request first, then opens the state folder, copies out its variables and
// acts on them. Checks that need no store come before the folder is opened, so a mistyped command
// does not wait for a boot to finish. Those that depend on what the store holds, such as a name
// under two vendors, follow the walk.
int RunVars(const std::vector<std::string> &args, const SimPaths &, std::ostream &out, std::ostream &err) {
  Request r;
  // Looked up before the loop so that an error in an earlier argument is reported in JSON too, as
  // in "--bogus --json".
  r.json = std::find(args.begin(), args.end(), "--json") != args.end();
  // Returns the status it was given, so that a caller can report and leave in one statement. The
  // reason goes to err even with --json, which adds an object on out.
  auto refuse = [&](int status, const std::string &why) {
    err << "quna-sim vars: " << why << "\n";
    if (status == 2) err << "Try `quna-sim vars --help`.\n";
    if (r.json) out << nlohmann::json{{"errors", {why}}, {"exit_status", status}}.dump() << "\n";
    return status;
  };
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--help" || a == "-h") {
      out << kUsage << "\n" << kAbout << "\n" << OptionsHelp(VarsOptions({}));
      return 0;
    }
    if (a == "--json") continue;
    if (a == "--state" || a == "--vendor" || a == "--hex" || a == "--file" || a == "--attributes" || a == "--wait") {
      if (i + 1 >= args.size()) return refuse(2, a + " needs a value");
      // The next argument is the value whatever it looks like, even with a leading dash. A
      // repeated option keeps its last value.
      const std::string &v = args[++i];
      if (a == "--state") r.state = v;
      else if (a == "--vendor") r.vendor = v;
      else if (a == "--hex") r.hex = v;
      else if (a == "--file") r.file = v;
      else if (a == "--attributes") r.attributes = v;
      else if (std::string error; !ParseStateWait(v, &r.wait, &error)) return refuse(2, error);
    } else if (!a.empty() && a[0] == '-') {
      return refuse(2, "unknown option " + a);
    } else {
      // An empty argument lands here as well, because the branch above looks at the first
      // character only when there is one.
      words.push_back(a);
    }
  }
  if (!words.empty()) {
    r.action = words[0];
    const std::vector<std::string> actions = {"list", "dump", "set", "delete"};
    if (std::find(actions.begin(), actions.end(), r.action) == actions.end()) {
      const std::string near = NearestWord(r.action, actions);
      return refuse(2, "unknown action \"" + r.action + "\" (list, dump, set or delete)" +
                           (near.empty() ? "" : "; did you mean " + near + "?"));
    }
    // The count includes the action itself: "list" is one word, "dump NAME" is two.
    const size_t wanted = r.action == "list" ? 1 : 2;
    if (words.size() != wanted)
      return refuse(2, r.action + (wanted == 1 ? " takes no name" : " takes one variable name"));
    if (wanted == 2) r.name = words[1];
  }
  if (r.state.empty()) return refuse(2, "no state folder given (--state DIR)");
  // The two are equal when both options are missing or both are given; either way the source of
  // the data is not settled.
  if (r.action == "set" && r.hex.empty() == r.file.empty()) return refuse(2, "set takes one of --hex and --file");
  if (r.action != "set" && (!r.hex.empty() || !r.file.empty() || !r.attributes.empty()))
    return refuse(2, "--hex, --file and --attributes belong to set");
  std::optional<EFI_GUID> vendor;
  if (!r.vendor.empty()) {
    // Read as a GUID first, then compared with the names of the three vendors below. Another
    // vendor has to be given as a GUID.
    vendor = ParseGuid(r.vendor);
    if (!vendor)
      for (const EFI_GUID *known : {&PlatformSettingsGuid, &EfiVlanConfigProtocolGuid, &EfiGlobalVariableGuid})
        if (GuidName(*known) == r.vendor) vendor = *known;
    if (!vendor) return refuse(2, "--vendor " + r.vendor + " is neither a GUID nor a vendor's name");
  }
  UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if (!r.attributes.empty()) {
    std::optional<UINT32> parsed = ParseAttributes(r.attributes);
    // Kept across boots and readable: without BS the store would take the
    // write for a delete (and RT needs BS).
    constexpr UINT32 kKept = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    // The mask is 3 (NV 1, BS 2): "NV" gives 1 and is refused, "NV,BS,RT" gives 7, of which 7 & 3
    // = 3 passes.
    if (!parsed || (*parsed & kKept) != kKept)
      return refuse(2, "--attributes takes NV,BS or NV,BS,RT, not \"" + r.attributes + "\"");
    attributes = *parsed;
  }
  std::vector<UINT8> data;
  if (!r.hex.empty() && !ParseHexBytes(r.hex, &data)) return refuse(2, "--hex " + r.hex + ": not pairs of hex digits");
  if (!r.file.empty()) {
    std::string error;
    if (!ReadInputFile(r.file, kMaxDataSize, &data, &error)) return refuse(2, "--file " + error);
  }
  // SetVariable takes empty data as a delete, which is how the delete action below works, so a set
  // must not let it through.
  if (r.action == "set" && data.empty()) return refuse(2, "set needs at least one byte (delete removes a variable)");

  // The folder as a boot finds it: made by a boot, never by this command.
  struct stat st;
  const std::string store = r.state + "/variables.bin";
  if (stat(r.state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse(1, "state folder " + r.state + ": " + (errno == ENOENT ? "no such folder" : "not a folder"));
  // Checked before UseStateFolder, so a folder without a store is refused here and not opened as a
  // boot would open it.
  if (stat(store.c_str(), &st) != 0) return refuse(1, "state folder " + r.state + ": it holds no variable store");
  DxeCore core;
  std::string error;
  if (!core.UseStateFolder(r.state, &error, r.wait)) return refuse(1, error);
  // A snapshot of copies. The pointers in named and target point into this vector, so it must not
  // grow or be reordered from here on.
  std::vector<Found> all = Walk(core);

  if (r.action == "list") {
    if (r.json) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const Found &v : all) list.push_back(EntryJson(v));
      out << nlohmann::ordered_json{{"variables", list}}.dump(2) << "\n";
      return 0;
    }
    // The lengths of the headings "name" and "vendor". Starting from them keeps the unsigned
    // subtractions in row from wrapping below zero when the values are shorter.
    size_t name_width = 4, vendor_width = 6;
    for (const Found &v : all) {
      name_width = std::max(name_width, Utf8(v.name).size());
      vendor_width = std::max(vendor_width, VendorText(v.vendor).size());
    }
    auto row = [&](const std::string &name, const std::string &vendor, const std::string &attributes,
                   const std::string &size) {
      std::string line = name + std::string(name_width - name.size() + 2, ' ') + vendor +
                         std::string(vendor_width - vendor.size() + 2, ' ') + attributes +
                         std::string(attributes.size() < 10 ? 10 - attributes.size() : 1, ' ') + size;
      out << line << "\n";
    };
    if (all.empty()) {
      out << "(no variables)\n";
      return 0;
    }
    row("name", "vendor", "attributes", "size");
    for (const Found &v : all)
      row(Utf8(v.name), VendorText(v.vendor), AttributeText(v.attributes), std::to_string(v.data.size()));
    return 0;
  }

  // The variable named: under the vendor given, else the only one of its name.
  std::vector<const Found *> named;
  // With --vendor a variable of the same name under another vendor does not match, so set can
  // create a second one beside it.
  for (const Found &v : all)
    if (Utf8(v.name) == r.name && (!vendor || GuidEqual(v.vendor, *vendor))) named.push_back(&v);
  if (named.size() > 1) {
    std::string vendors;
    for (const Found *v : named) vendors += (vendors.empty() ? "" : ", ") + VendorText(v->vendor);
    return refuse(2, "variable " + r.name + " is held by " + std::to_string(named.size()) + " vendors (" + vendors +
                         "): choose one with --vendor");
  }
  // Null means no match: dump and delete refuse that, while set goes on to create the variable.
  const Found *target = named.empty() ? nullptr : named[0];
  const std::u16string name16 = Widen(r.name);

  if (r.action == "dump") {
    if (!target) return refuse(1, "no variable " + r.name + (vendor ? " of " + VendorText(*vendor) : std::string()));
    nlohmann::ordered_json j = EntryJson(*target);
    nlohmann::ordered_json decoded = nlohmann::ordered_json::object();
    std::optional<std::string> text = Decoded(*target, &decoded);
    if (r.json) {
      j["hex"] = HexBytes(target->data.data(), target->data.size());
      // null when the layout is unknown, so a reader can tell that from a decoded object. The text
      // is added afterwards, since it would turn the null into an object.
      j["decoded"] = text ? decoded : nlohmann::ordered_json(nullptr);
      if (text) j["decoded"]["text"] = *text;
      out << j.dump(2) << "\n";
      return 0;
    }
    out << "variable " << r.name << ", vendor " << VendorText(target->vendor) << ", attributes "
        << AttributeText(target->attributes) << ", " << Bytes(target->data.size()) << "\n"
        << HexDump(target->data);
    if (text) out << "  decoded: " << *text << "\n";
    return 0;
  }

  if (r.action == "delete") {
    if (!target) return refuse(1, "no variable " + r.name + (vendor ? " of " + VendorText(*vendor) : std::string()));
    // The empty data is what makes this a delete. The vendor and attributes are the variable's
    // own, as the walk found them.
    const EFI_STATUS status = core.SetVariable(name16.c_str(), target->vendor, target->attributes, {});
    if (status != EFI_SUCCESS) return refuse(1, "cannot delete " + r.name + ": " + StatusName(status));
    if (r.json) out << nlohmann::ordered_json{{"deleted", EntryJson(*target)}}.dump(2) << "\n";
    else out << "deleted " << r.name << " of " << VendorText(target->vendor) << "\n";
    return 0;
  }

  // set: an existing variable keeps its vendor and attributes.
  if (target) {
    // Compared only when --attributes was given. Without it the default of 7 gives way to the
    // variable's own value, so a variable with NV+BS is written back with 3.
    if (!r.attributes.empty() && attributes != target->attributes)
      return refuse(2, "variable " + r.name + " has the attributes " + AttributeText(target->attributes) +
                           "; delete it first to give it others");
    attributes = target->attributes;
    vendor = target->vendor;
  }
  if (!vendor) return refuse(2, "a new variable needs --vendor");
  // An empty name would mean the start of the walk, not a variable. The lengths agree when Widen
  // made one unit of each byte, as it should for ASCII.
  if (name16.empty() || name16.size() != r.name.size()) return refuse(2, "a variable name is ASCII text");
  const EFI_STATUS status = core.SetVariable(name16.c_str(), *vendor, attributes, data);
  if (status != EFI_SUCCESS)
    return refuse(1, "cannot set " + r.name + ": " + StatusName(status) +
                         (status == EFI_DEVICE_ERROR ? " (the store could not be written)" : ""));
  // Put together from what was passed to SetVariable, not read back from the store.
  Found written{name16, *vendor, attributes, data};
  if (r.json) out << nlohmann::ordered_json{{"set", EntryJson(written)}}.dump(2) << "\n";
  else
    out << "set " << r.name << " of " << VendorText(*vendor) << ": " << AttributeText(attributes) << ", "
        << Bytes(data.size()) << "\n";
  return 0;
}

const SimCommandRegistration kVars({"vars", "list, dump, set and delete the variables of a state folder", RunVars,
                                    VarsOptions});

}  // namespace
}  // namespace quna
