#include "endpoint/detection_finding.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "common/json_text.h"
#include "platform/system_info.h"

namespace endpoint {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t CLASS_UID = 2004;
constexpr std::int64_t CATEGORY_UID = 2;
constexpr std::int64_t ACTIVITY_CREATE = 1;
constexpr std::int64_t STATUS_NEW = 1;
constexpr std::int64_t ALGORITHM_SHA256 = 3;
constexpr std::int64_t CONNECTION_OUTBOUND = 2;

// OCSF observable types.
constexpr std::int64_t OBS_HOSTNAME = 1;
constexpr std::int64_t OBS_IP = 2;
constexpr std::int64_t OBS_MAC = 3;
constexpr std::int64_t OBS_USER = 4;
constexpr std::int64_t OBS_FILE_NAME = 7;
constexpr std::int64_t OBS_HASH = 8;
constexpr std::int64_t OBS_PROCESS_NAME = 9;
constexpr std::int64_t OBS_PORT = 11;
constexpr std::int64_t OBS_CMD_LINE = 13;
constexpr std::int64_t OBS_PID = 15;
constexpr std::int64_t OBS_FILE_PATH = 45;

struct Named {
  std::string_view id;
  std::string_view name;
};

// The tactics of ATT&CK Enterprise, and the techniques the agent's alerts and its own rules name.
constexpr std::array ATTACK_NAMES{
    Named{"TA0001", "Initial Access"},
    Named{"TA0002", "Execution"},
    Named{"TA0003", "Persistence"},
    Named{"TA0004", "Privilege Escalation"},
    Named{"TA0005", "Defense Evasion"},
    Named{"TA0006", "Credential Access"},
    Named{"TA0007", "Discovery"},
    Named{"TA0008", "Lateral Movement"},
    Named{"TA0009", "Collection"},
    Named{"TA0010", "Exfiltration"},
    Named{"TA0011", "Command and Control"},
    Named{"TA0040", "Impact"},
    Named{"TA0042", "Resource Development"},
    Named{"TA0043", "Reconnaissance"},
    Named{"T1003", "OS Credential Dumping"},
    Named{"T1021", "Remote Services"},
    Named{"T1021.004", "SSH"},
    Named{"T1027", "Obfuscated Files or Information"},
    Named{"T1036", "Masquerading"},
    Named{"T1037", "Boot or Logon Initialization Scripts"},
    Named{"T1040", "Network Sniffing"},
    Named{"T1046", "Network Service Discovery"},
    Named{"T1053", "Scheduled Task/Job"},
    Named{"T1053.002", "At"},
    Named{"T1053.003", "Cron"},
    Named{"T1053.006", "Systemd Timers"},
    Named{"T1055", "Process Injection"},
    Named{"T1059", "Command and Scripting Interpreter"},
    Named{"T1059.004", "Unix Shell"},
    Named{"T1059.006", "Python"},
    Named{"T1070", "Indicator Removal"},
    Named{"T1070.002", "Clear Linux or Mac System Logs"},
    Named{"T1070.003", "Clear Command History"},
    Named{"T1070.004", "File Deletion"},
    Named{"T1070.006", "Timestomp"},
    Named{"T1071", "Application Layer Protocol"},
    Named{"T1078", "Valid Accounts"},
    Named{"T1098", "Account Manipulation"},
    Named{"T1098.004", "SSH Authorized Keys"},
    Named{"T1105", "Ingress Tool Transfer"},
    Named{"T1110", "Brute Force"},
    Named{"T1132", "Data Encoding"},
    Named{"T1140", "Deobfuscate/Decode Files or Information"},
    Named{"T1222", "File and Directory Permissions Modification"},
    Named{"T1222.002", "Linux and Mac File and Directory Permissions Modification"},
    Named{"T1486", "Data Encrypted for Impact"},
    Named{"T1485", "Data Destruction"},
    Named{"T1489", "Service Stop"},
    Named{"T1490", "Inhibit System Recovery"},
    Named{"T1496", "Resource Hijacking"},
    Named{"T1496.001", "Compute Hijacking"},
    Named{"T1543", "Create or Modify System Process"},
    Named{"T1543.001", "Launch Agent"},
    Named{"T1543.002", "Systemd Service"},
    Named{"T1543.004", "Launch Daemon"},
    Named{"T1546", "Event Triggered Execution"},
    Named{"T1546.004", "Unix Shell Configuration Modification"},
    Named{"T1547", "Boot or Logon Autostart Execution"},
    Named{"T1547.013", "XDG Autostart Entries"},
    Named{"T1548", "Abuse Elevation Control Mechanism"},
    Named{"T1548.003", "Sudo and Sudo Caching"},
    Named{"T1553", "Subvert Trust Controls"},
    Named{"T1553.001", "Gatekeeper Bypass"},
    Named{"T1562", "Impair Defenses"},
    Named{"T1562.001", "Disable or Modify Tools"},
    Named{"T1564", "Hide Artifacts"},
    Named{"T1564.001", "Hidden Files and Directories"},
    Named{"T1571", "Non-Standard Port"},
    Named{"T1574", "Hijack Execution Flow"},
    Named{"T1574.006", "Dynamic Linker Hijacking"},
    Named{"T1574.007", "Path Interception by PATH Environment Variable"},
    Named{"T1620", "Reflective Code Loading"},
    Named{"T1204", "User Execution"},
    Named{"T1204.002", "Malicious File"},
    Named{"T1566", "Phishing"},
    Named{"T1595", "Active Scanning"},
    Named{"T1018", "Remote System Discovery"},
    Named{"T1057", "Process Discovery"},
    Named{"T1082", "System Information Discovery"},
    Named{"T1090", "Proxy"},
    Named{"T1090.003", "Multi-hop Proxy"},
    Named{"T1095", "Non-Application Layer Protocol"},
    Named{"T1112", "Modify Registry"},
    Named{"T1123", "Audio Capture"},
    Named{"T1125", "Video Capture"},
    Named{"T1113", "Screen Capture"},
    Named{"T1056", "Input Capture"},
    Named{"T1562.004", "Disable or Modify System Firewall"},
    Named{"T1518", "Software Discovery"},
    Named{"T1518.001", "Security Software Discovery"},
};

std::string lower_trimmed(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out;
  for (char c : text.substr(start, end - start))
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view severity_caption(std::int64_t id) {
  switch (id) {
    case 1: return "Informational";
    case 2: return "Low";
    case 3: return "Medium";
    case 4: return "High";
    case 5: return "Critical";
    default: return "Unknown";
  }
}

// A JSON text writer for one object tree, in the agent's one-line form (", " and ": ").
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() { value_start(); out_ += '{'; push(); }
  void end_object() { out_ += '}'; --depth_; }
  void begin_array() { value_start(); out_ += '['; push(); }
  void end_array() { out_ += ']'; --depth_; }

  Writer& key(std::string_view name) {
    separator();
    common::append_json_string(out_, name);
    out_ += ": ";
    after_key_ = true;
    return *this;
  }
  void string(std::string_view text) { value_start(); common::append_json_string(out_, text); }
  void integer(std::int64_t value) { value_start(); common::append_json_integer(out_, value); }
  void boolean(bool value) { value_start(); out_ += value ? "true" : "false"; }
  void json(const Json& value) { value_start(); common::append_json_text(out_, value); }

  // key: value shorthands.
  void member(std::string_view name, std::string_view text) { key(name).string(text); }
  void member(std::string_view name, const char* text) { key(name).string(text); }
  void member(std::string_view name, std::int64_t value) { key(name).integer(value); }
  void member(std::string_view name, int value) { key(name).integer(value); }
  void member(std::string_view name, bool value) { key(name).boolean(value); }

 private:
  void push() {
    ++depth_;
    first_[depth_] = true;
  }
  void separator() {
    if (!first_[depth_]) out_ += ", ";
    first_[depth_] = false;
  }
  void value_start() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ > 0) separator();
  }

  std::string& out_;
  std::array<bool, 16> first_{};
  int depth_ = 0;
  bool after_key_ = false;
};

