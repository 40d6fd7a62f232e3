/*
 * Opens the extraction target and reaches entry folders below it one descriptor at a time,
 * creating each missing one with mode 0700. open records the folders it created so that
 * remove_created can take them away again, deepest first.
 */
#include "sources/output_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ranges>

#include "common/folders.hpp"
#include "common/system_error.hpp"

namespace dederu::sources {
namespace {

constexpr mode_t folder_mode = 0700;

// {"a", "b"} gives "a/b"; used only to name the link in an error text.
std::string joined(std::span<const std::string> components) {
  std::string path;
  for (const auto& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

}  // namespace

Result<OutputFolder> OutputFolder::open(const std::string& path) {
  std::vector<std::filesystem::path> created;
  auto fd = open_folder_to_write(path, folder_mode, &created);
  if (!fd) return fail(fd.error());
  return OutputFolder(std::move(*fd), path, std::move(created));
}

Result<UniqueFd> OutputFolder::subfolder(std::span<const std::string> components,
                                         std::string_view entry_name) const {
  // A duplicate, so replacing `current` in the loop never closes fd_.
  UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return fail(last_system_error_text());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    const bool made = ::mkdirat(current.get(), name.c_str(), folder_mode) == 0;
    // EEXIST lets an existing entry be reused; open_folder_at then decides whether it is a usable
    // folder.
    if (!made && errno != EEXIST) return fail(last_system_error_text());
    auto next = open_folder_at(current.get(), name);
    if (!next) {
      // Only after the open fails is the name checked for a link, so the error names the link.
      if (is_link_at(current.get(), name)) {
        return fail(fmt::format(
            "ZIP-Eintrag \"{}\" nicht entpackt: \"{}\" im Zielordner ist ein symbolischer Link, "
            "dem nicht gefolgt wird",
            entry_name, joined(components.first(i + 1))));
      }
      return fail(next.error());
    }
    // Only folders made here are changed: mkdirat's mode is reduced by the umask, and existing
    // folders keep theirs.
    if (made) ::fchmod(next->get(), folder_mode);
    current = std::move(*next);
  }
  return current;
}

void OutputFolder::remove_created() {
  fd_ = UniqueFd();
  // rmdir fails on a folder that is not empty, so folders still holding files stay.
  for (const auto& folder : std::views::reverse(created_)) ::rmdir(folder.c_str());
  created_.clear();
}

}  // namespace dederu::sources
