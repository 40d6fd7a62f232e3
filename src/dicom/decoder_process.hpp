#pragma once

// Re-encoding by DCMTK in the decoder helper process (tools/decoder): a stall or an
// allocation without bound on hostile bytes ends there, at the helper's CPU-time and
// address-space limits (RLIMIT_CPU, RLIMIT_AS), or at the wall-clock deadline kept
// here, and not in the program. One helper serves many data sets in turn; after a
// data set that took it down, the next one starts a new one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "common/file_writer.hpp"
#include "common/result.hpp"
#include "dicom/pdu.hpp"
#include "dicom/reencode.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom {

class DecoderProcess {
 public:
  DecoderProcess() = default;
  DecoderProcess(const DecoderProcess&) = delete;
  DecoderProcess& operator=(const DecoderProcess&) = delete;
  ~DecoderProcess();

  // The data set as reencode_data_set() would give it; a data set past a limit fails
  // with a text that names the limit.
  Result<Bytes> reencode(const Bytes& data_set, const TransferSyntax& from,
                         const TransferSyntax& to, ReencodeTexts texts);

 private:
  Status start();
  // Ends the helper (killed when it is still running) and returns how it ended.
  int stop();
  std::string ended_text(int status) const;
  std::string memory_text() const;

  pid_t pid_ = -1;
  UniqueFd to_helper_;
  UniqueFd from_helper_;
  std::uint32_t cpu_seconds_ = 0;
  std::uint64_t address_space_ = 0;
};

}  // namespace dederu::dicom