// The values an alert's details give for the finding's objects; each taken key is not repeated
// under "unmapped".
struct Facts {
  std::optional<std::int64_t> pid, ppid, port, local_port;
  std::string process_name, exe, cmdline, user, parent_image, parent_cmdline, cwd;
  std::string file_path, hash, hash_algo;
  std::string remote_ip, local_ip;
  std::vector<std::string> taken;
};

std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return out;
  }
  return std::nullopt;
}

// Takes the first of `keys` that `details` holds as non-empty text into `field`.
void take_text(const Json& details, std::initializer_list<std::string_view> keys,
               std::string& field, Facts& facts) {
  if (!field.empty()) return;
  for (std::string_view key : keys) {
    auto it = details.find(key);
    if (it == details.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      continue;
    field = it->get<std::string>();
    facts.taken.emplace_back(key);
    return;
  }
}

void take_integer(const Json& details, std::initializer_list<std::string_view> keys,
                  std::optional<std::int64_t>& field, Facts& facts) {
  if (field) return;
  for (std::string_view key : keys) {
    auto it = details.find(key);
    if (it == details.end()) continue;
    if (auto value = integer_of(*it)) {
      field = value;
      facts.taken.emplace_back(key);
      return;
    }
  }
}

bool is_file_type(std::string_view type) { return type == "file_integrity"; }

Facts read_facts(const FindingFacts& in) {
  Facts facts;
  const Json& d = in.details;
  if (!d.is_object()) return facts;
  take_integer(d, {"pid", "process_id"}, facts.pid, facts);
  take_integer(d, {"ppid", "parent_pid"}, facts.ppid, facts);
  take_text(d, {"name", "process", "process_name"}, facts.process_name, facts);
  take_text(d, {"exe", "image"}, facts.exe, facts);
  take_text(d, {"cmdline", "command_line"}, facts.cmdline, facts);
  take_text(d, {"username", "user"}, facts.user, facts);
  take_text(d, {"parent_image", "parent_exe"}, facts.parent_image, facts);
  take_text(d, {"parent_command_line", "parent_cmdline"}, facts.parent_cmdline, facts);
  take_text(d, {"cwd", "current_directory"}, facts.cwd, facts);
  take_text(d, {"path", "file", "canary", "target_filename", "target"}, facts.file_path, facts);
  // A process alert's "path" is its program.
  if (!is_file_type(in.type) && facts.exe.empty() && facts.pid && !facts.file_path.empty()) {
    facts.exe = std::exchange(facts.file_path, {});
  }
  take_text(d, {"sha256", "hash"}, facts.hash, facts);
  take_text(d, {"hash_algo"}, facts.hash_algo, facts);
  take_text(d, {"remote_ip", "remote_addr", "dest_ip", "destination_ip"}, facts.remote_ip, facts);
  take_integer(d, {"remote_port", "dest_port", "destination_port"}, facts.port, facts);
  take_text(d, {"local_ip", "local_addr"}, facts.local_ip, facts);
  take_integer(d, {"local_port"}, facts.local_port, facts);
  return facts;
}

bool taken(const Facts& facts, std::string_view key) {
  for (const auto& k : facts.taken)
    if (k == key) return true;
  return false;
}

std::string base_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "192.0.2.7:4444" or "[2001:db8::1]:443" split into address and port.
std::pair<std::string, std::optional<std::int64_t>> split_endpoint(std::string_view text) {
  std::string_view host = text;
  std::optional<std::int64_t> port;
  std::size_t colon = std::string_view::npos;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close != std::string_view::npos) {
      host = text.substr(1, close - 1);
      if (close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
    }
  } else if (text.find(':') == text.rfind(':')) {
    colon = text.find(':');
    if (colon != std::string_view::npos) host = text.substr(0, colon);
  }
  if (colon != std::string_view::npos) {
    std::int64_t value = 0;
    auto digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size() && value >= 0 && value <= 65535)
      port = value;
  }
  return {std::string(host), port};
}

