/*
 * Tests the settings store. load_config reads a DesktopConfig from config.json in the
 * TarvolinRiravu folder under the XDG data home, and save_config writes every key in a fixed
 * order. A save replaces the file without leaving a temporary file behind, keeps the previous
 * content when it fails, writes through a link and leaves the file 0600 and its folder 0700.
 * Malformed content fails with a text naming line and column, and the file stays as it was. Each
 * test points XDG_DATA_HOME at its own temporary folder.
 */
#include "config/config_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace dederu::config {
namespace {

using testing_support::read_file;
using testing_support::run_unprivileged;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// The members are built in order: data comes first, so that xdg and file can use its path. xdg
// sets the variable for the test's life.
class ConfigStore : public testing::Test {
 protected:
  TempDir data;
  ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
  fs::path file = data.path() / "TarvolinRiravu" / "config.json";
};

TEST_F(ConfigStore, first_start_creates_the_folder_but_no_file) {
  // With no file yet, load gives the default config and makes the folder, but writes no file.
  const auto config = load_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, DesktopConfig{});
  EXPECT_TRUE(fs::is_directory(data.path() / "TarvolinRiravu"));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigStore, writes_every_key_in_order_with_two_space_indent_and_no_final_newline) {
  DesktopConfig config;
  config.backend_url = "https://portal.example";
  config.import_mode = "dicom";
  config.dicom_port = 104;
  config.history_days = 30;
  // 4294967295 is the largest u32 value, and it is written out in full.
  config.error_days = 4294967295U;
  // The umlaut is kept as raw UTF-8 bytes in the file, not escaped.
  config.local_aet = "M\xC3\xBCller";
  config.patient_reconciliation = "required";
  config.verify_at_pacs = "off";
  config.dicom_associations = 4;
  config.dicom_tls = true;
  config.dicom_tls_ca_file = "/etc/pacs/ca.pem";
  config.dicom_tls_key_file = "/home/praxis/.pacs/key.pem";
  config.dicom_tls_check_host = false;
  ASSERT_TRUE(save_config(config));
  // Unset fields are written as null. The keys follow a fixed order, not the alphabet.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"backendUrl\": \"https://portal.example\",\n"
            "  \"backendToken\": null,\n"
            "  \"downloadDir\": null,\n"
            "  \"importMode\": \"dicom\",\n"
            "  \"localAet\": \"M\xC3\xBCller\",\n"
            "  \"dicomAet\": null,\n"
            "  \"dicomHost\": null,\n"
            "  \"dicomPort\": 104,\n"
            "  \"tmpDir\": null,\n"
            "  \"historyDir\": null,\n"
            "  \"historyDays\": 30,\n"
            "  \"errorDir\": null,\n"
            "  \"errorDays\": 4294967295,\n"
            "  \"patientReconciliation\": \"required\",\n"
            "  \"dicomAssociations\": 4,\n"
            "  \"dicomTls\": true,\n"
            "  \"dicomTlsCaFile\": \"/etc/pacs/ca.pem\",\n"
            "  \"dicomTlsCertFile\": null,\n"
            "  \"dicomTlsKeyFile\": \"/home/praxis/.pacs/key.pem\",\n"
            "  \"dicomTlsCheckHost\": false,\n"
            "  \"verifyAtPacs\": \"off\"\n"
            "}");
  const auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error();
  // The saved text loads back to an equal config.
  EXPECT_EQ(*loaded, config);
  // Nothing but config.json is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(ConfigStore, an_empty_object_gives_all_fields_null) {
  write_file(file, "{}");
  const auto config = load_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, DesktopConfig{});
}

TEST_F(ConfigStore, unknown_keys_are_read_past_and_dropped_by_the_next_save) {
  // An unknown key with a nested value is skipped, and spaces before the colon are accepted.
  write_file(file, R"({ "extra": {"nested": [1, 2]}, "dicomHost" : "pacs",
                       "dicomAet": null })");
  const auto config = load_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->dicom_host, "pacs");
  ASSERT_TRUE(save_config(*config));
  const std::string text = read_file(file);
  // A save writes only the known keys, so "extra" is gone.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"dicomHost\": \"pacs\""), std::string::npos);
}

