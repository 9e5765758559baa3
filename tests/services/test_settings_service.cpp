/*
 * Tests the application settings record and the settings service that keeps it under the key
 * 'application_settings' in settings.dat inside a per-test data folder. The record tests pin its
 * two JSON forms, its debug form and the exact error text the reader gives for each malformed
 * input. The service tests call get and update against a fresh DataHome with a LogCapture, then
 * check the returned record, the bytes on disk and the log lines under target T.
 */
#include "services/settings_service.hpp"

#include "platform/json/json.hpp"
#include "platform/kvstore/kvstore.hpp"

#include "../support/data_home.hpp"

#include <gtest/gtest.h>

namespace ss = forklume_lib::services::settings_service;
namespace as = forklume_lib::domain::application_settings;
namespace fj = forklume_lib::platform::json;
using nlohmann::json;
using test_support::DataHome;
using test_support::LogCapture;
using test_support::read_bytes;
using test_support::write_bytes;

namespace {

// Log target that LogCapture::messages matches, together with a level, to pick out this service's
// lines.
constexpr std::string_view T = "forklume_lib::services::settings_service";

// Builds a record from its three fields in declaration order: schema version, app version, tree
// option.
as::ApplicationSettings record(std::uint32_t v, std::string app, std::string tree) {
    return {v, std::move(app), std::move(tree)};
}

}  // namespace

TEST(ApplicationSettings, DefaultsAndJsonForms) {
    const as::ApplicationSettings d;
    EXPECT_EQ(fj::to_compact_text(as::to_reply_json(d)),
              R"({"schemaVersion":1,"appVersion":"0.1.0","treeOption":"include"})");
    EXPECT_EQ(fj::to_compact_text(as::to_stored_json(d)),
              R"({"appVersion":"0.1.0","schemaVersion":1,"treeOption":"include"})");
    EXPECT_EQ(as::debug_form(d),
              R"(ApplicationSettings { schema_version: 1, app_version: "0.1.0", tree_option: "include" })");
    EXPECT_EQ(as::debug_form(record(4294967295u, "a\"b\\", "t\n\x01")),
              R"(ApplicationSettings { schema_version: 4294967295, app_version: "a\"b\\", tree_option: "t\n\u{1}" })");
}

TEST(ApplicationSettings, Reader) {
    // Each case pairs a JSON text with the exact error expected, or with null when it must read as
    // {7, "0.2.0", "x"}. Unknown keys and keys differing only in case are ignored, and an array of
    // three is read by position.
    const struct {
        const char* value;
        const char* error;  // null: reads as {7, "0.2.0", "x"}
    } cases[] = {
        {R"({"schemaVersion":7,"appVersion":"0.2.0","treeOption":"x"})", nullptr},
        {R"({"treeOption":"x","extra":1,"appVersion":"0.2.0","schemaVersion":7,"TreeOption":5})", nullptr},
        {R"([7,"0.2.0","x"])", nullptr},
        {R"({"schemaVersion":7,"appVersion":"0.2.0"})", "missing field `treeOption`"},
        {R"({"appVersion":"0.2.0","treeOption":"x"})", "missing field `schemaVersion`"},
        {R"({"schemaversion":7,"appVersion":"0.2.0","treeOption":"x"})", "missing field `schemaVersion`"},
        {R"({"schemaVersion":-1,"appVersion":"0.2.0","treeOption":"x"})", "invalid value: integer `-1`, expected u32"},
        {R"({"schemaVersion":1.5,"appVersion":"0.2.0","treeOption":"x"})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"schemaVersion":4294967296,"appVersion":"0.2.0","treeOption":"x"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"schemaVersion":"7","appVersion":"0.2.0","treeOption":"x"})", "invalid type: string \"7\", expected u32"},
        {R"({"schemaVersion":7,"appVersion":null,"treeOption":"x"})", "invalid type: null, expected a string"},
        {R"({"schemaVersion":-1,"appVersion":2,"treeOption":"x"})",
         "invalid type: integer `2`, expected a string"},  // members are checked in key order
        {R"({"schemaVersion":7,"appVersion":"0.2.0","treeOption":["x"]})",
         "invalid type: sequence, expected a string"},
        {R"([7,"0.2.0"])", "invalid length 2, expected struct ApplicationSettings with 3 elements"},
        {R"([])", "invalid length 0, expected struct ApplicationSettings with 3 elements"},
        {R"([7,"0.2.0","x","y"])", "invalid length 4, expected fewer elements in array"},
        {R"(["7","0.2.0","x"])", "invalid type: string \"7\", expected u32"},
        {R"("include")", "invalid type: string \"include\", expected struct ApplicationSettings"},
        {R"(null)", "invalid type: null, expected struct ApplicationSettings"},
        {R"(true)", "invalid type: boolean `true`, expected struct ApplicationSettings"},
    };
    for (const auto& c : cases) {
        const auto s = as::application_settings_from_json(json::parse(c.value));
        if (!c.error) {
            ASSERT_TRUE(s) << c.value << ": " << s.error();
            EXPECT_EQ(*s, record(7, "0.2.0", "x")) << c.value;
        } else {
            ASSERT_FALSE(s) << c.value;
            EXPECT_EQ(s.error(), c.error) << c.value;
        }
    }
    // When schemaVersion appears twice, the later 0 replaces 4294967295. Empty strings are
    // accepted for both text fields.
    EXPECT_EQ(*as::application_settings_from_json(json::parse(R"({"schemaVersion":4294967295,"appVersion":"",)"
                                                              R"("treeOption":"","schemaVersion":0})")),
              record(0, "", ""));  // a repeated key: its last value
}

