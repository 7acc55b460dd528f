/*
 * Tests vornake::loadConfig, which reads a YAML file into a vornake::Config, fills in defaults,
 * checks the values in a fixed order and throws a std::exception whose text names the offending
 * key; ParseDuration and CheckConfig are tested as well. The ConfTest fixture rewrites a single
 * conf.yaml in a TempDir for each case, and load turns a throw into its message, with an empty
 * string for success. Many cases point workdir into the TempDir, because loading creates
 * directories there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "vornake/conf.h"

namespace fs = std::filesystem;

namespace {

// A configuration and what loading it says ("" when it loads).
struct YamlCase {
  std::string yaml;
  std::string want;
};

class ConfTest : public ::testing::Test {
 protected:
  // Every call overwrites the same file and returns its path, so a test must load one text before
  // it writes the next.
  std::string write(const std::string& text) {
    const auto path = (dir / "conf.yaml").string();
    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned.
    std::ofstream(path) << text;
    return path;
  }

  // The message loadConfig stops with, "" when it succeeds.
  std::string load(const std::string& path, vornake::Config& c) {
    try {
      vornake::loadConfig(path, c);
      return "";
    } catch (const std::exception& e) {
      // Any std::exception counts, so open failures and check failures both come back as text.
      return e.what();
    }
  }

  struct Refusal {
    std::string yaml, err;
  };
  // Each YAML text after repo and workdir stops loadConfig with a message
  // holding its err.
  void expectRefusals(const std::string& work, const std::vector<Refusal>& cases) {
    for (const auto& bad : cases) {
      vornake::Config d;
      // A fresh Config for each case keeps values from an earlier load out of the next one. Only a
      // substring of the message is compared.
      const std::string err = load(write("repo: /r\nworkdir: " + work + "\n" + bad.yaml + "\n"), d);
      EXPECT_NE(err.find(bad.err), std::string::npos) << bad.yaml << ": " << err;
    }
  }

  testsupport::TempDir temp{"vornake-conf"};
  // temp is declared first, so the directory already exists when dir is initialised, since members
  // are initialised in declaration order.
  const fs::path dir = temp.path();
};

TEST_F(ConfTest, DefaultsAndOverrides) {
  vornake::Config c;
  const auto work = (dir / "work").string();
  // A key the loader does not know does not stop loading.
  ASSERT_EQ(load(write("repo: /r\nworkdir: " + work + "\nunknown_key: 1\n"), c), "");
  EXPECT_EQ(c.HttpPort, 8080);
  EXPECT_EQ(c.BuildScript, "mkimg.sh");
  EXPECT_EQ(c.OutputDir, "build_output");
  EXPECT_EQ(c.MaxConcurrentBuilds, 3);
  EXPECT_EQ(c.UI, "");
  EXPECT_TRUE(c.CorsOrigins.empty());

  // Nested mappings fill Logging, and the flow list for cors_origins may mix plain and quoted
  // texts.
  ASSERT_EQ(load(write("http_port: 9000\nrepo: /r\nworkdir: " + work +
                       "\nbuild_script: b.sh\noutput_dir: out\nmax_concurrent_builds: 5\n"
                       "logging:\n  path: /tmp/l\n  split: 1000\n  keep: 2\n  debug: true\n  trace: 1\n"
                       "cors_origins: [https://ci.example.com, 'http://ui.example:8080']\n"),
                 c),
            "");
  EXPECT_EQ(c.HttpPort, 9000);
  EXPECT_EQ(c.BuildScript, "b.sh");
  EXPECT_EQ(c.OutputDir, "out");
  EXPECT_EQ(c.MaxConcurrentBuilds, 5);
  EXPECT_EQ(c.Logging.Path, "/tmp/l");
  EXPECT_EQ(c.Logging.Split, 1000);
  EXPECT_EQ(c.Logging.Keep, 2);
  EXPECT_TRUE(c.Logging.Debug);
  EXPECT_EQ(c.Logging.Trace, 1);
  EXPECT_EQ(c.CorsOrigins, (std::vector<std::string>{"https://ci.example.com", "http://ui.example:8080"}));
}

TEST_F(ConfTest, ChecksInOrder) {
  const auto work = (dir / "work").string();
  // The cases are ordered by which check fires first. repo is checked before workdir, and both
  // before max_concurrent_builds, so a zero limit goes unreported while either is missing. Bad
  // api_log filters fail only when logger names a collector.
  const YamlCase cases[] = {
      {"", "config: repo is required"},
      {"workdir: /w\nmax_concurrent_builds: 0\n", "config: repo is required"},
      {"repo: /r\nmax_concurrent_builds: 0\n", "config: workdir is required"},
      {"repo: /r\nworkdir: " + work + "\nmax_concurrent_builds: 0\n",
       "config: max_concurrent_builds must be positive"},
      {"repo: /r\nworkdir: " + work + "\nmax_concurrent_builds: -2\n",
       "config: max_concurrent_builds must be positive"},
      {"repo: /r\nworkdir: " + work + "\napi_log:\n  logger: 127.0.0.1:9\n  filter:\n    - expr: \"**\"\n",
       "config: api_log init failed"},
      {"repo: /r\nworkdir: " + work + "\napi_log:\n  logger: 127.0.0.1:9\n  filter:\n    - subj: url\n",
       "config: api_log init failed"},
      // Without a collector the filters are not even compiled.
      {"repo: /r\nworkdir: " + work + "\napi_log:\n  filter:\n    - expr: \"**\"\n", ""},
  };
  for (const auto& c : cases) {
    vornake::Config cfg;
    EXPECT_EQ(load(write(c.yaml), cfg), c.want) << c.yaml;
  }
  vornake::Config cfg;
  // An empty path is not opened. The message prefixes a hint about -conf to the repo check that
  // follows.
  EXPECT_EQ(load("", cfg),
            "config: no configuration file was given (start with -conf FILE); repo is required");
}

TEST_F(ConfTest, ReadAndDecodeFailures) {
  vornake::Config c;
  // A file that cannot be opened is reported as open, the path and the system's error text.
  EXPECT_EQ(load((dir / "missing.yaml").string(), c),
            "open " + (dir / "missing.yaml").string() + ": No such file or directory");
  // A value of the wrong type is refused by its key's name.
  const YamlCase wrongTypes[] = {
      {"max_concurrent_builds: lots\n", "config: max_concurrent_builds: 'lots' is not a whole number"},
      {"http_port: abc\n", "config: http_port: 'abc' is not a whole number"},
      {"http:\n  max_connections_per_ip: [1]\n",
       "config: http.max_connections_per_ip: a list is not a whole number"},
      {"cors_origins: {a: b}\n", "config: cors_origins: a mapping is not a list of texts"},
  };
  // repo and workdir are valid here, so only the type error can stop loading. A nested key is
  // named by its dotted path, such as http.max_connections_per_ip.
  for (const auto& tc : wrongTypes) EXPECT_EQ(load(write("repo: /r\nworkdir: /w\n" + tc.yaml), c), tc.want);
  // Malformed YAML and a wrong type inside a flow mapping only have to fail; no fixed text is
  // required.
  EXPECT_NE(load(write("repo: [1, 2\n"), c), "");
  EXPECT_NE(load(write("logging: {split: many}\nrepo: /r\nworkdir: /w\n"), c), "");
}

TEST_F(ConfTest, WorkDirectoryAndSshKey) {
  vornake::Config c;
  const auto work = dir / "deep" / "work";
  ::unsetenv("GIT_SSH_COMMAND");
  // The 077 umask is active during loading, and the directories are still expected at 0755.
  const mode_t old = ::umask(077);
  const auto err = load(write("repo: /r\nworkdir: " + work.string() + "\nssh_key: /keys/id_build\n"), c);
  ::umask(old);
  ASSERT_EQ(err, "");
  // Loading creates builds, artifacts and logs under workdir, along with the missing parent deep.
  for (const char* sub : {"builds", "artifacts", "logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat((work / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  // git reads GIT_SSH_COMMAND, so ssh_key becomes an ssh command that uses the key and accepts new
  // host keys.
  EXPECT_STREQ(std::getenv("GIT_SSH_COMMAND"), "ssh -i /keys/id_build -o StrictHostKeyChecking=accept-new");

  std::ofstream((dir / "file").string()) << "x";
  // A workdir that is a regular file makes directory creation fail, and the message mentions
  // mkdir.
  EXPECT_NE(load(write("repo: /r\nworkdir: " + (dir / "file").string() + "\n"), c).find("mkdir"),
            std::string::npos);
}

}  // namespace

namespace {

TEST(ParseDuration, UnitsAndRefusals) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    long long ms;  // -1: refused
  };
  // A bare number means seconds, so 45 is 45000 ms. Whole non-negative numbers with ms, s, m or h
  // are accepted, and spaces, fractions, signs and units such as d are refused.
  for (const auto& tc : {Case{"30s", 30000}, Case{"2m", 120000}, Case{"1500ms", 1500}, Case{"45", 45000},
                         Case{"1h", 3600000}, Case{"0", 0}, Case{"", -1}, Case{"s", -1}, Case{"1.5s", -1},
                         Case{"-3s", -1}, Case{"10 s", -1}, Case{"3d", -1}}) {
    SCOPED_TRACE(tc.text);
    if (tc.ms < 0) {
      // -1 marks texts that must throw; any exception type is accepted.
      EXPECT_ANY_THROW(vornake::ParseDuration(tc.text));
    } else {
      EXPECT_EQ(vornake::ParseDuration(tc.text), milliseconds(tc.ms));
    }
  }
}

TEST_F(ConfTest, LimitsOfClientsAndGit) {
  vornake::Config c;
  const auto work = (dir / "work").string();
  ASSERT_EQ(load(write("repo: /r\nworkdir: " + work + "\n"), c), "");
  EXPECT_EQ(c.MaxConnections, 0);
  // The default body limit is 64 << 20 bytes, that is 67108864 or 64 MiB.
  EXPECT_EQ(c.MaxBody, 64 << 20);
  EXPECT_EQ(c.GitTimeout, std::chrono::minutes(10));
  EXPECT_EQ(c.Http.HeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c.Http.IdleTimeout, std::chrono::seconds(75));
  EXPECT_EQ(c.Http.BodyTimeout, std::chrono::seconds(60));

  // The duration keys accept the same forms as ParseDuration: 1500ms, a bare 10 read as seconds,
  // and 1m as one minute.
  ASSERT_EQ(load(write("repo: /r\nworkdir: " + work +
                       "\nmax_connections: 500\nmax_body: 1024\ngit_timeout: 2m\n"
                       "http:\n  header_timeout: 1500ms\n  idle_timeout: 10\n  body_timeout: 1m\n"),
                 c),
            "");
  EXPECT_EQ(c.MaxConnections, 500);
  EXPECT_EQ(c.MaxBody, 1024);
  EXPECT_EQ(c.GitTimeout, std::chrono::minutes(2));
  EXPECT_EQ(c.Http.HeaderTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(c.Http.IdleTimeout, std::chrono::seconds(10));
  EXPECT_EQ(c.Http.BodyTimeout, std::chrono::minutes(1));

  // A bad duration names its key. max_body 0 is refused, whereas max_connections defaults to 0.
  EXPECT_NE(
      load(write("repo: /r\nworkdir: " + work + "\nhttp:\n  idle_timeout: soon\n"), c).find("idle_timeout"),
      std::string::npos);
  EXPECT_NE(load(write("repo: /r\nworkdir: " + work + "\nmax_body: 0\n"), c), "");
}

}  // namespace

namespace {

// The three lists of builds that start themselves, with their defaults;
// a key inside an entry that is not known is reported like any other.
TEST_F(ConfTest, TriggersSchedulesAndMirrors) {
  vornake::Config c;
  const auto work = (dir / "work").string();
  // Push triggers, schedules and mirrors come from three top-level lists. typo is an unknown
  // member of a trigger entry and produces a warning instead of stopping the load.
  ASSERT_EQ(
      load(write("repo: /r\nworkdir: " + work +
                 "\ntriggers:\n  - {repo: \"fw*\", branches: \"main release/*\", args: release, typo: 1}\n"
                 "schedules:\n  - {repo: fw, branch: main, cron: \"0 2 * * *\", args: nightly, "
                 "only_if_changed: true}\n  - {repo: fw, branch: dev, cron: \"*/5 * * * *\"}\n"
                 "mirrors:\n  - {name: up, url: \"git@h:t/up.git\", interval: 90s}\n"
                 "  - {name: up2, url: \"file:///srv/up2\"}\n"),
           c),
      "");
  const auto& t = c.Triggers;
  ASSERT_EQ(t.push.size(), 1u);
  EXPECT_EQ(t.push[0].repo, "fw*");
  EXPECT_EQ(t.push[0].branches, "main release/*");
  EXPECT_EQ(t.push[0].args, "release");
  ASSERT_EQ(t.schedules.size(), 2u);
  EXPECT_EQ(t.schedules[0].cron, "0 2 * * *");
  EXPECT_TRUE(t.schedules[0].onlyIfChanged);
  // only_if_changed defaults to false and args to an empty text.
  EXPECT_FALSE(t.schedules[1].onlyIfChanged);
  EXPECT_EQ(t.schedules[1].args, "");
  ASSERT_EQ(t.mirrors.size(), 2u);
  EXPECT_EQ(t.mirrors[0].interval, std::chrono::seconds(90));
  // 90s parses to 90 seconds, and a mirror without an interval gets one minute.
  EXPECT_EQ(t.mirrors[1].interval, std::chrono::minutes(1));
  ASSERT_EQ(c.Warnings.size(), 1u);
  EXPECT_NE(c.Warnings[0].find("typo"), std::string::npos) << c.Warnings[0];

  // An unparsable interval, or a schedule given as plain text instead of a mapping, stops the
  // load.
  EXPECT_NE(
      load(write("repo: /r\nworkdir: " + work + "\nmirrors:\n  - {name: m, url: x, interval: soon}\n"), c),
      "");
  EXPECT_NE(load(write("repo: /r\nworkdir: " + work + "\nschedules: [fw]\n"), c), "");
}

}  // namespace