struct MalformedCase {
  const char* name;
  const char* content;
  const char* expected_fragment;
};

class ConfigStoreMalformed : public ConfigStore,
                             public testing::WithParamInterface<MalformedCase> {};

TEST_P(ConfigStoreMalformed, fails_naming_line_and_column_and_keeps_the_file) {
  write_file(file, GetParam().content);
  const auto config = load_config();
  ASSERT_FALSE(config);
  // Each error must contain its expected fragment and name both a line and a column.
  EXPECT_NE(config.error().find(GetParam().expected_fragment), std::string::npos) << config.error();
  EXPECT_NE(config.error().find("line"), std::string::npos) << config.error();
  EXPECT_NE(config.error().find("column"), std::string::npos) << config.error();
  // A failed load leaves the file byte for byte as it was.
  EXPECT_EQ(read_file(file), GetParam().content);
}

// 65536 is one past the u16 limit and 256 one past the u8 limit. -1 is no u32, "[1]" is not an
// object, and an empty file is a parse error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigStoreMalformed,
    testing::Values(MalformedCase{"empty_file", "", "parse error"},
                    MalformedCase{"port_as_text", "{\n  \"dicomPort\": \"104\"\n}",
                                  "invalid type: string \"104\", expected u16 at line 2 column 16"},
                    MalformedCase{
                        "port_too_large", "{\"dicomPort\": 65536}",
                        "invalid value: integer `65536`, expected u16 at line 1 column 15"},
                    MalformedCase{"negative_days", "{\"errorDays\": -1}", "expected u32"},
                    MalformedCase{"reconciliation_as_flag", "{\"patientReconciliation\": true}",
                                  "invalid type: boolean `true`, expected a string"},
                    MalformedCase{"associations_beyond_a_byte", "{\"dicomAssociations\": 256}",
                                  "invalid value: integer `256`, expected u8"},
                    MalformedCase{"tls_switch_as_text", "{\"dicomTls\": \"ja\"}",
                                  "invalid type: string \"ja\", expected a boolean"},
                    MalformedCase{"not_an_object", "[1]", "expected struct DesktopConfig"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(ConfigStore, a_folder_in_place_of_the_file_fails_with_the_system_text) {
  // A folder stands at the file's path, so load fails with error 21 and save fails as well.
  fs::create_directories(file);
  const auto config = load_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(save_config(DesktopConfig{}));
}

TEST_F(ConfigStore, a_failed_write_keeps_the_previous_settings) {
  TempDir elsewhere;
  const fs::path real = elsewhere / "settings.json";
  write_file(real, "{}");
  fs::create_directories(file.parent_path());
  // config.json is a link to a file in another folder.
  fs::create_symlink(real, file);
  DesktopConfig old;
  old.dicom_host = "pacs-old";
  // The first save goes through the link while that folder is still writable.
  ASSERT_TRUE(save_config(old));
  const std::string before = read_file(real);
  // The folder that holds the file the link leads to is not the settings folder: a
  // save leaves its bits alone, and it refuses the new file.
  fs::permissions(elsewhere.path(), fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes into read-only folders, so the save runs as an ordinary user.
  const std::string outcome =
      run_unprivileged({data.path(), file.parent_path(), elsewhere.path(), real}, [] {
        DesktopConfig changed;
        changed.dicom_host = "pacs-new";
        const auto saved = save_config(changed);
        return saved ? std::string("saved") : saved.error();
      });
  // Gives back write access so the temporary folder can be removed.
  fs::permissions(elsewhere.path(), fs::perms::owner_all);
  EXPECT_EQ(outcome, "Permission denied (os error 13)");
  // The file behind the link is unchanged after the refused save.
  EXPECT_EQ(read_file(real), before);
}

TEST_F(ConfigStore, a_read_only_file_is_not_replaced) {
  DesktopConfig old;
  old.dicom_host = "pacs-old";
  ASSERT_TRUE(save_config(old));
  const std::string before = read_file(file);
  ::chmod(file.c_str(), 0400);
  // Root writes into read-only files, so the save runs as an ordinary user.
  const std::string outcome = run_unprivileged({data.path(), file.parent_path(), file}, [] {
    DesktopConfig changed;
    changed.dicom_host = "pacs-new";
    const auto saved = save_config(changed);
    return saved ? std::string("saved") : saved.error();
  });
  // The save is refused with error 13 instead of replacing the read-only file, and its content
  // stays.
  EXPECT_EQ(outcome, "Permission denied (os error 13)");
  EXPECT_EQ(read_file(file), before);
}

TEST_F(ConfigStore, a_write_failing_half_way_keeps_the_previous_settings) {
  DesktopConfig old;
  old.dicom_host = "pacs-old";
  ASSERT_TRUE(save_config(old));
  const std::string before = read_file(file);

  // A file-size limit makes the write stop after a few bytes, as a full disk would,
  // and works for root too.
  struct rlimit saved_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with error 27 instead of ending the
  // process.
  const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved_limit;
  // Only 16 bytes may be written, far fewer than a saved config needs.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  DesktopConfig changed;
  changed.dicom_host = "pacs-new";
  const auto saved = save_config(changed);
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1)
      << "the temporary file must not be left behind";
}

TEST_F(ConfigStore, a_save_writes_through_a_link_and_makes_the_file_private) {
  TempDir elsewhere;
  const fs::path real = elsewhere / "settings.json";
  write_file(real, "{}");
  ::chmod(real.c_str(), 0644);
  fs::create_directories(file.parent_path());
  // The settings file is a link to a 0644 file in another folder.
  fs::create_symlink(real, file);

  DesktopConfig config;
  config.backend_token = "secret";
  ASSERT_TRUE(save_config(config));
  // The link is still there, so the save wrote through it and did not replace it.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_NE(read_file(real).find("\"backendToken\": \"secret\""), std::string::npos);
  // The file behind the link was tightened from 0644 to 0600, and the count below shows no
  // temporary file was left beside it.
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator{}), 1);
  const auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, config);
}