struct Observed {
  std::string name;
  std::int64_t type_id;
  std::string value;
};

// Opens the "file" object of a regular file at `path`; the caller adds to it and closes it.
void begin_file(Writer& w, std::string_view path) {
  w.key("file").begin_object();
  w.member("name", base_name(path));
  w.member("path", path);
  w.member("type_id", 1);
  w.member("type", "Regular File");
}

void write_process(Writer& w, const Facts& f) {
  w.key("process").begin_object();
  w.member("pid", *f.pid);
  std::string name = !f.process_name.empty() ? f.process_name : base_name(f.exe);
  if (!name.empty()) w.member("name", name);
  if (!f.cmdline.empty()) w.member("cmd_line", f.cmdline);
  if (!f.cwd.empty()) w.member("working_directory", f.cwd);
  if (!f.exe.empty()) {
    begin_file(w, f.exe);
    w.end_object();
  }
  if (!f.user.empty()) {
    w.key("user").begin_object();
    w.member("name", f.user);
    w.end_object();
  }
  if (f.ppid) {
    w.key("parent_process").begin_object();
    w.member("pid", *f.ppid);
    if (!f.parent_image.empty()) {
      w.member("name", base_name(f.parent_image));
      begin_file(w, f.parent_image);
      w.end_object();
    }
    if (!f.parent_cmdline.empty()) w.member("cmd_line", f.parent_cmdline);
    w.end_object();
  } else if (!f.parent_image.empty()) {
    // Without the parent's pid the parent is no process object of its own: its path is the
    // first step of the lineage.
    w.key("lineage").begin_array();
    w.string(f.parent_image);
    w.end_array();
  }
  w.end_object();
}