// Nothing is stored on first start, so the getter logs one ERROR and answers the defaults. The
// store file appears only once save_all_at_exit runs, and then holds an empty object.
TEST(SettingsService, FirstStartAnswersTheDefaults) {
    LogCapture log;
    DataHome home;
    EXPECT_EQ(ss::get_application_settings(), as::ApplicationSettings{});
    EXPECT_EQ(log.messages("ERROR", T),
              std::vector<std::string>{"No settings under key 'application_settings'. Returning default."});
    EXPECT_EQ(log.messages("INFO", T).size(), 1u);  // the announcement
    EXPECT_FALSE(std::filesystem::exists(home.file("settings.dat")));  // a read writes nothing
    forklume_lib::platform::kvstore::save_all_at_exit();  // opened, never changed: written at exit
    EXPECT_EQ(read_bytes(home.file("settings.dat")), "{}");
}

// An update writes the file at once, indented by two spaces with keys in alphabetical order, and
// the next get reads it back. The INFO lines show the save, then the load, each carrying the
// record's debug form.
TEST(SettingsService, UpdateThenGet) {
    LogCapture log;
    DataHome home;
    const auto s = record(2, "0.2.0", "not-a-known-option");  // any text is kept
    ASSERT_TRUE(ss::update_application_settings(s));
    EXPECT_EQ(read_bytes(home.file("settings.dat")),
              "{\n"
              "  \"application_settings\": {\n"
              "    \"appVersion\": \"0.2.0\",\n"
              "    \"schemaVersion\": 2,\n"
              "    \"treeOption\": \"not-a-known-option\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(ss::get_application_settings(), s);
    const std::string debug = as::debug_form(s);
    EXPECT_EQ(log.messages("INFO", T),
              (std::vector<std::string>{"Attempting to save application settings: " + debug,
                                        "Loading application settings through the key-value store...",
                                        "Successfully loaded settings: " + debug}));
    // The record replaces the stored value whole; extra stored keys do not survive.
    write_bytes(home.file("settings.dat"), "{}");
    // The file was just reset to an empty object. After the update, the stored object has exactly
    // the record's three members.
    ASSERT_TRUE(ss::update_application_settings(as::ApplicationSettings{}));
    EXPECT_EQ(json::parse(read_bytes(home.file("settings.dat")))["application_settings"].size(), 3u);
}

// For each damaged value, every get answers the defaults and logs the reader's message, and the
// file is not rewritten. A later update replaces the value and is read back.
TEST(SettingsService, DamagedStoredValueGivesDefaultsUntilTheNextSave) {
    const struct {
        const char* stored;
        const char* description;
    } cases[] = {
        {R"({"schemaVersion": 3, "treeOption": "x"})", "missing field `appVersion`"},
        {R"({"schemaVersion": 4294967296, "appVersion": "1", "treeOption": "x"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"([3, "1"])", "invalid length 2, expected struct ApplicationSettings with 3 elements"},
        {R"("include")", "invalid type: string \"include\", expected struct ApplicationSettings"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        DataHome home;
        const std::string file = std::string(R"({"application_settings": )") + c.stored + "}";
        write_bytes(home.file("settings.dat"), file);
        // Two reads give two identical ERROR lines, so a failed parse is not remembered: each read
        // parses and logs again.
        for (int read = 0; read < 2; ++read) EXPECT_EQ(ss::get_application_settings(), as::ApplicationSettings{});
        const std::string line = std::string("Failed to deserialize settings: ") + c.description + ". Returning default.";
        EXPECT_EQ(log.messages("ERROR", T), (std::vector<std::string>{line, line}));
        EXPECT_EQ(read_bytes(home.file("settings.dat")), file);  // left as it is
        ASSERT_TRUE(ss::update_application_settings(record(3, "1", "x")));
        EXPECT_EQ(ss::get_application_settings(), record(3, "1", "x"));
    }
    // An array of three stored by hand reads like the object.
    DataHome home;
    write_bytes(home.file("settings.dat"), R"({"application_settings": [5, "0.3.0", "include-only-selected"]})");
    EXPECT_EQ(ss::get_application_settings(), record(5, "0.3.0", "include-only-selected"));
}

// A plain file stands where the app folder belongs, so the write fails with the OS error text. The
// next get still returns the new record, so the update is kept in memory although the write
// failed. The blocking file is left untouched.
TEST(SettingsService, FailedWriteKeepsTheRecordInMemory) {
    LogCapture log;
    DataHome home;
    write_bytes(home.app_dir(), "a file where the folder belongs");
    const auto s = record(9, "9.9.9", "do-not-include");
    EXPECT_EQ(ss::update_application_settings(s).error(), "Failed to write settings to disk: Not a directory (os error 20)");
    EXPECT_EQ(ss::get_application_settings(), s);
    EXPECT_EQ(read_bytes(home.app_dir()), "a file where the folder belongs");
}

// Runs only as root. In a child process the data folder is made undeterminable. Then get must
// answer the defaults with one ERROR, and update must fail with its own message. Each nonzero exit
// code names the step that failed, and 2 means the setup itself failed.
TEST(SettingsService, DataFolderCannotBeDetermined) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
    const int rc = test_support::in_child([] {
        if (!test_support::lose_the_data_folder()) return 2;
        LogCapture log;
        if (!(ss::get_application_settings() == as::ApplicationSettings{})) return 3;
        if (log.messages("ERROR", T) !=
            std::vector<std::string>{"Failed to get store instance 'settings.dat': unknown path. Returning default."})
            return 4;
        if (ss::update_application_settings(record(2, "x", "y")).error() != "Cannot open settings store: unknown path")
            return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
