// links: tirn_plugin
// The settings table: every variable's parsing, default and bound.
#include "plugin/config.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char* const kVars[] = {"TIRN_PLUGIN_SOCK",
                             "TIRN_PLUGIN_ID",
                             "TIRN_PLUGIN_TOKEN",
                             "TIRN_TERMINAL_MAX_SESSIONS",
                             "TIRN_TERMINAL_IDLE_SEC",
                             "TIRN_TERMINAL_SHELL",
                             "TIRN_TERMINAL_REPLAY_BYTES",
                             "TIRN_TERMINAL_HISTORY_MAX",
                             "TIRN_TERMINAL_HISTORY_ENTRY_BYTES",
                             "TIRN_TERMINAL_HISTORY_SESSIONS",
                             "TIRN_STATE_DIR",
                             "TIRN_TERMINAL_HISTORY",
                             "TIRN_TERMINAL_TEST_WRITE_BUDGET_MS",
                             "TIRN_TERMINAL_TEST_HANDSHAKE_MS"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    dir_ = std::filesystem::temp_directory_path() / ("config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("TIRN_PLUGIN_SOCK", "/nonexistent.sock", 1);
    ::setenv("TIRN_STATE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, Defaults) {
  ::unsetenv("TIRN_STATE_DIR");
  auto c = plugin::loadConfig();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->PluginID, "terminal");
  EXPECT_EQ(c->Token, "");
  EXPECT_EQ(c->Version, "0.2.3");
  EXPECT_EQ(c->RequiresTirn, ">=0.1.0 <0.2.0");
  EXPECT_EQ(c->Capabilities, (std::vector<std::string>{"system:read", "system:admin", "proc:write"}));
  EXPECT_EQ(c->MaxSessions, 4);
  EXPECT_EQ(c->IdleTimeout, std::chrono::minutes(30));
  EXPECT_EQ(c->Shell, "/bin/bash");
  EXPECT_EQ(c->ReplayBytes, 65536);
  EXPECT_EQ(c->HomeDir, "/tmp/tirn-terminal-" + std::to_string(::getuid()) + "/home");
  EXPECT_EQ(c->HistoryDir, "");
  EXPECT_TRUE(c->History.Disabled);
  EXPECT_EQ(c->History.MaxEntries, 200);
  EXPECT_EQ(c->History.MaxEntryBytes, 4096);
  EXPECT_EQ(c->History.MaxSessions, 50);
  EXPECT_EQ(c->WriteBudget, base::Duration::zero());  // the terminal's own
  EXPECT_EQ(c->HandshakeTimeout, plugin::kHandshakeTimeout);
}

TEST_F(ConfigTest, BoundedIntegers) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{"17", 16}, {"0", 4},   {"-3", 4}, {"abc", 4},  {"4.5", 4},
               {"", 4},    {" 8 ", 8}, {"+8", 8}, {"0008", 8}, {"12345678901234567890", 4},
               {"1 6", 4}};
  for (const auto& c : cases) {
    ::setenv("TIRN_TERMINAL_MAX_SESSIONS", c.value, 1);
    EXPECT_EQ(plugin::envLimitedInt("TIRN_TERMINAL_MAX_SESSIONS", 4, 16), c.want) << c.value;
  }
  ::setenv("TIRN_TERMINAL_IDLE_SEC", "86401", 1);
  ::setenv("TIRN_TERMINAL_REPLAY_BYTES", "99999999", 1);
  ::setenv("TIRN_TERMINAL_HISTORY_SESSIONS", "501", 1);
  // The test deadlines only ever shorten.
  ::setenv("TIRN_TERMINAL_TEST_WRITE_BUDGET_MS", "10", 1);
  ::setenv("TIRN_TERMINAL_TEST_HANDSHAKE_MS", "60000", 1);
  auto c = plugin::loadConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->IdleTimeout, std::chrono::hours(24));
  EXPECT_EQ(c->ReplayBytes, 4194304);
  EXPECT_EQ(c->History.MaxSessions, 500);
  EXPECT_EQ(c->WriteBudget, std::chrono::milliseconds(10));
  EXPECT_EQ(c->HandshakeTimeout, plugin::kHandshakeTimeout);
}

TEST_F(ConfigTest, StringsAndWords) {
  ::setenv("TIRN_TERMINAL_SHELL", "   ", 1);
  EXPECT_EQ(plugin::envString("TIRN_TERMINAL_SHELL", "/bin/bash"), "/bin/bash");
  ::setenv("TIRN_TERMINAL_SHELL", " /bin/zsh\t", 1);
  EXPECT_EQ(plugin::envString("TIRN_TERMINAL_SHELL", "/bin/bash"), "/bin/zsh");
  struct Case {
    const char* value;
    bool want;
  } words[] = {{"TRUE", true}, {" Off ", false}, {"Disabled", false}, {"enabled", true}, {"1", true},
               {"y", true},    {"n", true},      {"enable", true},    {"2", true},       {"", true}};
  for (const auto& w : words) {
    ::setenv("TIRN_TERMINAL_HISTORY", w.value, 1);
    EXPECT_EQ(plugin::envBool("TIRN_TERMINAL_HISTORY", true), w.want) << w.value;
  }
  ::setenv("TIRN_PLUGIN_SOCK", " ", 1);
  ::setenv("TIRN_PLUGIN_ID", "", 1);
  auto c = plugin::loadConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Socket, " ");
  EXPECT_EQ(c->PluginID, "terminal");
}

TEST_F(ConfigTest, StateDirAndHistorySwitch) {
  ::setenv("TIRN_STATE_DIR", (dir_.string() + "/x/").c_str(), 1);
  auto c = plugin::loadConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HomeDir, dir_.string() + "/x/home");
  EXPECT_EQ(c->History.Dir, dir_.string() + "/x/history");
  EXPECT_FALSE(c->History.Disabled);
  struct stat st {};
  ASSERT_EQ(::stat(c->HomeDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(c->History.Dir));  // the store makes it
  ::setenv("TIRN_TERMINAL_HISTORY", "OFF", 1);
  c = plugin::loadConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HistoryDir, "");
  EXPECT_TRUE(c->History.Disabled);
  EXPECT_EQ(c->HomeDir, dir_.string() + "/x/home");
  ::setenv("TIRN_TERMINAL_HISTORY", "maybe", 1);
  c = plugin::loadConfig();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->History.Disabled);
}

TEST_F(ConfigTest, Failures) {
  ::unsetenv("TIRN_PLUGIN_SOCK");
  auto c = plugin::loadConfig();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "缺少环境变量 TIRN_PLUGIN_SOCK");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home"));  // nothing made before the check

  ::setenv("TIRN_PLUGIN_SOCK", "/x.sock", 1);
  std::filesystem::path file = dir_ / "file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fclose(f), 0);
  ::setenv("TIRN_STATE_DIR", file.c_str(), 1);
  c = plugin::loadConfig();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("创建终端 home 目录 " + file.string() + "/home: ", 0), 0u) << c.error().text();
}

}  // namespace

namespace {

// The shared fallback base must stay private to this user.
TEST_F(ConfigTest, FallbackBaseMustBePrivate) {
  ::unsetenv("TIRN_STATE_DIR");
  const std::string base = "/tmp/tirn-terminal-" + std::to_string(::getuid());
  ASSERT_TRUE(plugin::loadConfig());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  auto c = plugin::loadConfig();
  ::chmod(base.c_str(), 0700);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("创建终端 home 目录 " + base + "/home: ", 0), 0u) << c.error().text();
  EXPECT_TRUE(plugin::loadConfig());  // one left by an earlier run is reused
}

}  // namespace