namespace {

TEST_F(ConfTest, NotifyEntriesAreWebhooksOrForges) {
  vornake::Config c;
  // A plain text entry is a webhook URL, and so is a mapping whose kind is webhook or absent.
  // Entries with a forge kind go to Forges, each list keeping its own order.
  ASSERT_EQ(load(write("repo: /r\nworkdir: /w\nnotify:\n  - http://a/hook\n"
                       "  - {kind: webhook, url: 'https://b/hook', secret: s3cret}\n  - {url: 'http://c'}\n"
                       "  - {kind: gitlab, url: 'https://gl', token_file: /t, repos: {fw: group/sub/fw}}\n"
                       "  - {kind: github, token_file: /gh}\n"),
                 c),
            "");
  ASSERT_EQ(c.Webhooks.size(), 3u);
  EXPECT_EQ(c.Webhooks[0].url, "http://a/hook");
  EXPECT_EQ(c.Webhooks[1].url, "https://b/hook");
  EXPECT_EQ(c.Webhooks[1].secret, "s3cret");
  EXPECT_EQ(c.Webhooks[2].secret, "");
  ASSERT_EQ(c.Forges.size(), 2u);
  EXPECT_EQ(c.Forges[0].Forge.kind, vornake::notify::ForgeKind::GitLab);
  EXPECT_EQ(c.Forges[0].Forge.url, "https://gl");
  EXPECT_EQ(c.Forges[0].TokenFile, "/t");
  EXPECT_EQ(c.Forges[0].Forge.repos.at("fw"), "group/sub/fw");
  EXPECT_EQ(c.Forges[1].Forge.kind, vornake::notify::ForgeKind::GitHub);
  // The github entry is accepted without a url and keeps it empty, while the gitlab entry below is
  // refused without one.
  EXPECT_EQ(c.Forges[1].Forge.url, "");
  struct Case {
    std::string yaml, err;
  };
  // Each refusal is matched by substring. secret is refused on a gitea entry though webhooks take
  // it, repos must map names to paths, and an empty notify list is refused.
  for (const auto& bad : std::vector<Case>{
           {"notify:\n  - {kind: bitbucket, url: 'http://g', token_file: /t}\n",
            "config: notify: kind bitbucket: not webhook, gitea, gitlab or github"},
           {"notify:\n  - {kind: gitea, url: 'http://g'}\n",
            "config: notify: a gitea entry needs token_file"},
           {"notify:\n  - {kind: gitlab, token_file: /t}\n", "config: notify: a gitlab entry needs url"},
           {"notify:\n  - {kind: gitea, url: 'http://g', token_file: /t, secret: x}\n",
            "notify: unknown member secret"},
           {"notify:\n  - {kind: gitea, url: 'http://g', token_file: /t, repos: [fw]}\n",
            "notify: repos must be a mapping"},
           {"notify:\n  - {url: 'http://g', token: x}\n", "notify: unknown member token"},
           {"notify:\n  - [a, b]\n", "an entry is a URL or a mapping"},
           {"notify: []\n", "the list is empty"},
       }) {
    vornake::Config d;
    EXPECT_NE(load(write("repo: /r\nworkdir: /w\n" + bad.yaml), d).find(bad.err), std::string::npos)
        << bad.yaml;
  }
}

}  // namespace

