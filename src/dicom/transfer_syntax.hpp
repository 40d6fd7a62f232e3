#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace dederu::dicom {

// How a transfer syntax lays out a data set on the wire.
struct TransferSyntax {
  std::string_view uid;
  std::string_view name;
  bool explicit_vr = true;
  bool big_endian = false;
  // Pixel data in fragments (compressed or referenced); the data set itself is
  // Explicit VR Little Endian.
  bool encapsulated = false;
  // The whole data set after the file meta information is deflated.
  bool deflated = false;
};

inline constexpr std::string_view implicit_vr_little_endian = "1.2.840.10008.1.2";
inline constexpr std::string_view explicit_vr_little_endian = "1.2.840.10008.1.2.1";
inline constexpr std::string_view deflated_explicit_vr_little_endian = "1.2.840.10008.1.2.1.99";

// The transfer syntaxes this program knows, in registry order.
std::span<const TransferSyntax> transfer_syntaxes();

// Looks a UID up, ignoring trailing spaces and NUL characters.
std::optional<TransferSyntax> find_transfer_syntax(std::string_view uid);

// The UID without its trailing spaces and NUL characters.
std::string_view trim_uid_padding(std::string_view uid);

}  // namespace dederu::dicom
