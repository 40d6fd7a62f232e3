#include "dicom/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string_view>

#include "dicom/association.hpp"
#include "dicom/dimse.hpp"
#include "dicom/node_reach.hpp"
#include "dicom/pdata_writer.hpp"
#include "dicom/send_workers.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom {

namespace {

constexpr Timeouts store_timeouts{std::chrono::seconds(10), std::chrono::seconds(60),
                                  std::chrono::seconds(60)};

// How a broken connection reads when the node closed it, and a read that failed (reset,
// or timed out).
constexpr std::string_view connection_closed_text = "Connection closed by peer";
constexpr std::string_view broken_read_text = "failed to receive pdu: Could not read PDU";

// Bytes read from the file at a time when the peer sets no PDU limit.
constexpr std::size_t read_piece = 256 * 1024;

StoreOutcome failed(std::string message, bool link_lost = false) {
  return {.sent = false, .error = std::move(message), .link_lost = link_lost};
}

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
StoreOutcome await_answer(Association& association, const std::string& path,
                          std::uint16_t message_id, GivenUpRequests& given_up) {
  const auto deadline = std::chrono::steady_clock::now() + store_timeouts.read;
  for (;;) {
    auto answer = association.receive_pdu_until(deadline);
    if (!answer) {
      given_up.give_up(message_id);
      // A read that failed before its time was up met a connection the node reset.
      const bool lost =
          answer.error() == connection_closed_text ||
          (answer.error() == broken_read_text && std::chrono::steady_clock::now() < deadline);
      return failed(fmt::format("{}: Antwort fehlgeschlagen: {}", path, answer.error()), lost);
    }
    const auto* data = std::get_if<PDataTf>(&*answer);
    if (data == nullptr) {
      given_up.give_up(message_id);
      return failed(fmt::format("{}: Unerwartete Antwort", path),
                    std::holds_alternative<Abort>(*answer));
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
        return failed(fmt::format("{}: Unerwartete Antwort (für Message ID {} statt {})", path,
                                  *fields.responded_to, message_id));
      case GivenUpRequests::Match::own:
        break;
    }
    const auto status = fields.status.value_or(unknown_status);
    if (store_succeeded(status)) return {.sent = true, .error = {}, .link_lost = false};
    return failed(fmt::format("{}: C-STORE fehlgeschlagen (Status {}H)", path, status_hex(status)));
  }
}

StoreOutcome send_one(Association& association, const std::vector<ContextProposal>& proposed,
                      const FileInfo& file, std::uint16_t message_id, GivenUpRequests& given_up,
                      const PatientCoercion* coercion, DecoderProcess& decoder) {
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
    return failed(was_proposed
                      ? fmt::format("{}: Keine Presentation Context ausgehandelt", path)
                      : fmt::format("{}: Keine Presentation Context ausgehandelt (mehr als {} "
                                    "SOP-Klassen in einem Aufruf)",
                                    path, max_presentation_contexts));
  }
  const auto syntax = find_transfer_syntax(context->transfer_syntax);
  if (!syntax) {
    return failed(
        fmt::format("{}: Transfer Syntax nicht unterstützt: {}", path, context->transfer_syntax));
  }
  const auto command = c_store_rq(file.sop_class_uid, message_id, file.sop_instance_uid);
  auto reader = DataSetReader::open(path, *syntax, coercion, &decoder);
  if (!reader) {
    return failed(fmt::format("{}: {}", path, reader.error()));
  }
  auto pdu = encode_command_pdu(context->id, command, association.negotiated().peer_max_length);
  if (!pdu) {
    return failed(fmt::format("{}: Senden fehlgeschlagen: {}", path, pdu.error()));
  }
  if (auto sent = association.send_pdu(*pdu); !sent) {
    return failed(fmt::format("{}: Senden fehlgeschlagen: {}", path, sent.error()), true);
  }
  const auto streamed = stream_data_set(association, *reader, context->id);
  if (streamed.end != StreamEnd::done) {
    // Our own abort after a broken read is the file's fault, not the node's.
    const bool lost = streamed.end == StreamEnd::write_failed;
    if (!lost) association.abort();
    return failed(fmt::format("{}: Datenstrom fehlgeschlagen: {}", path, streamed.error), lost);
  }
  return await_answer(association, path, message_id, given_up);
}

