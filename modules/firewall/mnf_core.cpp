// Operations of the firewall module: JSON operands in, shell commands run,
// plain results out. Nothing here talks to the kernel directly; the tools do.
#include "modules/firewall/mnf_core.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/json_file.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "modules/firewall/mnf_command.h"

namespace {

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A file made unique from a "..._XXXXXX" template, unlinked when the scope
// ends, whatever path the caller leaves by.
struct TempFile {
  char path[64] = "";
  UniqueFd fd;

  bool create(const char* name_template) {
    snprintf(path, sizeof(path), "%s", name_template);
    fd.reset(mkostemp(path, O_CLOEXEC));
    if (!fd.valid()) path[0] = '\0';
    return fd.valid();
  }
  ~TempFile() {
    if (path[0] != '\0') unlink(path);
  }
};

// Reads one line into `line` (at most 511 characters per read, as the tools'
// lines were read before); removes one trailing newline. False at the end.
bool read_line(FILE* pipe, char (&line)[kPipeLineSize]) {
  if (fgets(line, sizeof(line), pipe) == nullptr) return false;
  size_t n = strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
  return true;
}

PipePtr open_pipe(const std::string& command, const char* tag) {
  PipePtr pipe(popen(command.c_str(), "re"));
  if (!pipe) LOG_ERROR(tag, "popen(%s) failed", command.c_str());
  return pipe;
}

CjsonPtr parse_json(const char* text, const char* tag) {
  CjsonPtr json(cJSON_Parse(text));
  if (!json) LOG_ERROR(tag, "parse json(%s) failed", text);
  return json;
}

// Runs the command that writes a listing into a fresh temporary file, then
// hands back the file's content. An empty file is success with "" whatever
// the command's status: the tools complain on standard error, not in it.
template <typename Build>
char* run_listing(const char* name_template, const char* tag, Build build, size_t* length) {
  TempFile temp;
  if (!temp.create(name_template)) return nullptr;
  temp.fd.reset();
  int status = mnf_system(build(temp.path).c_str());

  struct stat st;
  if (stat(temp.path, &st) != 0) return nullptr;
  size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    *length = 0;
    return static_cast<char*>(calloc(1, 1));
  }
  std::unique_ptr<char, decltype(&free)> content(static_cast<char*>(malloc(size + 1)), &free);
  if (!content) {
    LOG_ERROR(tag, "malloc(%d) failed", static_cast<int>(size + 1));
    return nullptr;
  }
  FilePtr file(fopen(temp.path, "re"));
  if (!file) {
    LOG_ERROR(tag, "open file(%s) failed", temp.path);
    return nullptr;
  }
  size_t got = fread(content.get(), 1, size, file.get());
  content.get()[got] = '\0';
  if (status != 0) return nullptr;
  *length = got;
  return content.release();
}

}  // namespace

int mnf_system(const char* command) {
  int status = system(command);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    LOG_INFO("SYSTEM", "%s", command);
    return 0;
  }
  LOG_ERROR("SYSTEM", "%s", command);
  return -1;
}

// ---- IP sets --------------------------------------------------------------

bool mnf_ipset_check(const char* name) {
  PipePtr pipe = open_pipe(ipset_check_command(name), "ipset_check");
  if (!pipe) return false;
  char line[kPipeLineSize];
  return read_line(pipe.get(), line) && strstr(line, "Name:") != nullptr &&
         strstr(line, name) != nullptr;
}

int mnf_ipset_create(const char* json) {
  const char* tag = "ipset_create";
  CjsonPtr root = parse_json(json, tag);
  if (!root) return -1;
  const char* setname = json_get_string(root.get(), "setname");
  const char* settype = json_get_string(root.get(), "settype");
  if (setname == nullptr || settype == nullptr) {
    LOG_ERROR(tag, "lack of elements");
    return -1;
  }
  int hashsize = json_get_int(root.get(), "hashsize");
  int maxelem = json_get_int(root.get(), "maxelem");
  if (hashsize == 0) hashsize = 1024;
  if (maxelem == 0) maxelem = 65536;
  bool counters = json_is_true(root.get(), "counters");
  return mnf_system(ipset_create_command(setname, settype, hashsize, maxelem, counters).c_str());
}

namespace {

// The "setname" member, or null after saying that it is missing.
const char* required_setname(const cJSON* root, const char* tag) {
  const char* setname = json_get_string(root, "setname");
  if (setname == nullptr) LOG_ERROR(tag, "lack of setname");
  return setname;
}

}  // namespace

int mnf_ipset_add_del(const char* op, const char* json, const char* entry) {
  const char* tag = "_ipset_add_del";
  CjsonPtr root = parse_json(json, tag);
  if (!root) return -1;
  const char* setname = required_setname(root.get(), tag);
  if (setname == nullptr) return -1;
  return mnf_system(ipset_add_del_command(op, setname, entry).c_str());
}