void write_file(Writer& w, const Facts& f) {
  begin_file(w, f.file_path);
  if (!f.hash.empty()) {
    std::string algo = lower_trimmed(f.hash_algo);
    const bool sha256 = algo.empty() || algo == "sha256" || algo == "sha-256";
    w.key("hashes").begin_array();
    w.begin_object();
    w.member("algorithm_id", sha256 ? ALGORITHM_SHA256 : std::int64_t{99});
    w.member("algorithm", sha256 ? std::string_view("SHA-256") : std::string_view(f.hash_algo));
    w.member("value", f.hash);
    w.end_object();
    w.end_array();
  }
  w.end_object();
}

void write_endpoint(Writer& w, std::string_view key, const std::string& ip,
                    std::optional<std::int64_t> port) {
  w.key(key).begin_object();
  if (!ip.empty()) w.member("ip", ip);
  if (port) w.member("port", *port);
  w.end_object();
}

// The tactic and technique objects of one attack entry.
void write_named(Writer& w, std::string_view key, std::string_view id) {
  w.key(key).begin_object();
  w.member("uid", id);
  if (auto name = attack_name(id); !name.empty()) w.member("name", name);
  w.end_object();
}

void write_attacks(Writer& w, const ocsf::SecurityEvent& event) {
  const auto& tactics = event.mitre_tactics;
  const auto& techniques = event.mitre_techniques;
  if (tactics.empty() && techniques.empty()) return;
  w.key("attacks").begin_array();
  if (techniques.empty()) {
    for (const auto& tactic : tactics) {
      w.begin_object();
      write_named(w, "tactic", tactic);
      w.member("version", ATTACK_VERSION);
      w.end_object();
    }
  }
  for (std::size_t i = 0; i < techniques.size(); ++i) {
    const std::string& id = techniques[i];
    w.begin_object();
    // Paired by position; a shorter tactic list lends its last tactic to the rest.
    if (!tactics.empty()) write_named(w, "tactic", tactics[std::min(i, tactics.size() - 1)]);
    const auto dot = id.find('.');
    if (dot == std::string::npos) {
      write_named(w, "technique", id);
    } else {
      write_named(w, "technique", std::string_view(id).substr(0, dot));
      write_named(w, "sub_technique", id);
    }
    w.member("version", ATTACK_VERSION);
    w.end_object();
  }
  w.end_array();
}

std::int64_t epoch_ms(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

// The analytic: Sigma rules by their id, the built-in monitors as behavioural or rule analytics.
void write_analytic(Writer& w, const ocsf::SecurityEvent& event, const FindingFacts& facts) {
  const std::string& source = event.source;
  w.key("analytic").begin_object();
  if (source == "sigma") {
    std::string_view title = event.type_name;
    if (title.starts_with("Sigma: ")) title.remove_prefix(7);
    w.member("name", title);
    if (auto it = facts.details.find("rule_id"); it != facts.details.end() && it->is_string())
      w.member("uid", it->get_ref<const std::string&>());
    w.member("type_id", 1);
    w.member("type", "Rule");
  } else {
    w.member("name", source.empty() ? std::string_view("network_scanner") : source);
    const bool behavioural = source.find("ransomware") != std::string::npos;
    w.member("type_id", behavioural ? 2 : 1);
    w.member("type", behavioural ? "Behavioral" : "Rule");
  }
  w.end_object();
}

std::int64_t observable_type_for(std::string_view name, std::string_view value) {
  if (name == "mac") return OBS_MAC;
  if (name.find("ip") != std::string_view::npos || name == "dest") {
    return OBS_IP;
  }
  if (name.find("host") != std::string_view::npos || name.find("domain") != std::string_view::npos)
    return OBS_HOSTNAME;
  if (name.find("hash") != std::string_view::npos) return OBS_HASH;
  (void)value;
  return 99;
}

}  // namespace