// One association carrying its share of the files. Message IDs follow the files'
// places in the list, as they would over one association.
class AssociationLink final : public StoreLink {
 public:
  AssociationLink(Association association, const std::vector<ContextProposal>& proposed,
                  const std::vector<FileInfo>& files, const PatientCoercion* coercion,
                  WaitHook waiting)
      : association_(std::move(association)),
        proposed_(proposed),
        files_(files),
        coercion_(coercion) {
    association_.while_waiting(std::move(waiting));
  }

  StoreOutcome store(std::size_t file) override {
    const auto message_id = static_cast<std::uint16_t>(file + 1);  // wraps from 65535 to 0
    return send_one(association_, proposed_, files_[file], message_id, given_up_, coercion_,
                    decoder_);
  }
  void release() override { association_.release(); }

 private:
  Association association_;
  const std::vector<ContextProposal>& proposed_;
  const std::vector<FileInfo>& files_;
  const PatientCoercion* coercion_;  // none: the files' own patient
  GivenUpRequests given_up_;
  DecoderProcess decoder_;  // started for the first file that needs it, then reused
};

// The send's progress as one list: files handled of all listed, the file starting,
// and the files that ended since a report last passed, so that none is missed
// however the reports are thinned out. Each association's thread reports through it,
// one at a time.
class SendProgress {
 public:
  SendProgress(Job* job, std::uint64_t total) : job_(job), total_(total) {}

  // `path` lives as long as the send.
  void started(std::string_view path) {
    const std::lock_guard lock(mutex_);
    in_hand_ = path;
    pass(path, false);
  }

  void ended(std::uint64_t index, std::string_view path, const StoreOutcome& outcome) {
    const std::lock_guard lock(mutex_);
    ++done_;
    if (job_ == nullptr || !job_->reports()) return;
    const auto& kept = pending_.emplace_back(Ended{std::string(path), outcome.error});
    views_.push_back({index, kept.path, outcome.sent, kept.error});
    pass(path, false);
  }

  // While a file waits for its answer: the files that ended since the last report go
  // once the interval is up, rather than with the next answer, which a stalled node
  // may hold for a minute. The page records each file's outcome as it arrives.
  void waiting() {
    const std::lock_guard lock(mutex_);
    if (!views_.empty()) pass(in_hand_, false);
  }

  void finish() {
    const std::lock_guard lock(mutex_);
    pass({}, true);
  }
  // The files' entries name it, so that a report shows how they went.
  void secured_by(std::optional<std::string> tls_version) {
    const std::lock_guard lock(mutex_);
    tls_version_ = std::move(tls_version).value_or("");
  }

 private:
  struct Ended {
    std::string path;
    std::string error;
  };

  void pass(std::string_view name, bool force) {
    if (job_ == nullptr) return;
    if (job_->report({.phase = "send",
                      .done = done_,
                      .total = total_,
                      .name = name,
                      .ended = views_,
                      .tls_version = tls_version_},
                     force)) {
      views_.clear();
      pending_.clear();
    }
  }

  std::mutex mutex_;
  Job* job_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::string_view in_hand_;
  std::deque<Ended> pending_;  // stays in place while views_ points into it
  std::vector<ItemEnd> views_;
  std::string tls_version_;
};

std::string node_address(const DicomNode& node) {
  return fmt::format("{}:{}", node.host, node.port);
}

// A file's line without its path: what the connection's end looked like.
std::string_view without_path(std::string_view line, std::string_view path) {
  if (line.starts_with(path) && line.substr(path.size()).starts_with(": ")) {
    line.remove_prefix(path.size() + 2);
  }
  return line;
}

