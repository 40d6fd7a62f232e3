#include "dicom/file_description.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>
// clang-format on
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "common/file_reader.hpp"
#include "common/system_error.hpp"
#include "dicom/data_walk.hpp"
#include "dicom/dataset.hpp"
#include "dicom/description_memory.hpp"
#include "dicom/file_check.hpp"
#include "dicom/file_window_source.hpp"
#include "dicom/part10_header.hpp"
#include "dicom/text_decoder.hpp"

namespace dederu::dicom {

namespace {

// Values longer than this stay in the file: none of the described elements is near
// it, and an oversized private element must not be read into memory.
constexpr Uint32 max_value_length = 4096;

// The file open as `fd` for the toolkit, read through that descriptor in blocks: the
// toolkit asks for a few bytes at a time, and opening the file again by a name would
// cost more than reading its header.
class DescriptorProducer final : public DcmProducer {
 public:
  // The block is never larger than the file, and not cleared: every byte read from it
  // was read into it first.
  DescriptorProducer(int fd, std::uint64_t size)
      : fd_(fd),
        size_(size),
        block_size_(static_cast<std::size_t>(std::min<std::uint64_t>(size, max_block_size))),
        block_(std::make_unique_for_overwrite<std::uint8_t[]>(block_size_)) {}

  int fd() const { return fd_; }

  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return !good() || position_ >= size_; }
  offile_off_t avail() override {
    return good() ? static_cast<offile_off_t>(size_ - std::min(position_, size_)) : 0;
  }
  offile_off_t read(void* buffer, offile_off_t length) override {
    if (!good() || length <= 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const auto wanted = std::min(static_cast<std::uint64_t>(length), left());
    std::uint64_t done = 0;
    while (done < wanted) {
      const bool held = position_ >= block_start_ && position_ < block_start_ + block_length_;
      if (!held && !fill()) break;
      const auto offset = position_ - block_start_;
      const auto n = std::min(wanted - done, block_length_ - offset);
      std::memcpy(out + done, block_.get() + offset, n);
      done += n;
      position_ += n;
    }
    return static_cast<offile_off_t>(done);
  }
  offile_off_t skip(offile_off_t length) override {
    if (!good() || length <= 0) return 0;
    const auto n = std::min(static_cast<std::uint64_t>(length), left());
    position_ += n;
    return static_cast<offile_off_t>(n);
  }
  void putback(offile_off_t length) override {
    if (length < 0 || static_cast<std::uint64_t>(length) > position_) {
      status_ = EC_PutbackFailed;
      return;
    }
    position_ -= static_cast<std::uint64_t>(length);
  }

 private:
  static constexpr std::uint64_t max_block_size = 32 * 1024;

  std::uint64_t left() const { return size_ - std::min(position_, size_); }

  bool fill() {
    const auto got = read_full(fd_, {block_.get(), block_size_}, position_);
    if (!got) {
      status_ = EC_InvalidStream;
      return false;
    }
    // Shorter now than when it was opened: it ends here.
    if (*got == 0) {
      size_ = position_;
      return false;
    }
    block_start_ = position_;
    block_length_ = *got;
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::size_t block_size_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::uint64_t block_start_ = 0;
  std::uint64_t block_length_ = 0;
  std::uint64_t position_ = 0;
  OFCondition status_ = EC_Normal;
};

// The file open as `fd` read by the toolkit, handing out at most `limit` bytes of header
// (after any inflating), so a hostile file of endless small elements cannot fill the
// memory. Values skipped for their length do not count. A value the toolkit leaves in
// the file for its length is read later through the descriptor's name.
class BoundedFileStream final : public DcmInputStream {
 public:
  BoundedFileStream(int fd, std::uint64_t size, std::uint64_t limit)
      : DcmInputStream(&producer_), producer_(fd, size), limit_(limit) {}

  offile_off_t read(void* buffer, offile_off_t length) override {
    const auto allowed = std::min<std::uint64_t>(static_cast<std::uint64_t>(length), left());
    const offile_off_t got = DcmInputStream::read(buffer, static_cast<offile_off_t>(allowed));
    if (got > 0) used_ += static_cast<std::uint64_t>(got);
    if (allowed < static_cast<std::uint64_t>(length)) exhausted_ = true;
    return got;
  }
  offile_off_t avail() override {
    const auto rest = static_cast<std::uint64_t>(DcmInputStream::avail());
    if (left() == 0 && rest > 0) exhausted_ = true;
    return static_cast<offile_off_t>(std::min(rest, left()));
  }
  OFBool eos() override {
    if (DcmInputStream::eos()) return OFTrue;
    if (left() > 0) return OFFalse;
    exhausted_ = true;
    return OFTrue;
  }
  DcmInputStreamFactory* newFactory() const override {
    // Behind an inflating filter no offset in the file names a value.
    if (currentProducer() != &producer_) return nullptr;
    const auto name = fmt::format("/proc/self/fd/{}", producer_.fd());
    return new DcmInputFileStreamFactory(OFFilename(name.c_str()), tell());
  }

  bool exhausted() const { return exhausted_; }

 private:
  std::uint64_t left() const { return limit_ - std::min(used_, limit_); }

  DescriptorProducer producer_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  bool exhausted_ = false;
};

// Hands the walk at most `budget` bytes, as BoundedFileStream does for the toolkit:
// values skipped for their length do not count where the toolkit leaves them in the
// file, and every byte counts where it has to inflate them.
class BudgetSource final : public ByteSource {
 public:
  BudgetSource(ByteSource& inner, std::uint64_t budget, bool skips_count)
      : inner_(inner), budget_(budget), skips_count_(skips_count) {}

  std::uint64_t remaining() const override { return inner_.remaining(); }
  bool at_end() override { return inner_.at_end(); }
  std::optional<std::string> limit_text() const override { return inner_.limit_text(); }
  bool read(std::uint8_t* out, std::size_t n) override { return spend(n) && inner_.read(out, n); }
  bool peek(std::uint8_t* out, std::size_t n) override { return inner_.peek(out, n); }
  bool skip(std::uint64_t n) override {
    const bool counted = skips_count_ || n <= max_value_length;
    return (!counted || spend(n)) && inner_.skip(n);
  }

  bool exhausted() const { return exhausted_; }

 private:
  bool spend(std::uint64_t n) {
    if (n > budget_) {
      exhausted_ = true;
      return false;
    }
    budget_ -= n;
    return true;
  }

  ByteSource& inner_;
  std::uint64_t budget_;
  bool skips_count_;
  bool exhausted_ = false;
};

std::string header_too_long_text(std::uint64_t header_limit) {
  return fmt::format("länger als {} KB vor den Bilddaten", header_limit / 1024);
}

// The walk over the header up to the pixel data, before the toolkit parses it.
Status check_header(int fd, std::uint64_t size, std::uint64_t header_limit) {
  FileWindowSource meta(fd, size);
  auto header = read_part10_header(meta);
  if (!header) return fail(header.error());
  const auto syntax = find_transfer_syntax(header->transfer_syntax_uid);
  if (!syntax) {
    return fail(fmt::format("Unrecognized transfer syntax `{}`", header->transfer_syntax_uid));
  }
  auto source = data_set_source(fd, size, *header, *syntax);
  BudgetSource budget(*source, header_limit, syntax->deflated);
  auto walked = walk_data_set(budget, walk_syntax(*syntax), {}, pixel_data_tag);
  if (budget.exhausted()) return fail(header_too_long_text(header_limit));
  if (!walked) return fail(walk_failure_text(*source, walked.error()));
  // A patient element named again after the pixel data would be read by others in
  // place of the one described here: the rest is walked for its order too, passing
  // over the pixel data's value (a file cut there is still described, as before).
  if (auto rest = walk_order(*source, walk_syntax(*syntax)); !rest) return fail(rest.error());
  return {};
}

// The value's bytes as the file holds them, or nothing when the element is missing.
std::optional<std::string_view> raw_value(DcmDataset& data_set, const DcmTagKey& tag) {
  DcmElement* element = nullptr;
  if (data_set.findAndGetElement(tag, element, OFFalse).bad() || element == nullptr) {
    return std::nullopt;
  }
  char* value = nullptr;
  Uint32 length = 0;
  if (element->getString(value, length).bad() || value == nullptr) return std::string_view();
  return std::string_view(value, length);
}

std::string text_of(DcmDataset& data_set, TextDecoder& decoder, const DcmTagKey& tag,
                    const char* delimiters = "\\") {
  const auto raw = raw_value(data_set, tag);
  if (!raw) return {};
  return std::string(trimmed(decoder.decode(trimmed(*raw), delimiters)));
}

// Integer String values: one number, or nothing.
std::optional<std::int64_t> integer_of(DcmDataset& data_set, const DcmTagKey& tag) {
  const auto raw = raw_value(data_set, tag);
  if (!raw) return std::nullopt;
  return integer_string_value(*raw);
}

}  // namespace

Result<FileDescription> describe_dicom_file(const std::string& path, std::uint64_t header_limit) {
  prepare_dcmtk();
  // Opened as a scanned path: the file may have been swapped for a link, a FIFO or a
  // folder since the scan.
  auto opened = open_regular_file(path);
  if (!opened) {
    if (opened.error() == system_error_text(EISDIR) ||
        opened.error() == system_error_text(EINVAL)) {
      return fail("Keine reguläre Datei");
    }
    return fail(fmt::format("Datei nicht lesbar: {}", opened.error()));
  }
  return describe_opened_dicom_file(path, *opened, header_limit);
}

Result<FileDescription> describe_opened_dicom_file(const std::string& path,
                                                   const RegularFile& opened,
                                                   std::uint64_t header_limit) {
  prepare_dcmtk();
  // The status is the one of the open file, taken before its header is read: a change
  // while it is read shows a newer status later.
  const bool rememberable = header_limit == default_header_limit;
  if (rememberable) {
    if (auto known = remembered_description(path, opened.info)) return std::move(*known);
  }
  if (auto checked = check_header(opened.fd.get(), static_cast<std::uint64_t>(opened.info.st_size),
                                  header_limit);
      !checked) {
    return fail(fmt::format("Kein lesbarer DICOM-Kopf: {}", checked.error()));
  }

  // The toolkit reads the very file that was checked, through the open descriptor.
  BoundedFileStream stream(opened.fd.get(), static_cast<std::uint64_t>(opened.info.st_size),
                           header_limit);
  if (stream.status().bad()) {
    return fail(fmt::format("Datei nicht lesbar: {}", stream.status().text()));
  }
  DcmFileFormat file;
  file.setReadMode(ERM_fileOnly);
  file.transferInit();
  OFCondition loaded = EC_Normal;
  // The toolkit throws on some damaged data sets instead of reporting a bad condition.
  try {
    loaded = file.readUntilTag(stream, EXS_Unknown, EGL_noChange, max_value_length, DCM_PixelData);
  } catch (const std::exception& e) {
    return fail(fmt::format("Kein lesbarer DICOM-Kopf: {}", e.what()));
  }
  file.transferEnd();
  if (stream.exhausted()) {
    return fail(fmt::format("Kein lesbarer DICOM-Kopf: {}", header_too_long_text(header_limit)));
  }
  if (loaded.bad()) return fail(fmt::format("Kein lesbarer DICOM-Kopf: {}", loaded.text()));
  DcmDataset& data = *file.getDataset();
  OFString declared;
  data.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
  TextDecoder decoder(std::string(declared.c_str(), declared.length()));
  // Person names switch character sets at each component as well.
  const char* name_delimiters = "\\^=";

  FileDescription out;
  out.patient_name = text_of(data, decoder, DCM_PatientName, name_delimiters);
  out.patient_id = text_of(data, decoder, DCM_PatientID);
  out.issuer_of_patient_id = text_of(data, decoder, DCM_IssuerOfPatientID);
  out.patient_birth_date = text_of(data, decoder, DCM_PatientBirthDate);
  out.patient_sex = text_of(data, decoder, DCM_PatientSex);
  out.study_instance_uid = text_of(data, decoder, DCM_StudyInstanceUID);
  out.study_date = text_of(data, decoder, DCM_StudyDate);
  out.study_time = text_of(data, decoder, DCM_StudyTime);
  out.study_description = text_of(data, decoder, DCM_StudyDescription);
  out.accession_number = text_of(data, decoder, DCM_AccessionNumber);
  out.referring_physician = text_of(data, decoder, DCM_ReferringPhysicianName, name_delimiters);
  out.series_instance_uid = text_of(data, decoder, DCM_SeriesInstanceUID);
  out.series_number = integer_of(data, DCM_SeriesNumber);
  out.series_description = text_of(data, decoder, DCM_SeriesDescription);
  out.modality = text_of(data, decoder, DCM_Modality);
  out.sop_class_uid = text_of(data, decoder, DCM_SOPClassUID);
  out.sop_instance_uid = text_of(data, decoder, DCM_SOPInstanceUID);
  out.number_of_frames = integer_of(data, DCM_NumberOfFrames);
  if (rememberable) remember_description(path, opened.info, out);
  return out;
}

}  // namespace dederu::dicom
