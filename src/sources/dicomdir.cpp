#include "sources/dicomdir.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "common/file_reader.hpp"
#include "common/utf8.hpp"
#include "dicom/dataset.hpp"
#include "dicom/file_check.hpp"
#include "sources/dicomdir_size.hpp"

namespace dederu::sources {
namespace {

std::string trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

// Records of these types describe the hierarchy; every other type points at a file.
bool is_hierarchy_record(const std::string& type) {
  return type == "PATIENT" || type == "STUDY" || type == "SERIES" || type == "VISIT" ||
         type == "RESULTS" || type == "INTERPRETATION" || type == "STUDY COMPONENT";
}

std::optional<std::string> record_type(DcmItem& record) {
  DcmElement* element = nullptr;
  if (record.findAndGetElement(DCM_DirectoryRecordType, element).bad() || element == nullptr)
    return std::nullopt;
  OFString value;
  if (element->getOFStringArray(value).bad()) return std::nullopt;
  return upper(trim(std::string_view(value.c_str(), value.length())));
}

// The path components of the record's Referenced File ID, trimmed, empty ones dropped.
std::vector<std::string> file_id_components(DcmItem& record) {
  std::vector<std::string> components;
  DcmElement* element = nullptr;
  if (record.findAndGetElement(DCM_ReferencedFileID, element).bad() || element == nullptr)
    return components;
  if (element->isaString()) {
    const unsigned long count = element->getVM();
    for (unsigned long i = 0; i < count; ++i) {
      OFString value;
      if (element->getOFString(value, i).bad()) continue;
      std::string component = trim(std::string_view(value.c_str(), value.length()));
      if (!component.empty()) components.push_back(std::move(component));
    }
  } else {
    OFString value;
    if (element->getOFStringArray(value).good()) {
      std::string component = trim(std::string_view(value.c_str(), value.length()));
      if (!component.empty()) components.push_back(std::move(component));
    }
  }
  return components;
}

// File IDs are relative to the DICOMDIR's folder. One that is absolute or climbs
// out of it does not name a file of this medium: following it would hand a file
// from elsewhere on the machine to the PACS.
bool stays_below_base(const std::vector<std::string>& components) {
  return std::none_of(components.begin(), components.end(), [](const std::string& c) {
    return c.front() == '/' || c == ".." || c.starts_with("../") || c.ends_with("/..") ||
           c.find("/../") != std::string::npos;
  });
}

// The folder that holds `path`: its last component dropped, together with the
// separators and "." components that only pad what remains.
std::string containing_folder(const std::string& path) {
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  for (;;) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.size() >= 2 && folder.ends_with("/.")) {
      folder.resize(folder.size() - 1);
      continue;
    }
    return folder;
  }
}

void append_component(std::string& path, const std::string& component) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += component;
}

Result<std::vector<NamedFile>> read_records(const std::string& dicomdir_path,
                                            const FolderBounds& bounds, Job* job) {
  auto opened = open_regular_file(dicomdir_path);
  if (!opened) return fail(std::string("DICOMDIR lesen fehlgeschlagen: ") + opened.error());
  if (auto size = check_dicomdir_size(opened->fd.get(), job); !size) return fail(size.error());
  // The toolkit's parser recurses per nesting level: the walk goes first.
  if (auto checked = dicom::check_part10_file(opened->fd.get()); !checked) {
    return fail(std::string("DICOMDIR lesen fehlgeschlagen: ") + checked.error());
  }

  // The toolkit would log every oddity of a damaged DICOMDIR to standard error, which
  // is not its to write.
  dicom::prepare_dcmtk();
  DcmFileFormat file;
  // The toolkit reads the very file that was measured, whatever the path names by now.
  // A DICOMDIR is a Part 10 file: without preamble and meta header the bytes are
  // not one, however many elements a lenient parse would make of them.
  const std::string measured = fmt::format("/proc/self/fd/{}", opened->fd.get());
  const OFCondition loaded =
      file.loadFile(measured.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly);
  if (loaded.bad()) return fail(std::string("DICOMDIR lesen fehlgeschlagen: ") + loaded.text());

  const std::string base = containing_folder(dicomdir_path);

  std::vector<NamedFile> files;
  DcmSequenceOfItems* records = nullptr;
  if (file.getDataset()->findAndGetSequence(DCM_DirectoryRecordSequence, records).bad() ||
      records == nullptr)
    return files;
  // From each record to the next: the toolkit's getItem(i) walks its list from the
  // start, which made a DICOMDIR of many records take quadratic time.
  for (DcmObject* object = records->nextInContainer(nullptr); object != nullptr;
       object = records->nextInContainer(object)) {
    if (cancelled(job)) return fail(std::string(cancelled_text));
    auto* record = dynamic_cast<DcmItem*>(object);
    if (record == nullptr) continue;
    const auto type = record_type(*record);
    if (!type || is_hierarchy_record(*type)) continue;
    const auto components = file_id_components(*record);
    if (components.empty() || !stays_below_base(components)) continue;
    std::string path = base;
    for (const auto& component : components) append_component(path, component);
    if (path.find('\0') != std::string::npos) continue;
    const UniqueFd found = bounds.open_inside(AT_FDCWD, path.c_str());
    struct stat info {};
    if (found.valid() && ::fstat(found.get(), &info) == 0)
      files.push_back(NamedFile{.path = lossy_utf8(path), .identity = FileIdentity::of(info)});
  }
  return files;
}

}  // namespace

Result<std::vector<NamedFile>> read_dicomdir_files(const std::string& dicomdir_path,
                                                   const FolderBounds& bounds, Job* job) {
  // The toolkit throws on some damaged records (a standard-library exception from
  // deep inside its reader) instead of reporting a bad condition.
  try {
    return read_records(dicomdir_path, bounds, job);
  } catch (const std::exception& e) {
    return fail(std::string("DICOMDIR lesen fehlgeschlagen: ") + e.what());
  }
}

}  // namespace dederu::sources