// No association came about because the node is away: only the files that could not be
// read have failed; the others wait for the node.
DicomSendResult node_away(const DicomSendRequest& request,
                          std::vector<std::pair<std::uint64_t, std::string>>& unreadable,
                          std::string reason) {
  DicomSendResult result;
  result.failed = static_cast<std::uint32_t>(unreadable.size());
  result.outcomes.assign(request.files.size(), FileOutcome::unsent);
  for (auto& [index, error] : unreadable) {
    result.outcomes[index] = FileOutcome::failed;
    result.errors.push_back(std::move(error));
  }
  result.node_down = std::move(reason);
  return result;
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
  DicomSendResult result;
  if (request.files.empty()) return result;
  const unsigned links = request.associations.value_or(1);
  if (links < 1 || links > max_associations) {
    return fail(fmt::format("Gleichzeitige Verbindungen: {} ist nicht zwischen 1 und {}", links,
                            max_associations));
  }
  std::optional<PatientCoercion> coercion;
  if (request.patient) {
    if (auto checked = check_patient_identity(*request.patient); !checked) {
      return fail(std::move(checked.error()));
    }
    // One time for the whole send: its instances were changed together.
    coercion = PatientCoercion{*request.patient, modification_time_now()};
  }

  std::vector<std::pair<std::uint64_t, std::string>> unreadable;
  std::vector<FileInfo> files;
  std::vector<std::uint64_t> list_index;  // each readable file's place in the request
  for (std::uint64_t i = 0; i < request.files.size(); ++i) {
    // Cancelled before the first C-STORE: nothing was handled.
    if (cancelled(job)) return result;
    const auto& path = request.files[i];
    auto info = read_file_info(path);
    if (info) {
      files.push_back(std::move(*info));
      list_index.push_back(i);
    } else {
      unreadable.emplace_back(i, fmt::format("{}: {}", path, info.error()));
    }
  }
  if (files.empty()) {
    result.failed = static_cast<std::uint32_t>(unreadable.size());
    for (auto& [index, error] : unreadable) result.errors.push_back(std::move(error));
    return result;
  }

  const auto contexts = plan_contexts(files);
  SendProgress progress(job, request.files.size());
  // What the first association agreed: the others go to the same node alike.
  std::optional<std::string> tls_version;
  bool first_opened = false;
  // Every association goes through the node's one way to connect, TLS included; its
  // failure is the user's text already.
  const OpenStoreLink open_link = [&]() -> Result<std::unique_ptr<StoreLink>> {
    auto association = Association::open(request, contexts, store_timeouts, job);
    if (!association) return fail(std::move(association.error()));
    if (!first_opened) {
      first_opened = true;
      tls_version = association->tls_version();
    }
    // Once associated, a cancel starts no further file; the one on the wire gets its
    // answer, so that the node's copy and ours agree.
    association->watch_job(nullptr);
    return std::make_unique<AssociationLink>(std::move(*association), contexts, files,
                                             coercion ? &*coercion : nullptr,
                                             [&progress] { progress.waiting(); });
  };
  auto first = open_link();
  if (!first) {
    // Cancelled while the TLS handshake waited: nothing was handled.
    if (cancelled(job)) return result;
    if (request.wait_for_node && node_unreachable(first.error(), node_address(request))) {
      return node_away(request, unreadable, std::move(first.error()));
    }
    return fail(std::move(first.error()));
  }

  result.tls_version = tls_version;
  progress.secured_by(tls_version);
  for (const auto& [index, error] : unreadable) {
    progress.ended(index, request.files[index],
                   StoreOutcome{.sent = false, .error = error, .link_lost = false});
  }
  const SendWatcher watcher{
      .started = [&](std::size_t file) { progress.started(files[file].path); },
      .ended =
          [&](std::size_t file, const StoreOutcome& outcome) {
            // A file the node went away with is sent again later: it has not ended.
            if (request.wait_for_node && outcome.link_lost) return;
            progress.ended(list_index[file], files[file].path, outcome);
          }};
  auto outcomes = send_over_links(files.size(), links, std::move(*first), open_link, job, watcher);
  progress.finish();

  // The errors read as over one association: those of the files that could not be
  // read first, then the others in list order.
  result.failed = static_cast<std::uint32_t>(unreadable.size());
  if (request.wait_for_node) {
    result.outcomes.assign(request.files.size(), FileOutcome::unsent);
    for (const auto& [index, error] : unreadable) result.outcomes[index] = FileOutcome::failed;
  }
  for (auto& [index, error] : unreadable) result.errors.push_back(std::move(error));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto& outcome = outcomes[i];
    if (!outcome) continue;
    if (outcome->sent) {
      ++result.sent;
      if (request.wait_for_node) result.outcomes[list_index[i]] = FileOutcome::sent;
    } else if (request.wait_for_node && outcome->link_lost) {
      // The node went away with the file: it is sent again once the node is back.
      if (!result.node_down) {
        result.node_down = fmt::format("Verbindung zu {} abgebrochen: {}", node_address(request),
                                       without_path(outcome->error, files[i].path));
      }
    } else {
      ++result.failed;
      result.errors.push_back(std::move(outcome->error));
      if (request.wait_for_node) result.outcomes[list_index[i]] = FileOutcome::failed;
    }
  }
  return result;
}

}  // namespace dederu::dicom
