#pragma once

// Which files to send again for the instances a PACS was found not to hold: the files a
// run records for the study, each read again to be that instance before it goes out.
// A file is picked by what it is, never by where it lies: the history period may have
// ended, or another image may lie under its name now.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/records.hpp"

namespace dederu::journal {

struct MissingFile {
  std::optional<Id> file_id;  // none: unpacked from the study's container
  std::string path;
  std::string sop_instance_uid;
};

// A missing instance whose recorded file cannot be sent.
struct LeftOutFile {
  enum class Why { gone, other_image } why = Why::gone;
  std::string sop_instance_uid;
  std::string path;
  std::optional<std::string> error;  // why it counts as gone
};

struct MissingFiles {
  std::vector<MissingFile> files;
  std::vector<LeftOutFile> left_out;
  // Instances no file of the study records (or its container does not hold).
  std::vector<std::string> not_found;
  // A study whose files were unpacked from a container: the container, where it lies
  // now; its files are picked with missing_in_unpacked once it is unpacked again.
  std::optional<std::string> container;
};

// The recorded files of `study_id` in `run` that hold the instances `sops` of the study
// `study_uid`, each compared with what the run recorded of it.
MissingFiles missing_files(const Run& run, Id study_id, std::string_view study_uid,
                           const std::vector<std::string>& sops);

// The files among those unpacked from a study's container that hold its instances `sops`.
MissingFiles missing_in_unpacked(const std::vector<std::filesystem::path>& unpacked,
                                 std::string_view study_uid, const std::vector<std::string>& sops);

}  // namespace dederu::journal
