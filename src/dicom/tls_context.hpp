#pragma once

// The TLS settings of one connection to a node, loaded and checked before anything
// is sent: the trusted CAs, our own certificate and key, and the protocol limits of
// the secure transport profile (TLS 1.2 at least, 1.3 first, AEAD suites only, no
// renegotiation, no compression).

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "dicom/node.hpp"

namespace dederu::dicom {

// A CA bundle, certificate or key larger than this is no file we were meant to read.
inline constexpr std::size_t max_pem_file_size = 4 * 1024 * 1024;

// Whether users other than the owner may read a key file (its group or everybody). A
// file that cannot be looked at says no here: using it names that problem.
bool readable_by_others(const std::string& path);

class TlsContext {
 public:
  // Reads the files the options name. A file that cannot be read or parsed, an
  // encrypted key, or a key that does not belong to the certificate fails with a
  // text that names the file.
  static Result<TlsContext> load(const TlsOptions& options);
  // For asking a node whether it speaks TLS at all: nothing is verified and nothing
  // of ours is shown, and no data ever goes over it.
  static Result<TlsContext> probe();

  SSL_CTX* get() const { return context_.get(); }

 private:
  struct Free {
    void operator()(SSL_CTX* context) const;
  };
  explicit TlsContext(SSL_CTX* context) : context_(context) {}
  std::unique_ptr<SSL_CTX, Free> context_;
};

}  // namespace dederu::dicom
