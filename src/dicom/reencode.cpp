#include "dicom/reencode.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>
// clang-format on
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "dicom/data_walk.hpp"
#include "dicom/dataset.hpp"
#include "dicom/file_check.hpp"
#include "dicom/inflating_source.hpp"
#include "dicom/jpeg_markers.hpp"
#include "dicom/text_decoder.hpp"
#include "dicom/vr.hpp"

namespace dederu::dicom {

namespace {

std::string unsupported(const TransferSyntax& syntax) {
  return fmt::format("Unsupported transfer syntax `{}` ({})", syntax.uid, syntax.name);
}

// Hands the data set to DCMTK after walking it again: the bytes came from another
// process, and DCMTK must see only bytes the structural walk accepted.
Result<std::unique_ptr<DcmDataset>> load_data_set(Bytes& bytes, const TransferSyntax& own) {
  prepare_dcmtk();
  const E_TransferSyntax xfer = DcmXfer(std::string(own.uid).c_str()).getXfer();
  if (xfer == EXS_Unknown) return fail(unsupported(own));
  std::unique_ptr<ByteSource> walked_source;
  if (own.deflated) {
    walked_source = std::make_unique<InflatingSource>(ByteView(bytes));
  } else {
    walked_source = std::make_unique<SpanSource>(ByteView(bytes));
  }
  if (auto walked = walk_data_set(*walked_source, walk_syntax(own)); !walked) {
    return fail(walk_failure_text(*walked_source, walked.error()));
  }
  DcmInputBufferStream stream;
  stream.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  stream.setEos();
  auto data_set = std::make_unique<DcmDataset>();
  data_set->transferInit();
  OFCondition read = EC_Normal;
  // The toolkit throws on some damaged data sets instead of reporting a bad condition.
  try {
    read = data_set->read(stream, xfer, EGL_noChange, DCM_MaxReadLength);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fail(fmt::format("Could not parse data set: {}", e.what()));
  }
  data_set->transferEnd();
  if (read == EC_MemoryExhausted) throw std::bad_alloc();
  if (read.bad()) return fail(fmt::format("Could not parse data set: {}", read.text()));
  return data_set;
}

// Every fragment of every Pixel Data element, nested ones included: whether one
// would stall the JPEG decoder, and how many bytes they hold together.
struct Fragments {
  bool stalls_jpeg_decoder = false;
  std::uint64_t bytes = 0;
};

Fragments look_at_fragments(DcmDataset& data_set, E_TransferSyntax own) {
  Fragments seen;
  DcmStack stack;
  while (data_set.search(DCM_PixelData, stack, ESM_afterStackTop, OFTrue).good()) {
    auto* pixel_data = dynamic_cast<DcmPixelData*>(stack.top());
    DcmPixelSequence* fragments = nullptr;
    if (pixel_data == nullptr ||
        pixel_data->getEncapsulatedRepresentation(own, nullptr, fragments).bad() ||
        fragments == nullptr)
      continue;
    for (unsigned long i = 0; i < fragments->card(); ++i) {
      DcmPixelItem* fragment = nullptr;
      Uint8* bytes = nullptr;
      if (fragments->getItem(fragment, i).bad() || fragment == nullptr ||
          fragment->getUint8Array(bytes).bad() || bytes == nullptr)
        continue;
      seen.bytes += fragment->getLength();
      if (stalls_jpeg_decoder(ByteView(bytes, fragment->getLength()))) {
        seen.stalls_jpeg_decoder = true;
      }
    }
  }
  return seen;
}

// A JPEG stream (DCT or lossless, Huffman-coded) spends at least one bit on each of
// two codes per block of 64 samples, and a sample decodes to at most two bytes, so no
// complete stream decodes to more than this many bytes per byte it holds. A header
// that claims more describes pixels the stream cannot have.
constexpr std::uint64_t max_jpeg_expansion = 1024;

// The decoded image is as large as the header claims, and a file of a few hundred
// bytes can claim gigabytes: the decoders allocate it before reading a single pixel
// (max_decoded_pixel_bytes).

std::uint64_t claimed_pixel_bytes(DcmDataset& data_set) {
  Uint16 rows = 0, columns = 0, samples = 1, bits = 0;
  Sint32 frames = 1;
  data_set.findAndGetUint16(DCM_Rows, rows);
  data_set.findAndGetUint16(DCM_Columns, columns);
  data_set.findAndGetUint16(DCM_SamplesPerPixel, samples);
  data_set.findAndGetUint16(DCM_BitsAllocated, bits);
  if (data_set.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
  return std::uint64_t{rows} * columns * std::max<Uint16>(samples, 1) * ((bits + 7u) / 8u) *
         static_cast<std::uint64_t>(frames);
}

bool is_text(DcmEVR vr) {
  return is_text_vr(DcmVR(vr).getVRName());
}

// Every text of the data set, nested ones included, read as the program reads the
// file's texts and written back in UTF-8, declared as such.
Status texts_to_utf8(DcmDataset& data_set) {
  OFString declared;
  data_set.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
  TextDecoder decoder(std::string(declared.c_str(), declared.length()));
  constexpr std::string_view utf8 = "ISO_IR 192";
  DcmStack stack;
  while (data_set.nextObject(stack, OFTrue).good()) {
    auto* element = dynamic_cast<DcmElement*>(stack.top());
    if (element == nullptr) continue;
    const auto vr = element->ident();
    // An item may declare a set of its own; its texts are read with the data set's,
    // as the program shows them, so it names the new one too.
    const bool declaration = element->getTag() == DCM_SpecificCharacterSet;
    if (!declaration && !is_text(vr)) continue;
    char* raw = nullptr;
    Uint32 length = 0;
    if (element->getString(raw, length).bad() || raw == nullptr) continue;
    std::string text;
    if (declaration) {
      text = utf8;
    } else {
      const char* delimiters =
          vr == EVR_PN ? "\\^=" : (vr == EVR_SH || vr == EVR_LO || vr == EVR_UC ? "\\" : "");
      text = decoder.decode(std::string_view(raw, length), delimiters);
    }
    if (auto put = element->putString(text.c_str(), static_cast<Uint32>(text.size())); put.bad()) {
      return fail(fmt::format("Texte lassen sich nicht nach UTF-8 umschreiben: {}", put.text()));
    }
  }
  if (auto put = data_set.putAndInsertString(DCM_SpecificCharacterSet, std::string(utf8).c_str());
      put.bad()) {
    return fail(fmt::format("Texte lassen sich nicht nach UTF-8 umschreiben: {}", put.text()));
  }
  return {};
}

Result<Bytes> reencode(Bytes& bytes, const TransferSyntax& from, const TransferSyntax& to,
                       ReencodeTexts texts) {
  const E_TransferSyntax target = DcmXfer(std::string(to.uid).c_str()).getXfer();
  // Pixel data is never compressed on the user's behalf: it may lose image information.
  // Deflating the whole data set loses nothing; its referenced-pixel variants have no
  // pixel data to take from a file that carries it. A compressed data set may be
  // written again in its own syntax, its pixel data untouched.
  const bool deflate_ok = to.uid == deflated_explicit_vr_little_endian;
  const bool same = to.uid == from.uid;
  if (target == EXS_Unknown || (to.encapsulated && !same) || (to.deflated && !deflate_ok)) {
    return fail(unsupported(to));
  }
  auto loaded = load_data_set(bytes, from);
  if (!loaded) return fail(loaded.error());
  DcmDataset* data_set = loaded->get();
  if (texts == ReencodeTexts::to_utf8) {
    if (auto converted = texts_to_utf8(*data_set); !converted) return fail(converted.error());
  }
  if (from.encapsulated && !same) {
    const DcmXfer own(std::string(from.uid).c_str());
    const auto claimed = claimed_pixel_bytes(*data_set);
    if (claimed > max_decoded_pixel_bytes) {
      return fail(
          fmt::format("Could not decompress pixel data ({}): the image would take {} "
                      "bytes decoded, more than the limit of 1 GiB",
                      from.name, claimed));
    }
    // Only the JPEG decoder walks the markers this way, and only its streams are bound
    // in size by their pixels; JPEG-LS, RLE and JPEG 2000 data may hold the same two
    // bytes as ordinary content, and JPEG-LS and JPEG 2000 code a blank image in a few.
    if (own.getJPEGProcess8Bit() != 0) {
      const auto fragments = look_at_fragments(*data_set, own.getXfer());
      if (fragments.stalls_jpeg_decoder) {
        return fail(fmt::format("Could not decompress pixel data ({}): {}", from.name,
                                "the JPEG data holds a TEM marker before its frame header"));
      }
      if (claimed > fragments.bytes * max_jpeg_expansion) {
        return fail(fmt::format(
            "Could not decompress pixel data ({}): the image would take {} bytes decoded, more "
            "than its {} bytes of JPEG data can hold",
            from.name, claimed, fragments.bytes));
      }
    }
    const OFCondition decoded = data_set->chooseRepresentation(target, nullptr);
    if (decoded == EC_MemoryExhausted) throw std::bad_alloc();
    if (decoded.bad() || !data_set->canWriteXfer(target)) {
      return fail(fmt::format("Could not decompress pixel data ({}): {}", from.name,
                              decoded.bad() ? decoded.text() : "no decoder for this syntax"));
    }
  }
  if (!data_set->canWriteXfer(target)) return fail(unsupported(to));

  Bytes out;
  std::vector<Uint8> chunk(1024 * 1024);
  DcmOutputBufferStream stream(chunk.data(), static_cast<offile_off_t>(chunk.size()));
  data_set->transferInit();
  auto take_buffer = [&] {
    void* data = nullptr;
    offile_off_t length = 0;
    stream.flushBuffer(data, length);
    const auto* written = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), written, written + length);
  };
  OFCondition written = EC_StreamNotifyClient;
  while (written == EC_StreamNotifyClient) {
    written = data_set->write(stream, target, EET_ExplicitLength, nullptr);
    if (written.good() || written == EC_StreamNotifyClient) take_buffer();
  }
  // A deflating stream holds back its tail until flushed, possibly over several rounds.
  for (int round = 0; written.good() && !stream.isFlushed() && round < 1024; ++round) {
    stream.flush();
    take_buffer();
  }
  if (written.good() && !stream.isFlushed()) written = EC_StreamNotifyClient;
  data_set->transferEnd();
  if (written.bad()) {
    return fail(fmt::format("Could not encode data set in {}: {}", to.name, written.text()));
  }
  // A deflated stream of odd length is padded to even length like every DICOM value.
  if (to.deflated && out.size() % 2 != 0) out.push_back(0x00);
  return out;
}

}  // namespace

Result<Bytes> reencode_data_set(Bytes bytes, const TransferSyntax& from, const TransferSyntax& to,
                                ReencodeTexts texts) {
  // Decoding and encoding may throw as well.
  try {
    return reencode(bytes, from, to, texts);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fail(fmt::format("Could not parse data set: {}", e.what()));
  }
}

}  // namespace dederu::dicom
