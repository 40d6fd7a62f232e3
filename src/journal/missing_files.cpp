/*
 * Picks, for each instance asked for, a file that still holds it. missing_files reads a study's
 * recorded files again through compare_with against the mark the run recorded. missing_in_unpacked
 * reads the headers of files unpacked from the study's container. Both gather answers into maps
 * keyed by SOP instance UID and hand them to in_asked_order, which returns them in the order
 * asked, each instance once. A study listed only by its container also reports where that
 * container lies now, so the caller can unpack it and call missing_in_unpacked.
 */
#include "journal/missing_files.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "dicom/file_description.hpp"
#include "journal/file_mark.hpp"

namespace dederu::journal {

namespace {

// The answers, in the order the instances were asked for: the first file found to be the
// instance is sent; a file that is not leaves the instance out only while no other is.
MissingFiles in_asked_order(const std::vector<std::string>& sops,
                            std::map<std::string, MissingFile>& found,
                            std::map<std::string, LeftOutFile>& left_out) {
  MissingFiles out;
  std::set<std::string> seen;
  for (const auto& sop : sops) {
    // An instance asked for twice is answered once, in the place where it was first asked.
    if (!seen.insert(sop).second) continue;
    if (auto file = found.find(sop); file != found.end()) {
      out.files.push_back(std::move(file->second));
    } else if (auto left = left_out.find(sop); left != left_out.end()) {
      out.left_out.push_back(std::move(left->second));
    } else {
      // Neither found nor left out: no file of the study recorded it, or the study itself is
      // unknown.
      out.not_found.push_back(sop);
    }
  }
  return out;
}

}  // namespace

MissingFiles missing_files(const Run& run, Id study_id, std::string_view study_uid,
                           const std::vector<std::string>& sops) {
  const auto study = std::ranges::find_if(
      run.studies, [&](const StudyEntry& entry) { return entry.id == study_id; });
  std::map<std::string, MissingFile> found;
  std::map<std::string, LeftOutFile> left_out;
  // An unknown study: every instance asked for comes back in not_found.
  if (study == run.studies.end()) return in_asked_order(sops, found, left_out);
  const std::set<std::string, std::less<>> wanted(sops.begin(), sops.end());
  for (const auto& file : study->files) {
    // A file listed without what it held cannot be known as one of the instances.
    if (!file.mark || file.mark->instance.study_instance_uid != study_uid) continue;
    const auto& sop = file.mark->instance.sop_instance_uid;
    // Only the first file found to hold the instance is kept; later files for the same instance
    // are not read again.
    if (!wanted.contains(sop) || found.contains(sop)) continue;
    // A file that was filed elsewhere is read where it was filed to, not where it was listed.
    const auto at = file.filed_to.value_or(file.path);
    auto compared = compare_with(at, file.mark);
    if (compared.verdict == Verdict::same) {
      found.emplace(sop, MissingFile{file.id, at, sop});
      // A matching file wins over an earlier file of the same instance that was found to differ or
      // to be gone.
      left_out.erase(sop);
    } else if (!left_out.contains(sop)) {
      const auto why = compared.verdict == Verdict::differs ? LeftOutFile::Why::other_image
                                                            : LeftOutFile::Why::gone;
      left_out.emplace(sop, LeftOutFile{why, sop, at, std::move(compared.error)});
    }
  }
  auto out = in_asked_order(sops, found, left_out);
  // If any file carries a mark, the study was listed by instance, and no container is reported
  // even when one is recorded.
  const bool listed_by_instance = std::ranges::any_of(
      study->files, [](const FileEntry& file) { return file.mark.has_value(); });
  if (!listed_by_instance && (study->filed_to || study->container)) {
    // filed_to wins over container: it names where the container lies now.
    out.container = study->filed_to.value_or(*study->container);
  }
  return out;
}

MissingFiles missing_in_unpacked(const std::vector<std::filesystem::path>& unpacked,
                                 std::string_view study_uid, const std::vector<std::string>& sops) {
  const std::set<std::string, std::less<>> wanted(sops.begin(), sops.end());
  std::map<std::string, MissingFile> found;
  std::map<std::string, LeftOutFile> left_out;
  for (const auto& path : unpacked) {
    // Stops reading headers once every distinct instance wanted has a file; found only ever holds
    // wanted instances.
    if (found.size() == wanted.size()) break;
    auto described = dicom::describe_dicom_file(path.string());
    // A file whose header cannot be described, or that belongs to another study, is skipped.
    if (!described || described->study_instance_uid != study_uid) continue;
    const auto& sop = described->sop_instance_uid;
    if (wanted.contains(sop) && !found.contains(sop)) {
      found.emplace(sop, MissingFile{std::nullopt, path.string(), sop});
    }
  }
  // left_out stays empty here: an unpacked file is either found or ignored, so an instance with no
  // file lands in not_found.
  return in_asked_order(sops, found, left_out);
}

}  // namespace dederu::journal
