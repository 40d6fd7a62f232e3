#include "common/utf8.hpp"
#include "config/config_json.hpp"
#include "config/config_store.hpp"
#include "main/commands/commands.hpp"

namespace dederu::json {

template <>
struct JsonDecoder<config::DesktopConfig> {
  static Result<config::DesktopConfig> decode(const Json& value) {
    return config::from_json_object(value);
  }
};

}  // namespace dederu::json

namespace dederu::commands {

void register_config_commands(CommandTable& table) {
  table.add("get_config", {}, []() -> Result<Json> {
    auto config = config::load_config();
    if (!config) return fail(config.error());
    return config::to_json_object(*config);
  });
  table.add("save_config", {"config"},
            [](config::DesktopConfig config) { return config::save_config(config); });
  // The page keeps the retention clean-up away from the home folder, and has no other
  // way to learn it.
  table.add("get_home_dir", {}, []() -> Result<std::string> {
    auto home = config::home_folder();
    if (!home) return fail("Home-Verzeichnis unbekannt");
    return path_text(*home);
  });
}

}  // namespace dederu::commands
