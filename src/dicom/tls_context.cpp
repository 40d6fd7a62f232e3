#include "dicom/tls_context.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_reader.hpp"
#include "common/system_error.hpp"

namespace dederu::dicom {

namespace {

// BCP 195's suites for TLS 1.2: ephemeral key exchange and AEAD ciphers only.
constexpr const char* tls12_suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
constexpr const char* tls13_suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

constexpr std::string_view ca_label = "CA-Zertifikat";
constexpr std::string_view cert_label = "Eigenes Zertifikat";
constexpr std::string_view key_label = "Privater Schlüssel";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The library's reason for the last failure, without its numbers and source lines.
std::string library_reason() {
  const auto code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// The path is the user's own setting and may well be a link (the system's CA folder
// is made of them); the open only refuses to hang on a FIFO and to read anything
// but a regular file of sane size. `mode`, when given, gets the permissions of the very
// file read.
Result<std::string> read_pem_file(std::string_view label, const std::string& path,
                                  mode_t* mode = nullptr) {
  const auto unreadable = [&](int error) {
    return fail(fmt::format("{} {} nicht lesbar: {}", label, path, system_error_text(error)));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return unreadable(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unreadable(errno);
  if (S_ISDIR(info.st_mode)) return unreadable(EISDIR);
  if (!S_ISREG(info.st_mode)) return unreadable(EINVAL);
  if (mode != nullptr) *mode = info.st_mode;
  if (static_cast<std::uint64_t>(info.st_size) > max_pem_file_size) {
    return fail(
        fmt::format("{} {} ist größer als {} MiB", label, path, max_pem_file_size / (1024 * 1024)));
  }
  // One byte more than allowed tells a file that grew since its status was taken.
  std::string text(max_pem_file_size + 1, '\0');
  auto got =
      read_full(fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!got) {
    return fail(fmt::format("{} {} nicht lesbar: {}", label, path, got.error()));
  }
  if (*got > max_pem_file_size) {
    return fail(
        fmt::format("{} {} ist größer als {} MiB", label, path, max_pem_file_size / (1024 * 1024)));
  }
  text.resize(*got);
  return text;
}

BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string not_pem(std::string_view label, const std::string& path) {
  return fmt::format("{} {} nicht im PEM-Format lesbar: {}", label, path, library_reason());
}

// Every certificate of a PEM file, in file order; at least one.
Result<std::vector<X509Ptr>> read_certificates(std::string_view label, const std::string& path) {
  auto text = read_pem_file(label, path);
  if (!text) return fail(std::move(text.error()));
  auto bio = memory_bio(*text);
  std::vector<X509Ptr> certificates;
  ERR_clear_error();
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    certificates.push_back(std::move(certificate));
  }
  // Running out of certificates ends the file with "no start line"; anything else
  // is a broken one.
  const auto code = ERR_peek_last_error();
  const bool at_end =
      ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  if (certificates.empty() || !at_end) return fail(not_pem(label, path));
  ERR_clear_error();
  return certificates;
}

// A key in a PEM file that asks for no password: a key with one cannot be used by a
// program that runs unattended.
Result<KeyPtr> read_key(const std::string& path) {
  mode_t mode = 0;
  auto text = read_pem_file(key_label, path, &mode);
  if (!text) return fail(std::move(text.error()));
  if (text->find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
      text->find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    return fail(
        fmt::format("{} {} ist mit einem Kennwort verschlüsselt: nötig ist ein "
                    "unverschlüsselter Schlüssel",
                    key_label, path));
  }
  // The library names a key file without any PEM block only vaguely ("unsupported").
  if (text->find("-----BEGIN ") == std::string::npos) {
    return fail(fmt::format("{} {} nicht im PEM-Format lesbar: no start line", key_label, path));
  }
  auto bio = memory_bio(*text);
  ERR_clear_error();
  const auto no_password = [](char*, int, int, void*) { return 0; };
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  if (!key) return fail(not_pem(key_label, path));
  // Its file's permissions are all that guard a key without a password; one restored
  // from a backup or named in the settings by hand was never checked on saving.
  if ((mode & (S_IRGRP | S_IROTH)) != 0) {
    return fail(
        fmt::format("Der private Schlüssel {} ist für andere Benutzer lesbar (chmod 600)", path));
  }
  return key;
}

Status load_trust(SSL_CTX* context, const std::optional<std::string>& ca_file) {
  if (!ca_file) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
      return fail(fmt::format("Vertrauensspeicher des Systems nicht lesbar: {}", library_reason()));
    }
    return {};
  }
  auto certificates = read_certificates(ca_label, *ca_file);
  if (!certificates) return fail(std::move(certificates.error()));
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& certificate : *certificates) {
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      const auto code = ERR_peek_last_error();
      // The same CA twice in a bundle is harmless.
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return fail(not_pem(ca_label, *ca_file));
      }
      ERR_clear_error();
    }
  }
  return {};
}

