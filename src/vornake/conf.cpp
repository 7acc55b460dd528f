#include "vornake/conf.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dyn/format.h"
#include "qel/yaml.h"
#include "sys/fs.h"
#include "tov/tov.h"

namespace vornake {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw tov::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw tov::Errorf("read %s: %s", path, std::strerror(errno));
  return text.str();
}

template <class T>
void decode(const YAML::Node& doc, const char* key, T& field) {
  if (const auto node = doc[key]; node && !node.IsNull()) field = node.as<T>();
}

void decodeConfig(const std::string& text, Config& c) {
  try {
    const YAML::Node doc = YAML::Load(text);
    if (!doc || doc.IsNull()) return;
    if (!doc.IsMap()) throw YAML::Exception(doc.Mark(), "the configuration must be a mapping");
    decode(doc, "http_port", c.HttpPort);
    if (const auto logging = doc["logging"]; logging && !logging.IsNull())
      qel::DecodeLogConfig(logging, c.Logging);
    decode(doc, "ui", c.UI);
    decode(doc, "repo", c.Repo);
    decode(doc, "workdir", c.Workdir);
    decode(doc, "build_script", c.BuildScript);
    decode(doc, "output_dir", c.OutputDir);
    decode(doc, "max_concurrent_builds", c.MaxConcurrentBuilds);
    decode(doc, "ssh_key", c.SSHKey);
  } catch (const YAML::Exception& e) {
    throw tov::New(e.what());
  }
}

// mkdir -p with exactly 0755 for every directory it creates.
void makeDirs(const std::string& path) {
  if (const sys::DirError e = sys::MakeDirs(path, 0755, true)) {
    throw tov::Errorf("mkdir %s: %s", e.path, std::strerror(e.err));
  }
}

}  // namespace

void loadConfig(const std::string& path, Config& config) {
  config = Config{};
  if (!path.empty()) decodeConfig(readFile(path), config);

  tov::Assert(!config.Repo.empty(), "config: repo is required");
  tov::Assert(!config.Workdir.empty(), "config: workdir is required");
  tov::Assert(config.MaxConcurrentBuilds > 0, "config: max_concurrent_builds must be positive");

  if (!config.SSHKey.empty()) {
    const std::string command = "ssh -i " + config.SSHKey + " -o StrictHostKeyChecking=accept-new";
    if (::setenv("GIT_SSH_COMMAND", command.c_str(), 1) != 0)
      throw tov::Errorf("setenv GIT_SSH_COMMAND: %s", std::strerror(errno));
  }

  for (const char* dir : {"builds", "artifacts", "logs"}) makeDirs(config.Workdir + "/" + dir);
}

}  // namespace vornake
