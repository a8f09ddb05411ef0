// The Alibaba FPGA-instance services of CloudServices: the instance's
// identity from the metadata service, its FPGAs, their status and image
// loads through the vendor's FPGA tool.

#include <fcntl.h>
#include <json/json.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "infra/storage/cloud_services.h"
#include "infra/storage/http_client.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"

// Passed to posix_spawn, so the tool inherits this process's whole environment.
extern char** environ;

namespace infra {

namespace {

// Unit name given to infra_raise_ by Fail, together with the caller's number, so each raised error
// names where it came from.
constexpr char kCloudUnit[] = "src/host/infra/storage/infra_cloud_utils";
// Paths appended to the configured metadata endpoint by FetchMetadata; each one fills its own
// cache field.
constexpr char kInstanceIdPath[] = "/latest/meta-data/instance-id";
constexpr char kSerialPath[] = "/latest/meta-data/serial-number";
constexpr char kRegionPath[] = "/latest/meta-data/region-id";
// The shell id of an FPGA whose listing names none.
constexpr char kNoShell[] = "00000000";

// What the process has learned about its instance; filled on first use,
// never cleared (tests excepted). No lock: callers take turns.
struct AlibabaCache {
  std::string instanceId;
  std::string instanceSerial;
  std::string region;
  // Parallel lists: entry i of shells is the shell of entry i of fpgas. GetAlibabaInstanceInfo
  // fills both in one loop, and GetAlibabaFpgaStatus raises rather than edit them when their
  // lengths differ.
  std::vector<std::string> fpgas;
  std::vector<std::string> shells;
  // Set by AlibabaInit before it fetches, so after a failed first initialisation later AlibabaInit
  // calls return true without fetching again.
  bool initialised = false;
};

// Function-local static, built on the first call and shared by every function here;
// ResetAlibabaForTesting overwrites it with a default-constructed cache.
AlibabaCache& Cache() {
  static AlibabaCache cache;
  return cache;
}

// GetAlibabaSettings copies the settings out under this lock, so each caller reads a consistent
// snapshot even while SetAlibabaSettings replaces them.
Mutex g_alibabaSettingsMutex;
AlibabaSettings g_alibabaSettings GUARDED_BY(g_alibabaSettingsMutex);

// Marked noreturn so that callers can end a path with Fail in functions that must return a value.
[[noreturn]] void Fail(int line, const std::string& text) { infra_raise_(kCloudUnit, line, text); }

// Ids go into the tool's arguments and back into the hardware layer: only
// these characters are accepted.
bool IsSafeId(const std::string& id) {
  if (id.empty()) return false;
  for (const unsigned char c : id) {
    // Each byte is taken as unsigned char, which keeps isalnum defined for bytes above 127; those
    // bytes are refused. For example, "i-abc.1:2" passes, while "a b" fails on the space and "x/y"
    // fails on the slash.
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

void CheckReplyId(int line, const std::string& what, const std::string& id) {
  // An empty id passes here, so each caller can report a missing id with its own message.
  if (!id.empty() && !IsSafeId(id)) Fail(line, "Refused " + what + " '" + id + "' in server reply");
}

// One metadata value into cache (when empty); false when it cannot be
// fetched (GetUrlData has logged why) or is not a plain id.
bool FetchMetadata(const char* path, std::string& cache, std::string& out) {
  // An empty cache field means the value has not been fetched yet. An empty reply body is stored
  // but leaves the field empty, so the next call fetches again.
  if (cache.empty()) {
    const std::string url = "http://" + CloudServices::GetAlibabaSettings().metadataEndpoint + path;
    std::string body;
    if (!CloudServices::GetUrlData(url, body)) return false;
    // The body must be empty or a plain id. A refused value is logged and never cached.
    if (!body.empty() && !IsSafeId(body)) {
      SysLogger::Instance()->LogError("ERROR: refused instance metadata value from " + url, true);
      return false;
    }
    cache = body;
  }
  out = cache;
  return true;
}

// Runs the tool with its arguments (no shell; standard error discarded) and
// parses what it prints as JSON. False when it cannot start, ends with a
// non-zero status, or prints something else than JSON (then shown).
bool RunTool(const std::vector<std::string>& args, Json::Value& value) {
  const std::string tool = CloudServices::GetAlibabaSettings().toolPath;
  int fds[2];
  // The child writes to fds[1] as its standard output, and the parent reads from fds[0].
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in this order: standard output becomes the pipe's write end,
  // both original pipe descriptors are closed, and standard error is reopened on /dev/null.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv[0] is the tool path. The pointers stay valid through the spawn because tool and args
  // outlive it; the const_cast only matches posix_spawn's signature.
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  // The parent closed its write end before this point; while it held that end, read would never
  // return 0 after the child exits.
  std::string output;
  char chunk[4096];
  for (;;) {
    // Reads until end of file. A read interrupted by a signal is retried; any other error stops
    // with what has been gathered so far.
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      output.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child, retrying when interrupted, so that no zombie is left behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit with status 0 counts. A child killed by a signal, or one that exits with a
  // nonzero code, fails even when it printed valid JSON.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  Json::Reader reader;
  if (!reader.parse(output, value, false)) {
    std::cout << "ERROR reading JSON reply from server: " << reader.getFormattedErrorMessages() << "\n"
              << "REPLY: " << output << std::endl;
    return false;
  }
  return true;
}

// A top-level member as text; empty when absent or not a plain value.
std::string Member(const Json::Value& value, const char* name) {
  // Non-objects and absent names give an empty result. Strings, numbers and booleans come back as
  // text, so 42 gives "42"; null, arrays and objects give an empty string.
  if (!value.isObject() || !value.isMember(name)) return {};
  const Json::Value& m = value[name];
  return m.isConvertibleTo(Json::stringValue) && !m.isNull() ? m.asString() : std::string();
}

void CheckSame(int line, const char* what, const std::string& got, const std::string& expected) {
  // The message joins what, the received value and the expected one, for example "Wrong instance
  // i-b in reply, was expecting i-a".
  if (got != expected) Fail(line, std::string(what) + got + " in reply, was expecting " + expected);
}

}  // namespace

AlibabaSettings CloudServices::GetAlibabaSettings() {
  MutexLock lock(g_alibabaSettingsMutex);
  return g_alibabaSettings;
}

void CloudServices::SetAlibabaSettings(const AlibabaSettings& settings) {
  MutexLock lock(g_alibabaSettingsMutex);
  g_alibabaSettings = settings;
}

// Replaces the whole cache with a default one, clearing the ids, the FPGA lists and the
// initialised flag, so the next call fetches everything again.
void CloudServices::ResetAlibabaForTesting() { Cache() = AlibabaCache(); }

bool CloudServices::GetAlibabaInstanceId(std::string& id) {
  return FetchMetadata(kInstanceIdPath, Cache().instanceId, id);
}

bool CloudServices::GetAlibabaInstanceSerial(std::string& serial) {
  return FetchMetadata(kSerialPath, Cache().instanceSerial, serial);
}

bool CloudServices::GetAlibabaRegion(std::string& region) { return FetchMetadata(kRegionPath, Cache().region, region); }

bool CloudServices::GetAlibabaInstanceInfo(std::string& id, std::string& region, std::string& shell,
                                           std::string& fpga) {
  AlibabaCache& cache = Cache();
  std::string instance;
  // A failure to get the instance id returns false, but a failure to get the region after it
  // raises.
  if (!GetAlibabaInstanceId(instance)) return false;
  id = instance;
  if (!GetAlibabaRegion(region)) Fail(1010, "Alibaba region retrieval failed");
  // The cached lists are reused only when both are non-empty; otherwise the tool runs and both
  // lists are rebuilt from its reply.
  if (!cache.fpgas.empty() && !cache.shells.empty()) {
    fpga = cache.fpgas.front();
    shell = cache.shells.front();
    return true;
  }
  Json::Value reply;
  if (!RunTool({"list_instances", "--instanceId=" + instance}, reply)) {
    Fail(1020, "Alibaba instance info retrieval failed");
  }
  // The reply must have the shape {"Instances": {"instance": [...]}}. Any other shape yields a
  // null Value, which then fails the array check.
  const Json::Value instances =
      reply.isObject() && reply["Instances"].isObject() ? reply["Instances"]["instance"] : Json::Value();
  if (!instances.isArray() || instances.empty()) Fail(1030, "No instance information found in reply from server");
  cache.fpgas.clear();
  cache.shells.clear();
  for (const Json::Value& element : instances) {
    std::string shellId = Member(element, "ShellUUID");
    // A missing or empty ShellUUID becomes kNoShell, so every listed FPGA still has a shell entry.
    if (shellId.empty()) shellId = kNoShell;
    CheckReplyId(1040, "shell UUID", shellId);
    const std::string fpgaId = Member(element, "FpgaUUID");
    CheckReplyId(1041, "FPGA UUID", fpgaId);
    cache.shells.push_back(shellId);
    if (fpgaId.empty()) Fail(1050, "No FPGA UUID found in server reply");
    cache.fpgas.push_back(fpgaId);
  }
  // The outputs describe the first FPGA the tool listed.
  fpga = cache.fpgas.front();
  shell = cache.shells.front();
  return true;
}

bool CloudServices::AlibabaInit() {
  AlibabaCache& cache = Cache();
  if (cache.initialised) return true;
  cache.initialised = true;
  std::string id, region, shell, fpga;
  return GetAlibabaInstanceInfo(id, region, shell, fpga);
}

std::string CloudServices::GetAlibabaFpgaId(std::string& shell, uint32_t index) {
  const AlibabaCache& cache = Cache();
  // The index is checked against both lists. The message's maximum is the size of fpgas minus one.
  if (index >= cache.fpgas.size() || index >= cache.shells.size()) {
    Fail(1100, "Invalid FPGA index " + std::to_string(index) + ", max is " +
                   std::to_string(static_cast<long>(cache.fpgas.size()) - 1));
  }
  // The shell comes back through the out-parameter and the FPGA id as the result; both come only
  // from the cache filled by GetAlibabaInstanceInfo.
  shell = cache.shells[index];
  return cache.fpgas[index];
}

bool CloudServices::GetAlibabaFpgaStatus(const std::string& fpga, std::string& shell, std::string& image,
                                         std::string& status) {
  if (fpga.empty()) Fail(1200, "No FPGA UUID provided");
  std::string instance;
  if (!GetAlibabaInstanceId(instance)) Fail(1210, "Alibaba instance ID retrieval failed");
  Json::Value reply;
  if (!RunTool({"fpga_status", "--instanceId=" + instance, "--fpgauuid=" + fpga}, reply)) {
    Fail(1220, "Alibaba FPGA status retrieval failed");
  }
  // The reply must echo the instance and the FPGA that were asked for; otherwise Fail raises.
  CheckSame(1230, "Wrong instance ", Member(reply, "InstanceId"), instance);
  CheckSame(1240, "Wrong FPGA UUID ", Member(reply, "FpgaUUID"), fpga);
  shell = Member(reply, "shellUUID");
  image = Member(reply, "FpgaImageUUID");
  status = Member(reply, "TaskStatus");
  CheckReplyId(1245, "shell UUID", shell);
  CheckReplyId(1246, "image UUID", image);
  // Shell, image and status must all be present; each missing one raises with its own message.
  if (shell.empty()) Fail(1250, "No shell UUID found in server reply");
  if (image.empty()) Fail(1260, "No Image UUID found in server reply");
  if (status.empty()) Fail(1270, "No FPGA status found in server reply");
  AlibabaCache& cache = Cache();
  if (cache.fpgas.size() != cache.shells.size()) Fail(1280, "Inconsistent FPGA arrays");
  for (size_t i = 0; i < cache.fpgas.size(); ++i) {
    // Every cache entry for this FPGA takes the shell just reported, so later GetAlibabaFpgaId
    // calls return it.
    if (cache.fpgas[i] == fpga && cache.shells[i] != shell) cache.shells[i] = shell;
  }
  return true;
}

bool CloudServices::AlibabaPartialReconfig(const std::string& fpga, const std::string& shell,
                                           const std::string& image) {
  if (fpga.empty()) Fail(1300, "No FPGA UUID provided");
  if (shell.empty()) Fail(1301, "No shell UUID provided");
  if (image.empty()) Fail(1302, "No image UUID provided");
  std::string instance;
  if (!GetAlibabaInstanceId(instance)) Fail(1310, "Alibaba instance ID retrieval failed");
  Json::Value reply;
  // The FPGA type and image type are fixed here; each id goes in as --name=value.
  if (!RunTool({"download_image", "--instanceId=" + instance, "--fpgauuid=" + fpga, "--fpgatype=xilinx",
                "--imageuuid=" + image, "--imagetype=afu", "--shell=" + shell},
               reply)) {
    Fail(1320, "Alibaba FPGA status retrieval failed");
  }
  // The reply must echo the instance, FPGA and image that were asked for.
  CheckSame(1330, "Wrong instance ", Member(reply, "InstanceId"), instance);
  CheckSame(1340, "Wrong FPGA UUID ", Member(reply, "FpgaUUID"), fpga);
  CheckSame(1350, "Wrong Image UUID ", Member(reply, "FpgaImageUUID"), image);
  return true;
}

}  // namespace infra