Status load_identity(SSL_CTX* context, const TlsOptions& options) {
  if (!options.cert_file && !options.key_file) return {};
  if (!options.key_file) {
    return fail(
        fmt::format("Zum eigenen Zertifikat {} fehlt der private Schlüssel", *options.cert_file));
  }
  if (!options.cert_file) {
    return fail(
        fmt::format("Zum privaten Schlüssel {} fehlt das eigene Zertifikat", *options.key_file));
  }
  auto certificates = read_certificates(cert_label, *options.cert_file);
  if (!certificates) return fail(std::move(certificates.error()));
  auto key = read_key(*options.key_file);
  if (!key) return fail(std::move(key.error()));
  // Ours is the certificate that matches the key, wherever the file puts it (some put
  // the CA first); the others go along, so the node can build the chain.
  const auto own = std::find_if(certificates->begin(), certificates->end(), [&](const X509Ptr& c) {
    return X509_check_private_key(c.get(), key->get()) == 1;
  });
  ERR_clear_error();
  if (own == certificates->end()) {
    return fail(fmt::format("{} {} passt nicht zum Zertifikat {}", key_label, *options.key_file,
                            *options.cert_file));
  }
  if (SSL_CTX_use_certificate(context, own->get()) != 1) {
    return fail(not_pem(cert_label, *options.cert_file));
  }
  for (auto other = certificates->begin(); other != certificates->end(); ++other) {
    if (other != own && SSL_CTX_add1_chain_cert(context, other->get()) != 1) {
      return fail(not_pem(cert_label, *options.cert_file));
    }
  }
  if (SSL_CTX_use_PrivateKey(context, key->get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    return fail(fmt::format("{} {} passt nicht zum Zertifikat {}", key_label, *options.key_file,
                            *options.cert_file));
  }
  return {};
}

SSL_CTX* new_client_context() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  return context;
}

}  // namespace

bool readable_by_others(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

void TlsContext::Free::operator()(SSL_CTX* context) const {
  SSL_CTX_free(context);
}

Result<TlsContext> TlsContext::load(const TlsOptions& options) {
  ERR_clear_error();
  TlsContext result(new_client_context());
  SSL_CTX* context = result.get();
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, tls12_suites) != 1 ||
      SSL_CTX_set_ciphersuites(context, tls13_suites) != 1) {
    return fail(fmt::format("TLS nicht verfügbar: {}", library_reason()));
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (auto trusted = load_trust(context, options.ca_file); !trusted) {
    return fail(std::move(trusted.error()));
  }
  if (auto identity = load_identity(context, options); !identity) {
    return fail(std::move(identity.error()));
  }
  return result;
}

Result<TlsContext> TlsContext::probe() {
  ERR_clear_error();
  TlsContext result(new_client_context());
  if (result.get() == nullptr)
    return fail(fmt::format("TLS nicht verfügbar: {}", library_reason()));
  SSL_CTX_set_verify(result.get(), SSL_VERIFY_NONE, nullptr);
  return result;
}

}  // namespace dederu::dicom