namespace {

// Where builds run: the Slurm options with their per-repository overrides,
// and one line naming the key for each value that cannot work.
TEST_F(ConfTest, ExecutorSlurmAndTheBuildCache) {
  vornake::Config c;
  const auto work = (dir / "work").string();
  // Options directly under slurm form the defaults, and slurm.repos holds per-repository mappings
  // that override single fields.
  ASSERT_EQ(
      load(write("repo: /r\nworkdir: " + work +
                 "\nexecutor: slurm\nslurm:\n  partition: builds\n  cpus: 4\n  mem: 8G\n  time: 90m\n"
                 "  extra: [--exclusive]\n  poll: 500ms\n  repos:\n    fw: {constraint: board-x, mem: 16G}\n"
                 "cache_dir: /c\nretention:\n  cache_max: 50G\n"),
           c),
      "");
  EXPECT_EQ(c.Executor, "slurm");
  EXPECT_EQ(c.Slurm.Poll, std::chrono::milliseconds(500));
  // time 90m is stored as whole minutes, 90.
  EXPECT_EQ(c.Slurm.Defaults.TimeMinutes, 90);
  // For gives the defaults to a repository without an entry. For fw it merges: mem and constraint
  // come from the override, partition and extra from the defaults.
  EXPECT_EQ(c.Slurm.For("other").Mem, "8G");
  EXPECT_EQ(c.Slurm.For("fw").Mem, "16G");
  EXPECT_EQ(c.Slurm.For("fw").Constraint, "board-x");
  EXPECT_EQ(c.Slurm.For("fw").Partition, "builds");
  EXPECT_EQ(c.Slurm.For("fw").Extra, std::vector<std::string>{"--exclusive"});
  EXPECT_EQ(c.CacheDir, "/c");
  // Sizes use binary units: 50G is 50 << 30, or 53687091200 bytes.
  EXPECT_EQ(c.CacheMax, std::int64_t{50} << 30);
  // front() is evaluated only when the expectation fails, that is only when Warnings is not empty.
  EXPECT_TRUE(c.Warnings.empty()) << c.Warnings.front();

  // Each refusal names the dotted key, including the repository inside slurm.repos. extra entries
  // must look like sbatch options, so a word without leading dashes is refused.
  expectRefusals(
      work,
      {
          {"executor: k8s\n", "config: executor: 'k8s' is not local or slurm"},
          {"slurm:\n  mem: lots\n", "config: slurm.mem: 'lots' is not a size"},
          {"slurm:\n  cpus: 0\n", "config: slurm.cpus: '0' is not a positive whole number"},
          {"slurm:\n  time: soon\n", "config: slurm.time: 'soon' is not a duration"},
          {"slurm:\n  extra: [exclusive]\n", "config: slurm.extra: 'exclusive' is not an sbatch option"},
          {"slurm:\n  repos:\n    fw: {mem: 1X}\n", "config: slurm.repos.fw.mem: '1X' is not a size"},
          {"retention:\n  cache_max: much\n", "config: retention.cache_max: 'much' is not a size"},
      });
}

// The UI's failure pattern must read alike in RE2 and in the browser; a
// commit link must be http(s) and name the commit.
TEST_F(ConfTest, FailurePatternAndCommitURL) {
  const auto work = (dir / "work").string();
  vornake::Config c;
  ASSERT_EQ(load(write("repo: /r\nworkdir: " + work + "\n"), c), "");
  // The escaped stars match make's literal *** marker.
  EXPECT_EQ(c.FailurePattern, R"(error:|Error |FAILED|make: \*\*\*)");
  EXPECT_EQ(c.CommitURL, "");
  // Single quotes keep the YAML backslashes as they are, so the stored pattern has single
  // backslashes before b and d.
  ASSERT_EQ(load(write("repo: /r\nworkdir: " + work +
                       "\nfailure_pattern: '^(?:fatal|panic)\\b|\\d+ errors?'\n"
                       "commit_url: https://git.example.com/{repo}/commit/{commit}\n"),
                 c),
            "");
  EXPECT_EQ(c.FailurePattern, R"(^(?:fatal|panic)\b|\d+ errors?)");
  EXPECT_EQ(c.CommitURL, "https://git.example.com/{repo}/commit/{commit}");
  EXPECT_TRUE(c.Warnings.empty()) << c.Warnings.front();

  // Patterns using constructs the two engines read differently, such as inline flags, \z or POSIX
  // classes, are refused, as are empty or non-text patterns. commit_url must be http or https and
  // must contain {commit}.
  expectRefusals(
      work, {
                {"failure_pattern: 'error: ('", "config: failure_pattern \"error: (\": missing )"},
                {"failure_pattern: ''", "config: failure_pattern: must not be empty"},
                {"failure_pattern: '(?i)error'", "(? is not read alike by RE2 and the browser"},
                {"failure_pattern: 'x\\z'", "\\z is not read alike"},
                {"failure_pattern: '[[:alpha:]]+:'", "[[: is not read alike"},
                {"failure_pattern: [a, b]", "config: failure_pattern: must be a single text"},
                {"commit_url: https://git.example.com/{repo}", "has no {commit}"},
                {"commit_url: 'javascript:alert(1)//{commit}'", "not an http:// or https:// URL template"},
            });
}

// A Slurm executor without the cluster's commands is a start-up refusal.
TEST_F(ConfTest, SlurmCommandsMissingFromPathAreNamed) {
  vornake::Config c;
  fs::create_directories(dir / "repos");
  // Loading with executor slurm succeeds; the commands are looked for only by CheckConfig below.
  ASSERT_EQ(load(write("repo: " + (dir / "repos").string() + "\nworkdir: " + (dir / "work").string() +
                       "\nexecutor: slurm\n"),
                 c),
            "");
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  std::string err;
  try {
    vornake::CheckConfig(c);
  } catch (const std::exception& e) {
    err = e.what();
  }
  ::setenv("PATH", path.c_str(), 1);
  // The four missing commands are named together in one message.
  EXPECT_EQ(err, "config: executor: slurm: sbatch, squeue, scontrol, scancel not found in PATH");
}

}  // namespace
