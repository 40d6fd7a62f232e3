/*
 * Exposes file and folder operations to the page by binding each command name and its argument
 * keys to the matching files function, passing the arguments through unchanged.
 */
#include "files/folder_tree.hpp"
#include "files/housekeeping.hpp"
#include "files/work_folder.hpp"
#include "main/commands/commands.hpp"

namespace dederu::commands {

void register_files_commands(CommandTable& table) {
  // The key list matches the lambda's parameters by position: src feeds the first, destDir the
  // second.
  table.add("copy_file_to_dir", {"src", "destDir"}, [](std::string src, std::string dest_dir) {
    return files::copy_file_to_dir(src, dest_dir);
  });
  table.add("move_to_dir", {"src", "destDir"}, [](std::string src, std::string dest_dir) {
    return files::move_to_dir(src, dest_dir);
  });
  table.add("cleanup_old_files", {"dir", "days"}, [](std::string dir, std::uint32_t days) {
    return files::cleanup_old_files(dir, days);
  });
  table.add("prepare_work_dir", {"parentDir"},
            [](std::string parent_dir) { return files::prepare_work_dir(parent_dir); });
  table.add("remove_dir_tree", {"dir"},
            [](std::string dir) { return files::remove_dir_tree(dir); });
}

}  // namespace dederu::commands
