/* The least a content scan can do: walk the tree, open every file, read the four
   bytes at offset 128 and compare them with "DICM". The media scan benchmark
   measures the command against this. Prints the number of DICOM files found. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned long found;

static void walk(const char *folder) {
  DIR *dir = opendir(folder);
  if (!dir) return;
  struct dirent *e;
  char path[4096];
  while ((e = readdir(dir)) != NULL) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
    if (e->d_type == DT_DIR) {
      walk(path);
      continue;
    }
    int fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    char magic[4];
    if (pread(fd, magic, 4, 128) == 4 && memcmp(magic, "DICM", 4) == 0) ++found;
    close(fd);
  }
  closedir(dir);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  walk(argv[1]);
  printf("%lu\n", found);
  return 0;
}
