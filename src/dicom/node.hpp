#pragma once

// The one DICOM node every service talks to: who we are, whom we call, where, and
// how the bytes travel. Echo, send and query requests all carry it.

#include <cstdint>
#include <optional>
#include <string>

namespace dederu::dicom {

// Present in a node: TLS under the upper layer; absent: plain TCP.
struct TlsOptions {
  std::optional<std::string> ca_file;    // none: the system's trust store
  std::optional<std::string> cert_file;  // our certificate (PEM), for nodes that ask for one
  std::optional<std::string> key_file;   // its key (PEM, unencrypted)
  bool check_host = true;
};

struct DicomNode {
  std::string aet;  // called AE title
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> local_aet;  // none: the default calling AE title
  std::optional<TlsOptions> tls;
};

}  // namespace dederu::dicom
