#include "files/housekeeping.hpp"
#include "main/commands/commands.hpp"

namespace dederu::commands {

void register_files_commands(CommandTable& table) {
  table.add("copy_file_to_dir", {"src", "destDir"}, [](std::string src, std::string dest_dir) {
    return files::copy_file_to_dir(src, dest_dir);
  });
  table.add("move_to_dir", {"src", "destDir"}, [](std::string src, std::string dest_dir) {
    return files::move_to_dir(src, dest_dir);
  });
  table.add("cleanup_old_files", {"dir", "days"}, [](std::string dir, std::uint32_t days) {
    return files::cleanup_old_files(dir, days);
  });
}

}  // namespace dederu::commands