namespace {

// Writes the batch lines of `entries` (string elements only) and flushes
// them to storage. A text holding a newline would become a second command of
// the batch, so such an element is left out. 0 or -1 (logged).
int write_batch(FILE* file, const char* path, const char* op, const char* setname,
                const cJSON* entries) {
  const char* tag = "_ipset_add_del_list";
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, entries) {
    if (!cJSON_IsString(element)) continue;
    if (strchr(element->valuestring, '\n') != nullptr) {
      LOG_ERROR(tag, "unsafe entry(%s)", element->valuestring);
      continue;
    }
    fputs(ipset_batch_line(op, setname, element->valuestring).c_str(), file);
  }
  if (fflush(file) != 0 || ferror(file) || fsync(fileno(file)) != 0) {
    LOG_ERROR(tag, "write file(%s) failed: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

int mnf_ipset_add_del_list(const char* op, const char* json, const char* list) {
  const char* tag = "_ipset_add_del_list";
  const char* name_template = "/tmp/ipset_adddel_XXXXXX";
  CjsonPtr root = parse_json(json, tag);
  if (!root) return -1;
  const char* setname = required_setname(root.get(), tag);
  if (setname == nullptr) return -1;
  // The batch is read line by line: a set name with a newline would start
  // a command of its own on every line.
  if (strchr(setname, '\n') != nullptr) {
    LOG_ERROR(tag, "unsafe setname(%s)", setname);
    return -1;
  }
  CjsonPtr entries = parse_json(list, tag);
  if (!entries) return -1;

  TempFile temp;
  FilePtr file;
  if (temp.create(name_template)) file.reset(fdopen(temp.fd.get(), "w"));
  if (!file) {
    LOG_ERROR(tag, "open file(%s) failed", name_template);
    return -1;
  }
  temp.fd.release();  // now owned by `file`
  if (write_batch(file.get(), temp.path, op, setname, entries.get()) != 0) return -1;
  if (fclose(file.release()) != 0) {
    LOG_ERROR(tag, "write file(%s) failed: %s", temp.path, strerror(errno));
    return -1;
  }
  LOG_INFO(tag, "ipset %s %s (%s) in %s", op, setname, list, temp.path);
  return mnf_system(ipset_restore_command(temp.path).c_str());
}

int mnf_ipset_flush(const char* name) { return mnf_system(ipset_flush_command(name).c_str()); }

int mnf_ipset_destroy(const char* name) { return mnf_system(ipset_destroy_command(name).c_str()); }

int mnf_ipset_destroy_by_prefix(const char* prefixes) {
  const char* tag = "ipset_destroy_by_prefix";
  CjsonPtr array = parse_json(prefixes, tag);
  if (!array) return -1;
  PipePtr pipe = open_pipe(kIpsetNamesCommand, tag);
  if (!pipe) return -1;
  LOG_INFO(tag, "will destroy ipset with prefix %s", prefixes);
  char name[kPipeLineSize];
  while (read_line(pipe.get(), name)) {
    const cJSON* prefix = nullptr;
    cJSON_ArrayForEach(prefix, array.get()) {
      if (!cJSON_IsString(prefix) || !set_name_has_prefix(name, prefix->valuestring)) continue;
      // A name matching several prefixes is attempted again; the later
      // attempts fail and SYSTEM logs them. Results are not reported.
      (void)mnf_system(ipset_destroy_command(name).c_str());
    }
  }
  return 0;
}

bool mnf_ipset_test(const char* name, const char* entry) {
  PipePtr pipe = open_pipe(ipset_test_command(name, entry), "ipset_test");
  if (!pipe) return false;
  char line[kPipeLineSize];
  // The negative answer reads "... is NOT in set ...", which does not match.
  return read_line(pipe.get(), line) && strstr(line, " is in set ") != nullptr;
}

char* mnf_ipset_list(const char* name, size_t* length) {
  return run_listing(
      "/tmp/ipset_list_XXXXXX", "ipset_list",
      [name](const char* path) { return ipset_list_command(name, path); }, length);
}

// ---- Chains and rules -----------------------------------------------------

int mnf_chain_handle(const char* flag, const char* table, const char* chain) {
  return mnf_system(chain_command(table, flag, chain).c_str());
}

int mnf_rule_handle(const char* flag, const char* json) {
  const char* tag = "_rule_handle";
  CjsonPtr root = parse_json(json, tag);
  if (!root) return -1;
  const char* table = json_get_string(root.get(), "table_name");
  const char* chain = json_get_string(root.get(), "chain_name");
  const char* condition = json_get_string(root.get(), "condition");
  const char* target = json_get_string(root.get(), "target");
  const cJSON* ipsets = cJSON_GetObjectItem(root.get(), "ipsets");
  if (table == nullptr || chain == nullptr || condition == nullptr || target == nullptr) {
    LOG_ERROR(tag, "lack of elements");
    return -1;
  }
  // The condition goes into the command verbatim; it may not end it.
  if (!condition_is_safe(condition)) {
    LOG_ERROR(tag, "unsafe condition(%s)", condition);
    return -1;
  }
  std::vector<SetMatch> matches;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, ipsets) {
    const char* setname = json_get_string(element, "setname");
    const char* direction = json_get_string(element, "direction");
    if (setname != nullptr && direction != nullptr) matches.push_back({setname, direction});
  }
  return mnf_system(rule_command(table, flag, chain, condition, matches, target).c_str());
}

char* mnf_rule_list(const char* table, const char* chain, size_t* length) {
  return run_listing(
      "/tmp/rule_list_XXXXXX", "rule_list",
      [table, chain](const char* path) { return rule_list_command(table, chain, path); }, length);
}

bool mnf_target_test(const char* table, const char* chain, const char* target) {
  PipePtr pipe = open_pipe(target_list_command(table, chain), "target_test");
  if (!pipe) return false;
  char line[kPipeLineSize];
  while (read_line(pipe.get(), line)) {
    if (strcmp(line, target) == 0) return true;
  }
  return false;
}
