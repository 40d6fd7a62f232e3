#include "dicom/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "dicom/association.hpp"
#include "dicom/dimse.hpp"
#include "dicom/pdata_writer.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom {

namespace {

constexpr Timeouts store_timeouts{std::chrono::seconds(10), std::chrono::seconds(60),
                                  std::chrono::seconds(60)};

// Bytes read from the file at a time when the peer sets no PDU limit.
constexpr std::size_t read_piece = 256 * 1024;

class Outcome {
 public:
  explicit Outcome(DicomSendResult& result) : result_(result) {}
  void failed(std::string message) {
    ++result_.failed;
    result_.errors.push_back(std::move(message));
  }
  void sent() { ++result_.sent; }

 private:
  DicomSendResult& result_;
};

// What became of writing one data set; a broken read leaves the node with half an
// object, which only an abort keeps it from storing.
enum class StreamEnd { done, write_failed, read_failed };

struct Streamed {
  StreamEnd end = StreamEnd::done;
  std::string error;
};

Streamed stream_data_set(Association& association, DataSetReader& reader, std::uint8_t context_id) {
  PDataWriter writer(
      context_id, association.negotiated().peer_max_length,
      [&association](ByteView pdu) { return association.write_pdu(pdu); }, reader.size());
  // Asking for room sends a full PDV, so it is asked for only while bytes remain:
  // the last fragment then carries data, however the sizes fall.
  for (std::uint64_t left = reader.size(); left > 0;) {
    auto room = writer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, left)));
    if (!room) return {StreamEnd::write_failed, room.error()};
    auto got = reader.read_into(*room);
    if (!got) return {StreamEnd::read_failed, got.error()};
    if (*got == 0) return {StreamEnd::read_failed, "the data set ended early"};
    writer.commit(*got);
    left -= *got;
  }
  // A failed last fragment shows itself as a missing answer.
  (void)writer.close();
  return {};
}

// Waits, within the read time-out, for the answer to `message_id`. An answer to a file
// whose wait timed out earlier may still come; it is passed over, or the next file
// would be counted with the earlier file's status.
void await_answer(Association& association, const std::string& path, std::uint16_t message_id,
                  GivenUpRequests& given_up, Outcome& outcome) {
  const auto deadline = std::chrono::steady_clock::now() + store_timeouts.read;
  for (;;) {
    auto answer = association.receive_pdu_until(deadline);
    if (!answer) {
      given_up.give_up(message_id);
      outcome.failed(fmt::format("{}: Antwort fehlgeschlagen: {}", path, answer.error()));
      return;
    }
    const auto* data = std::get_if<PDataTf>(&*answer);
    if (data == nullptr) {
      given_up.give_up(message_id);
      outcome.failed(fmt::format("{}: Unerwartete Antwort", path));
      return;
    }
    AnswerFields fields;
    if (!data->pdvs.empty()) {
      if (auto read = read_answer(data->pdvs.front().data)) fields = *read;
    }
    switch (given_up.match(message_id, fields.responded_to)) {
      case GivenUpRequests::Match::late:
        continue;
      case GivenUpRequests::Match::foreign:
        given_up.give_up(message_id);
        outcome.failed(fmt::format("{}: Unerwartete Antwort (für Message ID {} statt {})", path,
                                   *fields.responded_to, message_id));
        return;
      case GivenUpRequests::Match::own:
        break;
    }
    const auto status = fields.status.value_or(unknown_status);
    if (store_succeeded(status)) {
      outcome.sent();
    } else {
      outcome.failed(
          fmt::format("{}: C-STORE fehlgeschlagen (Status {}H)", path, status_hex(status)));
    }
    return;
  }
}

