#pragma once

// The keys of the one DICOM node, decoded alike for every DICOM command.

#include <optional>

#include "dicom/node.hpp"
#include "json/json_decode.hpp"

namespace dederu::json {

// Missing keys and nulls mean: the system's trust store, no certificate of our own,
// and a host check.
template <>
struct JsonDecoder<dicom::TlsOptions> {
  static Result<dicom::TlsOptions> decode(const Json& value) {
    dicom::TlsOptions tls;
    RecordReader reader(value, "TlsOptions");
    reader.optional("caFile", tls.ca_file);
    reader.optional("certFile", tls.cert_file);
    reader.optional("keyFile", tls.key_file);
    std::optional<bool> check_host;
    reader.optional("checkHost", check_host);
    tls.check_host = check_host.value_or(true);
    return reader.finish(std::move(tls));
  }
};

// The node's keys, the same for every DICOM command.
inline void read_node(RecordReader& reader, dicom::DicomNode& node) {
  reader.required("aet", node.aet);
  reader.required("host", node.host);
  reader.required("port", node.port);
  reader.optional("localAet", node.local_aet);
  reader.optional("tls", node.tls);
}

}  // namespace dederu::json
