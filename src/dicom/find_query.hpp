#pragma once

// One C-FIND on an open association, shared by the patient search and the check of
// what a node holds after a send.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "dicom/association.hpp"
#include "dicom/dimse.hpp"
#include "dicom/element_writer.hpp"
#include "dicom/find_answers.hpp"
#include "dicom/find_deadline.hpp"
#include "dicom/node.hpp"
#include "dicom/pdata_writer.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom::find_query {

// A query is a service like a store: the node may search a while before it answers.
inline constexpr Timeouts find_timeouts{std::chrono::seconds(10), std::chrono::seconds(60),
                                        std::chrono::seconds(60)};

// Answers read in all, and after a cancel, before the association is given up on: a
// node may answer pending without end.
inline constexpr std::size_t max_answers = 100000;
inline constexpr std::size_t max_answers_after_cancel = 1000;

inline constexpr std::uint16_t find_message_id = 1;

inline bool pending(std::uint16_t status) {
  return status == 0xFF00 || status == 0xFF01;
}
// Success, cancelled, or a warning: the matches so far are all there are.
inline bool ended_well(std::uint16_t status) {
  return status == 0x0000 || status == 0xFE00 || (status & 0xF000) == 0xB000;
}

// Reads answers off the association until one is complete, each read within its own
// time-out and none beyond the query's deadline.
class AnswerReader {
 public:
  AnswerReader(Association& association, std::string node,
               std::chrono::steady_clock::time_point deadline, std::chrono::seconds allowed)
      : association_(association), node_(std::move(node)), deadline_(deadline), allowed_(allowed) {}

  Result<FindAnswer> next() {
    for (;;) {
      auto answer = assembler_.next();
      if (!answer) {
        return fail(fmt::format("Ungültige C-FIND-Antwort von {}: {}", node_, answer.error()));
      }
      if (*answer) return std::move(**answer);
      const auto read_ends = std::chrono::steady_clock::now() + find_timeouts.read;
      auto pdu = association_.receive_pdu_until(std::min(deadline_, read_ends));
      if (!pdu) {
        if (pdu.error() == cancelled_text) return fail(std::string(cancelled_text));
        if (std::chrono::steady_clock::now() >= deadline_) {
          return fail(find_deadline_text(node_, allowed_));
        }
        return fail(
            fmt::format("C-FIND-RSP von {} empfangen fehlgeschlagen: {}", node_, pdu.error()));
      }
      auto* data = std::get_if<PDataTf>(&*pdu);
      if (data == nullptr) {
        return fail(fmt::format("Unerwartete DICOM-Antwort von {}: {}", node_, describe(*pdu)));
      }
      for (auto& pdv : data->pdvs) assembler_.add(std::move(pdv));
    }
  }

 private:
  Association& association_;
  std::string node_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::seconds allowed_;
  FindAnswerAssembler assembler_;
};

// A query's key: a value to match, or empty to have it returned.
struct Key {
  std::uint32_t tag;
  std::string_view vr;
  std::string value;
};

inline std::string node_text(const DicomNode& node) {
  return fmt::format("{}:{}", node.host, node.port);
}

// One C-FIND on an open association, its answers handed to `take` one by one. `take`
// says whether it wants more; when it does not, the query is cancelled and the
// answers still coming are read and dropped.
class Query {
 public:
  Query(Association& association, std::string node)
      : association_(association), node_(std::move(node)) {}