std::optional<EventLogFormat> parse_event_log_format(std::string_view text) {
  const std::string value = lower_trimmed(text);
  if (value == "agent") return EventLogFormat::AGENT;
  if (value == "ocsf") return EventLogFormat::OCSF;
  if (value == "ocsf+raw") return EventLogFormat::OCSF_RAW;
  return std::nullopt;
}

std::string_view to_string(EventLogFormat format) {
  switch (format) {
    case EventLogFormat::OCSF: return "ocsf";
    case EventLogFormat::OCSF_RAW: return "ocsf+raw";
    case EventLogFormat::AGENT: break;
  }
  return "agent";
}

FindingContext local_finding_context(std::string device_id, std::string product_version) {
  FindingContext context;
  context.hostname = platform::host_name();
  context.device_id = std::move(device_id);
  context.product_version = std::move(product_version);
  const std::string os = platform::os_name();
  if (os == "Darwin") {
    context.os_name = "macOS";
    context.os_type_id = 300;
  } else if (os == "Linux") {
    context.os_name = "Linux";
    context.os_type_id = 200;
  } else if (os.starts_with("Windows")) {
    context.os_name = "Windows";
    context.os_type_id = 100;
  } else {
    context.os_name = os.empty() ? "Unknown" : os;
    context.os_type_id = 0;
  }
  return context;
}

std::string_view attack_name(std::string_view id) {
  for (const Named& entry : ATTACK_NAMES)
    if (entry.id == id) return entry.name;
  return {};
}

