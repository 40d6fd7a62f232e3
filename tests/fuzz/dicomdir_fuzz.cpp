// Feeds arbitrary bytes as the DICOMDIR of a medium whose folder holds a few files,
// one of them next to the folder: every referenced file found must lie below the
// DICOMDIR's folder, whatever the records say.
// clang-format off
#include <dcmtk/config/osconfig.h>
// clang-format on
#include <dcmtk/oflog/oflog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "sources/dicomdir.hpp"
#include "sources/folder_bounds.hpp"

namespace {

// Made once per run and removed when the run ends.
struct Medium {
  std::string root;      // holds the medium and a file outside it
  std::string folder;    // the medium
  std::string dicomdir;  // the fuzzed file
  Medium(std::string made_root)
      : root(std::move(made_root)), folder(root + "/medium"), dicomdir(folder + "/DICOMDIR") {}
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;
  ~Medium() { std::filesystem::remove_all(root); }
};

void touch(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fclose(file) != 0) std::abort();
}

std::string make_medium() {
  std::string root = "/tmp/dederu-dicomdir-fuzz-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  const std::string folder = root + "/medium";
  if (::mkdir(folder.c_str(), 0700) != 0 || ::mkdir((folder + "/DICOM").c_str(), 0700) != 0)
    std::abort();
  touch(folder + "/DICOM/IM1");
  touch(folder + "/IM2");
  touch(root + "/OUTSIDE");
  return root;
}

const Medium& medium() {
  static const Medium made(make_medium());
  return made;
}

}  // namespace

// The toolkit's warnings about every damaged input would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OFLog::configure(OFLogger::OFF_LOG_LEVEL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Medium& m = medium();
  std::FILE* file = std::fopen(m.dicomdir.c_str(), "wb");
  if (file == nullptr) std::abort();
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) std::abort();
  auto files =
      dederu::sources::read_dicomdir_files(m.dicomdir, dederu::sources::FolderBounds(m.folder));
  if (!files) return 0;
  for (const auto& named : *files) {
    char resolved[PATH_MAX];
    if (::realpath(named.path.c_str(), resolved) == nullptr) continue;
    if (!std::string_view(resolved).starts_with(m.folder + "/")) {
      std::fprintf(stderr, "DICOMDIR led out of its folder: %s\n", named.path.c_str());
      std::abort();
    }
  }
  return 0;
}
