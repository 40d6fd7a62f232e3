// The media scan's walk alone, without the command table's JSON transport: shows
// how much of the command's time is the walk and how much is handing the list over.
#include <cstdio>

#include "sources/media_scan.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto found = dederu::sources::scan_media_for_dicom(argv[1]);
  if (!found) return 1;
  std::printf("%zu\n", found->size());
  return 0;
}