// A settings file an earlier version wrote (or the user loosened) holds the portal
// token: whatever its bits and its folder's were, a save leaves them for the owner only.
TEST_F(ConfigStore, every_save_makes_the_file_0600_and_the_folder_0700_whatever_they_were) {
  const struct {
    mode_t file_before;  // 0 when there is no file yet
    mode_t folder_before;
  } cases[] = {{0, 0755}, {0644, 0755}, {0640, 0700}, {0666, 0777}, {0600, 0711}, {0604, 0500}};
  // With no mask at all, only the store's own choice decides.
  const mode_t old_mask = ::umask(0);
  for (const auto& c : cases) {
    // Each case starts from a freshly made folder.
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    if (c.file_before != 0) {
      write_file(file, "{}");
      ::chmod(file.c_str(), c.file_before);
    }
    ::chmod(file.parent_path().c_str(), c.folder_before);
    DesktopConfig config;
    config.backend_token = "secret";
    const auto saved = save_config(config);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600)) << std::oct << c.file_before;
    EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms(0700))
        << std::oct << c.folder_before;
  }
  ::umask(old_mask);
}

TEST(ConfigPath, follows_the_xdg_rules) {
  TempDir home;
  {
    // A relative XDG_DATA_HOME is ignored, and the path falls back to HOME/.local/share.
    ScopedEnv xdg{"XDG_DATA_HOME", "relative/path"};
    ScopedEnv home_env{"HOME", home.path().string()};
    EXPECT_EQ(config_path(), home.path() / ".local/share/TarvolinRiravu/config.json");
  }
  {
    // An absolute XDG_DATA_HOME is used as given.
    ScopedEnv xdg{"XDG_DATA_HOME", (home.path() / "xdg").string()};
    EXPECT_EQ(config_path(), home.path() / "xdg/TarvolinRiravu/config.json");
  }
}

}  // namespace
}  // namespace dederu::config
