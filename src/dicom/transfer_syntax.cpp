/*
 * Keeps a fixed, compile-time table of the transfer syntaxes this program knows and answers
 * lookups by UID against it. Three helpers build each entry, so the layout flags follow from the
 * kind of syntax rather than from each entry. Lookups trim the UID's padding and then scan the
 * table in order. Every view in the table points at a string literal, so the span and the entries
 * returned stay valid for the life of the program.
 */
#include "dicom/transfer_syntax.hpp"

#include <array>

namespace dederu::dicom {

namespace {

// A syntax that is neither encapsulated nor deflated: only its VR form and byte order vary, and
// the caller gives both.
constexpr TransferSyntax native(std::string_view uid, std::string_view name, bool explicit_vr,
                                bool big_endian) {
  return TransferSyntax{uid, name, explicit_vr, big_endian, false, false};
}

// Deflated syntaxes are always Explicit VR Little Endian with unfragmented pixel data; only the
// deflated flag is set.
constexpr TransferSyntax deflated(std::string_view uid, std::string_view name) {
  return TransferSyntax{uid, name, true, false, false, true};
}

// Encapsulated syntaxes are always Explicit VR Little Endian and never deflated, whatever their
// pixel data codec.
constexpr TransferSyntax encapsulated(std::string_view uid, std::string_view name) {
  return TransferSyntax{uid, name, true, false, true, false};
}

// The element type and count are deduced from the initializers, so an entry is added by adding a
// line. The order here is the order transfer_syntaxes() reports. With a repeated UID,
// find_transfer_syntax returns the first entry. The deflated JPIP entries use the deflated helper,
// so they are marked deflated and not encapsulated.
constexpr std::array registry{
    native("1.2.840.10008.1.2", "Implicit VR Little Endian", false, false),
    native("1.2.840.10008.1.2.1", "Explicit VR Little Endian", true, false),
    encapsulated("1.2.840.10008.1.2.1.98", "Encapsulated Uncompressed Explicit VR Little Endian"),
    deflated("1.2.840.10008.1.2.1.99", "Deflated Explicit VR Little Endian"),
    native("1.2.840.10008.1.2.2", "Explicit VR Big Endian", true, true),
    encapsulated("1.2.840.10008.1.2.4.50", "JPEG Baseline (Process 1)"),
    encapsulated("1.2.840.10008.1.2.4.51", "JPEG Extended (Process 2 & 4)"),
    encapsulated("1.2.840.10008.1.2.4.52", "JPEG Extended (Process 3 & 5)"),
    encapsulated("1.2.840.10008.1.2.4.53",
                 "JPEG Spectral Selection, Non-Hierarchical (Process 6 & 8)"),
    encapsulated("1.2.840.10008.1.2.4.54",
                 "JPEG Spectral Selection, Non-Hierarchical (Process 7 & 9)"),
    encapsulated("1.2.840.10008.1.2.4.55",
                 "JPEG Full Progression, Non-Hierarchical (Process 10 & 12)"),
    encapsulated("1.2.840.10008.1.2.4.56",
                 "JPEG Full Progression, Non-Hierarchical (Process 11 & 13)"),
    encapsulated("1.2.840.10008.1.2.4.57", "JPEG Lossless, Non-Hierarchical (Process 14)"),
    encapsulated("1.2.840.10008.1.2.4.58", "JPEG Lossless, Non-Hierarchical (Process 15)"),
    encapsulated("1.2.840.10008.1.2.4.59", "JPEG Extended, Hierarchical (Process 16 & 18)"),
    encapsulated("1.2.840.10008.1.2.4.60", "JPEG Extended, Hierarchical (Process 17 & 19)"),
    encapsulated("1.2.840.10008.1.2.4.61",
                 "JPEG Spectral Selection, Hierarchical (Process 20 & 22)"),
    encapsulated("1.2.840.10008.1.2.4.62",
                 "JPEG Spectral Selection, Hierarchical (Process 21 & 23)"),
    encapsulated("1.2.840.10008.1.2.4.63", "JPEG Full Progression, Hierarchical (Process 24 & 26)"),
    encapsulated("1.2.840.10008.1.2.4.64", "JPEG Full Progression, Hierarchical (Process 25 & 27)"),
    encapsulated("1.2.840.10008.1.2.4.65", "JPEG Lossless, Hierarchical (Process 28)"),
    encapsulated("1.2.840.10008.1.2.4.66", "JPEG Lossless, Hierarchical (Process 29)"),
    encapsulated("1.2.840.10008.1.2.4.70",
                 "JPEG Lossless, Non-Hierarchical, First-Order Prediction (Process 14 [Selection "
                 "Value 1])"),
    encapsulated("1.2.840.10008.1.2.4.80", "JPEG-LS Lossless Image Compression"),
    encapsulated("1.2.840.10008.1.2.4.81", "JPEG-LS Lossy (Near-Lossless) Image Compression"),
    encapsulated("1.2.840.10008.1.2.4.90", "JPEG 2000 Image Compression (Lossless Only)"),
    encapsulated("1.2.840.10008.1.2.4.91", "JPEG 2000 Image Compression"),
    encapsulated("1.2.840.10008.1.2.4.92",
                 "JPEG 2000 Part 2 Multi-component Image Compression (Lossless Only)"),
    encapsulated("1.2.840.10008.1.2.4.93", "JPEG 2000 Part 2 Multi-component Image Compression"),
    encapsulated("1.2.840.10008.1.2.4.94", "JPIP Referenced"),
    deflated("1.2.840.10008.1.2.4.95", "JPIP Referenced Deflate"),
    encapsulated("1.2.840.10008.1.2.4.100", "MPEG2 Main Profile / Main Level"),
    encapsulated("1.2.840.10008.1.2.4.100.1", "Fragmentable MPEG2 Main Profile / Main Level"),
    encapsulated("1.2.840.10008.1.2.4.101", "MPEG2 Main Profile / High Level"),
    encapsulated("1.2.840.10008.1.2.4.101.1", "Fragmentable MPEG2 Main Profile / High Level"),
    encapsulated("1.2.840.10008.1.2.4.102", "MPEG-4 AVC/H.264 High Profile / Level 4.1"),
    encapsulated("1.2.840.10008.1.2.4.102.1",
                 "Fragmentable MPEG-4 AVC/H.264 High Profile / Level 4.1"),
    encapsulated("1.2.840.10008.1.2.4.103",
                 "MPEG-4 AVC/H.264 BD-compatible High Profile / Level 4.1"),
    encapsulated("1.2.840.10008.1.2.4.103.1",
                 "Fragmentable MPEG-4 AVC/H.264 BD-compatible High Profile / Level 4.1"),
    encapsulated("1.2.840.10008.1.2.4.104",
                 "MPEG-4 AVC/H.264 High Profile / Level 4.2 For 2D Video"),
    encapsulated("1.2.840.10008.1.2.4.104.1",
                 "Fragmentable MPEG-4 AVC/H.264 High Profile / Level 4.2 For 2D Video"),
    encapsulated("1.2.840.10008.1.2.4.105",
                 "MPEG-4 AVC/H.264 High Profile / Level 4.2 For 3D Video"),
    encapsulated("1.2.840.10008.1.2.4.105.1",
                 "Fragmentable MPEG-4 AVC/H.264 High Profile / Level 4.2 For 3D Video"),
    encapsulated("1.2.840.10008.1.2.4.106", "MPEG-4 AVC/H.264 Stereo High Profile / Level 4.2"),
    encapsulated("1.2.840.10008.1.2.4.106.1",
                 "Fragmentable MPEG-4 AVC/H.264 Stereo High Profile / Level 4.2"),
    encapsulated("1.2.840.10008.1.2.4.107", "HEVC/H.265 Main Profile / Level 5.1"),
    encapsulated("1.2.840.10008.1.2.4.108", "HEVC/H.265 Main 10 Profile / Level 5.1"),
    encapsulated("1.2.840.10008.1.2.4.110", "JPEG XL Lossless"),
    encapsulated("1.2.840.10008.1.2.4.111", "JPEG XL JPEG Recompression"),
    encapsulated("1.2.840.10008.1.2.4.112", "JPEG XL"),
    encapsulated("1.2.840.10008.1.2.4.201",
                 "High-Throughput JPEG 2000 Image Compression (Lossless Only)"),
    encapsulated("1.2.840.10008.1.2.4.202",
                 "High-Throughput JPEG 2000 with RPCL Options Image Compression (Lossless Only)"),
    encapsulated("1.2.840.10008.1.2.4.203", "High-Throughput JPEG 2000 Image Compression"),
    encapsulated("1.2.840.10008.1.2.4.204", "JPIP HTJ2K Referenced"),
    deflated("1.2.840.10008.1.2.4.205", "JPIP HTJ2K Referenced Deflate"),
    encapsulated("1.2.840.10008.1.2.5", "RLE Lossless"),
    encapsulated("1.2.840.10008.1.2.7.1", "SMPTE ST 2110-20 Uncompressed Progressive Active Video"),
    encapsulated("1.2.840.10008.1.2.7.2", "SMPTE ST 2110-20 Uncompressed Interlaced Active Video"),
    encapsulated("1.2.840.10008.1.2.7.3", "SMPTE ST 2110-30 PCM Digital Audio"),
    encapsulated("1.2.840.10008.1.2.8.1", "Deflated Image Frame Compression"),
};

}  // namespace

// The span views the static table directly, so it never dangles and no entry is copied.
std::span<const TransferSyntax> transfer_syntaxes() {
  return registry;
}

// Strips any run of trailing spaces and NULs, so "1.2.840.10008.1.2\0" becomes
// "1.2.840.10008.1.2". Leading padding is kept. A value made only of padding becomes empty. The
// result views the caller's buffer, so it lives only as long as that buffer.
std::string_view trim_uid_padding(std::string_view uid) {
  while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\0')) uid.remove_suffix(1);
  return uid;
}

// The comparison is exact after trimming, so a prefix never matches. "1.2.840.10008.1.2" finds
// Implicit VR Little Endian, not "1.2.840.10008.1.2.1". An empty or all-padding UID finds nothing.
std::optional<TransferSyntax> find_transfer_syntax(std::string_view uid) {
  const auto wanted = trim_uid_padding(uid);
  for (const auto& syntax : registry) {
    // Returns a copy of the entry whose views still point at the static literals, so the result
    // outlives the table lookup safely.
    if (syntax.uid == wanted) return syntax;
  }
  return std::nullopt;
}

}  // namespace dederu::dicom
