#pragma once

// The fuzz input as a file on disk, for targets that read a path as a command does:
// one private temporary folder for the whole run, removed when the run ends, and one
// file in it rewritten with each input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace dederu::fuzz {

class InputFile {
 public:
  // `name` is the file's name in the folder, as a medium would name it.
  explicit InputFile(const std::string& name) : folder_("/tmp/dederu-fuzz-XXXXXX") {
    if (::mkdtemp(folder_.data()) == nullptr) std::abort();
    path_ = folder_ + "/" + name;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { std::filesystem::remove_all(folder_); }

  const std::string& path() const { return path_; }

  // Replaces the file's content with the input; a failure ends the run, since every
  // later input would be judged on stale bytes.
  void write(const std::uint8_t* data, std::size_t size) const {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) std::abort();
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written) std::abort();
  }

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace dederu::fuzz