void send_one(Association& association, const std::vector<ContextProposal>& proposed,
              const FileInfo& file, std::uint16_t message_id, GivenUpRequests& given_up,
              const PatientCoercion* coercion, Outcome& outcome) {
  given_up.sent(message_id);
  const auto& path = file.path;
  const auto& accepted = association.negotiated().accepted;
  const auto context = std::find_if(accepted.begin(), accepted.end(), [&](const auto& c) {
    return c.abstract_syntax == file.sop_class_uid;
  });
  if (context == accepted.end()) {
    const bool was_proposed = std::any_of(proposed.begin(), proposed.end(), [&](const auto& p) {
      return p.abstract_syntax == file.sop_class_uid;
    });
    outcome.failed(was_proposed
                       ? fmt::format("{}: Keine Presentation Context ausgehandelt", path)
                       : fmt::format("{}: Keine Presentation Context ausgehandelt (mehr als {} "
                                     "SOP-Klassen in einem Aufruf)",
                                     path, max_presentation_contexts));
    return;
  }
  const auto syntax = find_transfer_syntax(context->transfer_syntax);
  if (!syntax) {
    outcome.failed(
        fmt::format("{}: Transfer Syntax nicht unterstützt: {}", path, context->transfer_syntax));
    return;
  }
  const auto command = c_store_rq(file.sop_class_uid, message_id, file.sop_instance_uid);
  auto reader = DataSetReader::open(path, *syntax, coercion);
  if (!reader) {
    outcome.failed(fmt::format("{}: {}", path, reader.error()));
    return;
  }
  auto pdu = encode_command_pdu(context->id, command, association.negotiated().peer_max_length);
  if (!pdu) {
    outcome.failed(fmt::format("{}: Senden fehlgeschlagen: {}", path, pdu.error()));
    return;
  }
  if (auto sent = association.send_pdu(*pdu); !sent) {
    outcome.failed(fmt::format("{}: Senden fehlgeschlagen: {}", path, sent.error()));
    return;
  }
  const auto streamed = stream_data_set(association, *reader, context->id);
  if (streamed.end != StreamEnd::done) {
    if (streamed.end == StreamEnd::read_failed) association.abort();
    outcome.failed(fmt::format("{}: Datenstrom fehlgeschlagen: {}", path, streamed.error));
    return;
  }
  await_answer(association, path, message_id, given_up, outcome);
}

}  // namespace

std::vector<ContextProposal> plan_contexts(const std::vector<FileInfo>& files) {
  std::vector<ContextProposal> contexts;
  for (const auto& file : files) {
    const bool known = std::any_of(contexts.begin(), contexts.end(), [&](const auto& c) {
      return c.abstract_syntax == file.sop_class_uid;
    });
    if (known) continue;
    if (contexts.size() == max_presentation_contexts) break;
    // A syntax padded with a space in the file is still proposed as its plain UID.
    contexts.push_back(
        {file.sop_class_uid,
         {std::string(trim_uid_padding(file.transfer_syntax_uid)),
          std::string(explicit_vr_little_endian), std::string(implicit_vr_little_endian)}});
  }
  return contexts;
}

Result<DicomSendResult> dicom_send(const DicomSendRequest& request, Job* job) {
  const auto address = fmt::format("{}:{}", request.host, request.port);
  DicomSendResult result;
  if (request.files.empty()) return result;
  std::optional<PatientCoercion> coercion;
  if (request.patient) {
    if (auto checked = check_patient_identity(*request.patient); !checked) {
      return fail(std::move(checked.error()));
    }
    // One time for the whole send: its instances were changed together.
    coercion = PatientCoercion{*request.patient, modification_time_now()};
  }

  std::vector<std::string> unreadable;
  std::vector<FileInfo> files;
  for (const auto& path : request.files) {
    // Cancelled before the first C-STORE: nothing was handled.
    if (cancelled(job)) return result;
    auto info = read_file_info(path);
    if (info) {
      files.push_back(std::move(*info));
    } else {
      unreadable.push_back(fmt::format("{}: {}", path, info.error()));
    }
  }
  if (files.empty()) {
    result.failed = static_cast<std::uint32_t>(unreadable.size());
    result.errors = std::move(unreadable);
    return result;
  }

  const auto contexts = plan_contexts(files);
  auto association =
      Association::open(address, request.local_aet.value_or(std::string(default_calling_ae)),
                        request.aet, contexts, store_timeouts);
  if (!association) {
    return fail(fmt::format("Verbindung zu {} fehlgeschlagen: {}", address, association.error()));
  }
  result.failed = static_cast<std::uint32_t>(unreadable.size());
  result.errors = std::move(unreadable);

  Outcome outcome(result);
  GivenUpRequests given_up;
  std::uint16_t message_id = 0;
  const std::uint64_t total = request.files.size();
  for (const auto& file : files) {
    if (cancelled(job)) break;
    report(job, {.phase = "send",
                 .done = std::uint64_t{result.sent} + result.failed,
                 .total = total,
                 .name = file.path});
    ++message_id;  // wraps from 65535 to 0
    send_one(*association, contexts, file, message_id, given_up, coercion ? &*coercion : nullptr,
             outcome);
  }
  report(job,
         {.phase = "send",
          .done = std::uint64_t{result.sent} + result.failed,
          .total = total,
          .name = {}},
         true);
  association->release();
  return result;
}

}  // namespace dederu::dicom
