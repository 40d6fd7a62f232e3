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
}

}  // namespace dederu::commands
