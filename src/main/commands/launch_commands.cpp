/*
 * Registers get_launch_args, which answers with an object whose studyuid holds the start-up study
 * UIDs, or null when none were given.
 */
#include "main/commands/commands.hpp"

namespace dederu::commands {

void register_launch_commands(CommandTable& table, LaunchArgs launch_args) {
  table.add("get_launch_args", {}, [launch_args = std::move(launch_args)]() -> Result<Json> {
    Json out = Json::object();
    out["studyuid"] = launch_args.studyuid ? Json(*launch_args.studyuid) : Json(nullptr);
    return out;
  });
}

}  // namespace dederu::commands