void append_detection_finding(std::string& out, const ocsf::SecurityEvent& event,
                              const FindingFacts& facts, const FindingContext& context,
                              bool with_raw) {
  const Facts f = read_facts(facts);
  const std::int64_t severity = ocsf::value_of(event.severity_id);
  const std::int64_t time = epoch_ms(event.time);
  const std::string& device_id = event.device_id.empty() ? context.device_id : event.device_id;
  std::string uid = facts.uid;
  if (uid.empty()) {
    // A network finding has no id of its own: its time, kind and message make one.
    // (FNV-1a, so that the same finding gets the same id in every build).
    std::uint32_t hash = 2166136261u;
    for (std::string_view part : {std::string_view(event.type_name), std::string_view("\n"),
                                  std::string_view(event.message)}) {
      for (unsigned char c : part) hash = (hash ^ c) * 16777619u;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    uid = "finding-" + std::to_string(time) + "-" + hex;
  }

  // The observables: the values the objects below carry, and the finding's own indicators.
  std::vector<Observed> observed;
  if (f.pid) observed.push_back({"process.pid", OBS_PID, std::to_string(*f.pid)});
  if (!f.process_name.empty()) observed.push_back({"process.name", OBS_PROCESS_NAME, f.process_name});
  if (!f.exe.empty()) observed.push_back({"process.file.path", OBS_FILE_PATH, f.exe});
  if (!f.cmdline.empty()) observed.push_back({"process.cmd_line", OBS_CMD_LINE, f.cmdline});
  if (!f.user.empty()) observed.push_back({"process.user.name", OBS_USER, f.user});
  if (!f.file_path.empty()) {
    observed.push_back({"file.path", OBS_FILE_PATH, f.file_path});
    observed.push_back({"file.name", OBS_FILE_NAME, base_name(f.file_path)});
  }
  if (!f.hash.empty()) observed.push_back({"file.hashes.value", OBS_HASH, f.hash});

  // Network findings name their addresses as observables only.
  std::string remote_ip = f.remote_ip;
  std::optional<std::int64_t> remote_port = f.port;
  std::string device_ip, device_mac;
  for (const auto& o : facts.observables) {
    if (o.name == "dest" || o.name == "dest_ip") {
      auto [host, port] = o.name == "dest" ? split_endpoint(o.value)
                                           : std::pair{o.value, std::optional<std::int64_t>()};
      if (remote_ip.empty()) remote_ip = host;
      if (!remote_port) remote_port = port;
    } else if (o.name == "ip") {
      device_ip = o.value;
    } else if (o.name == "mac") {
      device_mac = o.value;
    }
  }
  if (!remote_ip.empty()) observed.push_back({"dst_endpoint.ip", OBS_IP, remote_ip});
  if (remote_port) observed.push_back({"dst_endpoint.port", OBS_PORT, std::to_string(*remote_port)});
  for (const auto& o : facts.observables) {
    std::int64_t type = observable_type_for(o.name, o.value);
    if (o.name == "dest") continue;  // split into address and port above
    if (o.name == "dest_ip") continue;
    observed.push_back({o.name, type, o.value});
  }

  Writer w(out);
  w.begin_object();
  w.member("class_uid", CLASS_UID);
  w.member("class_name", "Detection Finding");
  w.member("category_uid", CATEGORY_UID);
  w.member("category_name", "Findings");
  w.member("activity_id", ACTIVITY_CREATE);
  w.member("activity_name", "Create");
  w.member("type_uid", CLASS_UID * 100 + ACTIVITY_CREATE);
  w.member("type_name", "Detection Finding: Create");
  w.member("time", time);
  w.member("severity_id", severity);
  w.member("severity", severity_caption(severity));
  w.member("status_id", STATUS_NEW);
  w.member("status", "New");
  w.member("is_alert", true);
  w.member("message", event.message.empty() ? std::string_view(event.type_name)
                                            : std::string_view(event.message));

  w.key("metadata").begin_object();
  w.member("version", OCSF_SCHEMA_VERSION);
  w.key("product").begin_object();
  w.member("name", "HalvexCybersecurity");
  w.member("vendor_name", "Halvex Cybersecurity");
  w.member("version", context.product_version);
  w.end_object();
  w.member("uid", uid);
  w.member("log_name", "events");
  w.end_object();

  w.key("finding_info").begin_object();
  w.member("uid", uid);
  w.member("title", event.type_name);
  if (!event.message.empty()) w.member("desc", event.message);
  w.key("types").begin_array();
  w.string(facts.type.empty() ? std::string_view("security_finding") : std::string_view(facts.type));
  w.end_array();
  write_analytic(w, event, facts);
  write_attacks(w, event);
  w.member("first_seen_time", time);
  w.member("created_time", time);
  w.end_object();

  w.key("device").begin_object();
  w.member("hostname", context.hostname);
  if (!device_id.empty()) w.member("uid", device_id);
  w.member("type_id", 0);
  w.member("type", "Unknown");
  w.key("os").begin_object();
  w.member("name", context.os_name);
  w.member("type_id", context.os_type_id);
  w.end_object();
  if (!event.device_ip.empty()) w.member("ip", event.device_ip);
  w.end_object();

  const bool network = !remote_ip.empty();
  if (f.pid || !f.file_path.empty() || network || !device_ip.empty() || !device_mac.empty()) {
    w.key("evidences").begin_array();
    w.begin_object();
    if (f.pid) write_process(w, f);
    if (!f.file_path.empty()) write_file(w, f);
    if (network) {
      // A Detection Finding names the connection in its evidence.
      if (!f.local_ip.empty() || f.local_port) {
        // This machine's end: its address where the alert knows it, else its name.
        w.key("src_endpoint").begin_object();
        if (!f.local_ip.empty()) {
          w.member("ip", f.local_ip);
        } else {
          w.member("hostname", context.hostname);
        }
        if (f.local_port) w.member("port", *f.local_port);
        w.end_object();
      }
      write_endpoint(w, "dst_endpoint", remote_ip, remote_port);
      w.key("connection_info").begin_object();
      w.member("direction_id", CONNECTION_OUTBOUND);
      w.member("direction", "Outbound");
      w.member("protocol_name", "tcp");
      w.member("protocol_num", 6);
      w.end_object();
    }
    if (!device_ip.empty() || !device_mac.empty()) {
      // A device the scan discovered on the local network.
      w.key("device").begin_object();
      if (!device_ip.empty()) w.member("ip", device_ip);
      if (!device_mac.empty()) w.member("mac", device_mac);
      w.member("type_id", 0);
      w.member("type", "Unknown");
      w.end_object();
    }
    w.end_object();
    w.end_array();
  }

  if (!observed.empty()) {
    w.key("observables").begin_array();
    for (const auto& o : observed) {
      w.begin_object();
      w.member("name", o.name);
      w.member("type_id", o.type_id);
      if (o.type_id == 99) w.member("type", "Other");
      w.member("value", o.value);
      w.end_object();
    }
    w.end_array();
  }

  w.key("unmapped").begin_object();
  w.member("source", event.source);
  if (facts.details.is_object()) {
    for (const auto& [key, value] : facts.details.items()) {
      if (taken(f, key)) continue;
      w.key(key).json(value);
    }
  }
  w.end_object();

  if (with_raw) {
    std::string raw;
    event.append_json_text(raw, context.device_id);
    w.member("raw_data", raw);
  }
  w.end_object();
}

}  // namespace endpoint