  // `take` gets each pending answer's identifier and the syntax it is in, and says
  // whether it wants more (false cancels the query); its error ends the query.
  // The query ends, its association aborted, once `find_deadline()` has passed since
  // it was sent, or with "Abgebrochen" when the association's job is cancelled.
  template <class Take>
  Status run(const AcceptedContext& context, std::span<const Key> keys, Take&& take) {
    const auto allowed = find_deadline();
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    const auto syntax = find_transfer_syntax(context.transfer_syntax);
    if (!syntax || syntax->encapsulated || syntax->deflated) {
      return fail(
          fmt::format("{}: Transfer Syntax nicht unterstützt: {}", node_, context.transfer_syntax));
    }
    const WalkSyntax walk{syntax->explicit_vr, syntax->big_endian};
    const ElementWriter writer(walk);
    Bytes identifier;
    for (const auto& key : keys) writer.text(identifier, key.tag, key.vr, key.value);

    const auto max_length = association_.negotiated().peer_max_length;
    auto pdu = encode_command_pdu(context.id, c_find_rq(context.abstract_syntax, find_message_id),
                                  max_length);
    if (!pdu) return sending_failed(pdu.error());
    if (auto sent = association_.send_pdu(*pdu); !sent) return sending_failed(sent.error());
    PDataWriter data(
        context.id, max_length, [this](ByteView bytes) { return association_.write_pdu(bytes); },
        identifier.size());
    if (auto written = data.write(identifier); !written) return sending_failed(written.error());
    if (auto closed = data.close(); !closed) return sending_failed(closed.error());

    failed_status_.reset();
    AnswerReader answers(association_, node_, deadline, allowed);
    bool cancelled = false;
    std::size_t read = 0;
    std::size_t read_after_cancel = 0;
    for (;;) {
      auto answer = answers.next();
      if (!answer) {
        association_.abort();
        return fail(answer.error());
      }
      ++read;
      const auto status = answer->fields.status.value_or(unknown_status);
      if (!pending(status)) {
        if (ended_well(status) || cancelled) return {};
        failed_status_ = status;
        association_.abort();
        return fail(
            fmt::format("C-FIND bei {} fehlgeschlagen (Status {}H)", node_, status_hex(status)));
      }
      if (cancelled) {
        // A node that goes on answering after the cancel is left.
        if (++read_after_cancel > max_answers_after_cancel) {
          association_.abort();
          return {};
        }
        continue;
      }
      bool more = read < max_answers;
      if (more) {
        auto taken = take(ByteView(answer->identifier), walk);
        if (!taken) {
          association_.abort();
          return fail(fmt::format("Ungültige C-FIND-Antwort von {}: {}", node_, taken.error()));
        }
        more = *taken;
      }
      if (!more) {
        cancelled = true;
        auto cancel = encode_command_pdu(context.id, c_cancel_rq(find_message_id), max_length);
        if (!cancel) return sending_failed(cancel.error());
        if (auto sent = association_.send_pdu(*cancel); !sent) return sending_failed(sent.error());
      }
    }
  }

  // The status a node ended the last query with when it refused it, rather than
  // the connection failing.
  std::optional<std::uint16_t> failed_status() const { return failed_status_; }

 private:
  Status sending_failed(const std::string& error) {
    association_.abort();
    return fail(fmt::format("C-FIND-RQ an {} senden fehlgeschlagen: {}", node_, error));
  }

  Association& association_;
  std::string node_;
  std::optional<std::uint16_t> failed_status_;
};

inline constexpr std::string_view no_context_text =
    "no presentation contexts accepted by the server";

// A node that takes none of the models offered is told by name, not by the toolkit's
// words. A cancel of `job` ends every wait of the association, the handshake's and
// the answers'.
inline Result<Association> open_node(const DicomNode& node,
                                     const std::vector<ContextProposal>& contexts,
                                     std::string_view refused_text, const Job* job = nullptr) {
  auto association = Association::open(node, contexts, find_timeouts, job);
  if (!association && association.error().ends_with(no_context_text)) {
    return fail(std::string(refused_text));
  }
  return association;
}

inline std::vector<std::string> query_syntaxes() {
  return {std::string(explicit_vr_little_endian), std::string(implicit_vr_little_endian)};
}

inline const AcceptedContext* accepted_context(const Association& association,
                                               std::string_view model) {
  const auto& accepted = association.negotiated().accepted;
  const auto it = std::find_if(accepted.begin(), accepted.end(),
                               [&](const auto& c) { return c.abstract_syntax == model; });
  return it == accepted.end() ? nullptr : &*it;
}

}  // namespace dederu::dicom::find_query
