#include "dicom/dataset.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>
// clang-format on
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "common/file_reader.hpp"
#include "common/system_error.hpp"
#include "dicom/deflater.hpp"
#include "dicom/file_check.hpp"
#include "dicom/file_window_source.hpp"
#include "dicom/inflating_source.hpp"

namespace dederu::dicom {

namespace {

constexpr std::string_view data_set_cut_short_text =
    "the file ended before its data set was complete";

}  // namespace

Result<FileInfo> read_file_info(const std::string& path) {
  auto file = open_checked_part10(path);
  if (!file) return fail(file.error());
  return FileInfo{path, file->header.sop_class_uid, file->header.sop_instance_uid,
                  file->header.transfer_syntax_uid};
}

namespace {

// A deflated data set with a new head: inflated whole, rewritten, deflated again, since
// the old stream's back references reach into the bytes that changed.
Result<Bytes> coerce_deflated(Bytes plain, const PatientCoercion& coercion) {
  auto coerced = coerce_patient(plain, WalkSyntax{}, coercion.identity, coercion.modified_at);
  if (!coerced) return fail(coerced.error());
  auto deflated = deflate_raw(*coerced);
  if (!deflated) return fail(deflated.error());
  if (deflated->size() % 2 != 0) deflated->push_back(0x00);
  return deflated;
}

Result<Bytes> inflate_whole(const CheckedFile& file) {
  InflatingSource source(file.fd.get(), file.header.data_set_offset);
  Bytes plain(static_cast<std::size_t>(file.data_set_size));
  if (!source.read(plain.data(), plain.size())) return fail(std::string(data_set_cut_short_text));
  return plain;
}

// The data set as the file holds it, encoded anew by DCMTK in the decoder helper.
Result<Bytes> reencode_in_helper(DecoderProcess& decoder, const CheckedFile& file,
                                 const TransferSyntax& from, const TransferSyntax& to,
                                 ReencodeTexts texts = ReencodeTexts::as_they_are) {
  Bytes bytes(static_cast<std::size_t>(file.size - file.header.data_set_offset));
  const auto got = read_full(file.fd.get(), bytes, file.header.data_set_offset);
  if (!got) return fail(got.error());
  if (*got < bytes.size()) return fail(std::string(data_set_cut_short_text));
  return decoder.reencode(bytes, from, to, texts);
}

}  // namespace

Result<DataSetReader> DataSetReader::open(const std::string& path, const TransferSyntax& accepted,
                                          const PatientCoercion* coercion,
                                          DecoderProcess* decoder) {
  std::optional<DecoderProcess> own_decoder;
  const auto helper = [&]() -> DecoderProcess& {
    if (decoder != nullptr) return *decoder;
    if (!own_decoder) own_decoder.emplace();
    return *own_decoder;
  };
  // Checked again: the file may have changed since the sender listed it, and the
  // toolkit must not see bytes that the walk did not accept.
  auto file = open_checked_part10(path);
  if (!file) return fail(file.error());
  const TransferSyntax* own = &file->syntax;

  DataSetReader reader;
  HeldTexts held;
  if (coercion != nullptr) {
    auto source = data_set_source(file->fd.get(), file->size, file->header, *own);
    auto walked = walk_texts(*source, walk_syntax(*own));
    if (!walked) return fail(walk_failure_text(*source, walked.error()));
    held = std::move(*walked);
  }
  if (coercion != nullptr && texts_need_utf8(held, coercion->identity)) {
    // The new name fits no set the file's texts can be declared in: every text goes
    // out in UTF-8, which changes lengths throughout, so the data set is encoded anew
    // whole (held in memory as for a change of transfer syntax).
    const auto explicit_le = find_transfer_syntax(explicit_vr_little_endian);
    const TransferSyntax& target = accepted.deflated ? *explicit_le : accepted;
    auto encoded = reencode_in_helper(helper(), *file, *own, target, ReencodeTexts::to_utf8);
    if (!encoded) return fail(encoded.error());
    if (accepted.deflated) {
      encoded = coerce_deflated(std::move(*encoded), *coercion);
    } else {
      encoded = coerce_patient(*encoded, WalkSyntax{target.explicit_vr, target.big_endian},
                               coercion->identity, coercion->modified_at);
    }
    if (!encoded) return fail(encoded.error());
    reader.size_ = encoded->size();
    reader.buffer_ = std::move(*encoded);
    return reader;
  }
  if (coercion != nullptr && accepted.deflated) {
    Result<Bytes> plain;
    if (own->uid == accepted.uid) {
      plain = inflate_whole(*file);
    } else {
      const auto explicit_le = find_transfer_syntax(explicit_vr_little_endian);
      plain = reencode_in_helper(helper(), *file, *own, *explicit_le);
    }
    if (!plain) return fail(plain.error());
    auto deflated = coerce_deflated(std::move(*plain), *coercion);
    if (!deflated) return fail(deflated.error());
    reader.size_ = deflated->size();
    reader.buffer_ = std::move(*deflated);
    return reader;
  }
  if (own->uid == accepted.uid) {
    std::uint64_t start = file->header.data_set_offset;
    if (coercion != nullptr) {
      FileWindowSource source(file->fd.get(), file->size);
      source.skip(start);
      auto head = coerce_patient(source, walk_syntax(*own), coercion->identity,
                                 coercion->modified_at, held);
      if (!head) return fail(head.error());
      start += head->replaced;
      reader.head_ = std::move(head->bytes);
    }
    if (::lseek(file->fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
      return fail(last_system_error_text());
    }
    reader.left_ = file->size - start;
    // Writers may leave a deflated stream at odd length; the node reads the data set
    // as one value of even length and aborts otherwise, so a zero pads it.
    reader.pad_ = own->deflated && reader.left_ % 2 != 0;
    reader.size_ = reader.head_.size() + reader.left_ + (reader.pad_ ? 1 : 0);
    reader.file_ = std::move(file->fd);
    return reader;
  }
  if (own->deflated && accepted.uid == explicit_vr_little_endian) {
    // Inflated, a deflated data set is this syntax already: streamed, so that memory
    // stays flat whatever it inflates to (its size is known from the check).
    reader.inflating_ =
        std::make_unique<InflatingSource>(file->fd.get(), file->header.data_set_offset);
    reader.left_ = file->data_set_size;
    if (coercion != nullptr) {
      auto head = coerce_patient(*reader.inflating_, WalkSyntax{}, coercion->identity,
                                 coercion->modified_at, held);
      if (!head) return fail(head.error());
      reader.left_ -= head->replaced;
      reader.head_ = std::move(head->bytes);
    }
    reader.size_ = reader.head_.size() + reader.left_;
    reader.file_ = std::move(file->fd);
    return reader;
  }
  if (own->deflated && accepted.uid == implicit_vr_little_endian) {
    // Converted while it inflates, as for Explicit VR: read once for the size the node
    // is told first, then again as it goes out.
    InflatingSource counting(file->fd.get(), file->header.data_set_offset);
    auto size = implicit_size(counting);
    if (!size) return fail(std::move(size.error()));
    reader.inflating_ =
        std::make_unique<InflatingSource>(file->fd.get(), file->header.data_set_offset);
    reader.implicit_ = std::make_unique<ImplicitSource>(*reader.inflating_, *size);
    reader.left_ = *size;
    if (coercion != nullptr) {
      auto head = coerce_patient(*reader.implicit_, WalkSyntax{false, false}, coercion->identity,
                                 coercion->modified_at, held);
      if (!head) return fail(head.error());
      reader.left_ -= head->replaced;
      reader.head_ = std::move(head->bytes);
    }
    reader.size_ = reader.head_.size() + reader.left_;
    reader.file_ = std::move(file->fd);
    return reader;
  }
  auto encoded = reencode_in_helper(helper(), *file, *own, accepted);
  if (!encoded) return fail(encoded.error());
  if (coercion != nullptr) {
    const WalkSyntax syntax{accepted.explicit_vr, accepted.big_endian};
    encoded = coerce_patient(*encoded, syntax, coercion->identity, coercion->modified_at);
    if (!encoded) return fail(encoded.error());
  }
  reader.size_ = encoded->size();
  reader.buffer_ = std::move(*encoded);
  return reader;
}

Result<std::size_t> DataSetReader::read_into(std::span<std::uint8_t> out) {
  if (head_pos_ < head_.size()) {
    const auto n = std::min(out.size(), head_.size() - head_pos_);
    std::memcpy(out.data(), head_.data() + head_pos_, n);
    head_pos_ += n;
    return n;
  }
  if (implicit_) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
    auto n = implicit_->read_into(out.first(wanted));
    if (!n) return fail(std::move(n.error()));
    // The file changed between the two reads: it ends before the size told.
    if (*n == 0 && left_ > 0) return fail(std::string(data_set_cut_short_text));
    left_ -= *n;
    return n;
  }
  if (inflating_) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
    if (!inflating_->read(out.data(), wanted)) return fail(std::string(data_set_cut_short_text));
    left_ -= wanted;
    return wanted;
  }
  if (!file_.valid()) {
    const auto n = std::min(out.size(), buffer_.size() - buffer_pos_);
    if (n > 0) std::memcpy(out.data(), buffer_.data() + buffer_pos_, n);
    buffer_pos_ += n;
    return n;
  }
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
  const auto got = read_full(file_.get(), out.first(wanted));
  if (!got) return fail(got.error());
  if (*got < wanted) return fail(std::string(data_set_cut_short_text));
  std::size_t done = *got;
  left_ -= done;
  if (left_ == 0 && pad_ && done < out.size()) {
    out[done++] = 0x00;
    pad_ = false;
  }
  return done;
}

void prepare_dcmtk() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The toolkit's own log would reach standard error, which is not ours to write.
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
  });
}

}  // namespace dederu::dicom
