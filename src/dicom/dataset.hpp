#pragma once

// DICOM Part 10 files: what the sender learns from a file's meta information, and
// the file's data set in the transfer syntax a node accepted. A data set already in
// that syntax is streamed from the file unchanged, a deflated one asked for as Explicit
// VR Little Endian is inflated on the way (and converted on the way for Implicit VR
// Little Endian), any other goes through DCMTK in the decoder
// helper process.

#include <cstdint>
#include <memory>
#include <string>

#include "common/file_writer.hpp"
#include "common/result.hpp"
#include "dicom/decoder_process.hpp"
#include "dicom/implicit_converter.hpp"
#include "dicom/inflating_source.hpp"
#include "dicom/patient_coercion.hpp"
#include "dicom/pdu.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom {

// Sets the toolkit up once per process, whichever thread comes first: its own log off
// (it would reach standard error, which is not ours to write) and the decoders
// registered. Every use of the toolkit goes through here, as commands run side by side
// and its logging set-up is not safe to run twice at once.
void prepare_dcmtk();

struct FileInfo {
  std::string path;
  std::string sop_class_uid;
  std::string sop_instance_uid;
  std::string transfer_syntax_uid;
};

// Reads the file meta information and walks the data set's structure (inflated when
// deflated), so that a file refused here is exactly one that could not be sent. The
// path is opened as a scanned one: a link in its last component, or anything but a
// regular file, counts as a file that cannot be opened. A file that cannot be opened
// fails with "Could not open file '<path>'"; every other error is the description
// alone, without the path.
Result<FileInfo> read_file_info(const std::string& path);

// The identity a send puts on every data set, and the time it names as the change's.
struct PatientCoercion {
  PatientIdentity identity;
  std::string modified_at;
};

// The data set of one file, encoded in the accepted transfer syntax, handed out in
// chunks. The file is opened and checked again as read_file_info does, with its
// errors. With a coercion, the leading elements go out rewritten and the rest as it
// would without one. A data set DCMTK must encode anew goes to `decoder` (one started
// for this file alone when none is given), so that a send's files share one helper.
class DataSetReader {
 public:
  static Result<DataSetReader> open(const std::string& path, const TransferSyntax& accepted,
                                    const PatientCoercion* coercion = nullptr,
                                    DecoderProcess* decoder = nullptr);

  std::uint64_t size() const { return size_; }
  // Copies the next bytes into `out` (straight from the file when streaming); 0 once
  // everything was handed out. Fails when the file cannot be read to the end of its
  // data set.
  Result<std::size_t> read_into(std::span<std::uint8_t> out);

 private:
  DataSetReader() = default;

  UniqueFd file_;                               // streaming from the file when valid
  std::unique_ptr<InflatingSource> inflating_;  // inflating from file_ when set
  std::unique_ptr<ImplicitSource> implicit_;    // converting what inflating_ gives when set
  std::uint64_t left_ = 0;                      // bytes of the file still to hand out
  bool pad_ = false;                            // a zero still to follow the file's bytes
  std::uint64_t size_ = 0;
  Bytes head_;  // rewritten leading elements, handed out before the file's bytes
  std::size_t head_pos_ = 0;
  Bytes buffer_;  // the whole re-encoded data set
  std::size_t buffer_pos_ = 0;
};

}  // namespace dederu::dicom
