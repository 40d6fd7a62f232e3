// The media scan's walk alone, without the command table's JSON transport: shows
// how much of the command's time is the walk and how much is handing the list over.
#include <cstdio>

#include "sources/media_scan.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::size_t found = 0;
  const auto walked = dederu::sources::visit_media_dicom_files(
      argv[1], nullptr, [&found](const dederu::sources::FoundDicomFile&) { ++found; });
  if (!walked) return 1;
  std::printf("%zu\n", found);
  return 0;
}
