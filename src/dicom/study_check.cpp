#include "dicom/study_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "dicom/data_walk.hpp"
#include "dicom/find.hpp"
#include "dicom/find_answers.hpp"
#include "dicom/find_query.hpp"
#include "dicom/text_decoder.hpp"

namespace dederu::dicom {

namespace {

using find_query::Key;
using find_query::Query;

constexpr std::uint32_t specific_character_set = make_tag(0x0008, 0x0005);
constexpr std::uint32_t sop_instance_uid = make_tag(0x0008, 0x0018);
constexpr std::uint32_t query_retrieve_level = make_tag(0x0008, 0x0052);
constexpr std::uint32_t patient_id = make_tag(0x0010, 0x0020);
constexpr std::uint32_t study_instance_uid = make_tag(0x0020, 0x000D);
constexpr std::uint32_t series_instance_uid = make_tag(0x0020, 0x000E);
constexpr std::uint32_t number_of_study_related_instances = make_tag(0x0020, 0x1208);

constexpr std::size_t max_uid_characters = 64;

bool is_uid(std::string_view uid) {
  return !uid.empty() && uid.size() <= max_uid_characters &&
         std::all_of(uid.begin(), uid.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::string text_of(const std::map<std::uint32_t, Bytes>& values, std::uint32_t tag) {
  const auto it = values.find(tag);
  if (it == values.end()) return {};
  return std::string(
      trimmed({reinterpret_cast<const char*>(it->second.data()), it->second.size()}));
}

Result<std::map<std::uint32_t, Bytes>> walk(ByteView identifier, WalkSyntax syntax,
                                            const std::set<std::uint32_t>& wanted) {
  SpanSource source(identifier);
  return walk_data_set(source, syntax, wanted);
}

// What the STUDY level says: the patients, and the number of instances where the node
// gives it (the largest of its answers).
struct StudyLevel {
  bool held = false;
  std::vector<std::string> patients;
  std::optional<std::int64_t> instances;
};

std::string refused_text(std::string_view node, std::string_view level, std::uint16_t status) {
  return fmt::format("{} beantwortet keine Suche auf Ebene {} (Status {}H)", node, level,
                     status_hex(status));
}

}  // namespace

Result<StudyCheck> check_study(const StudyCheckRequest& request) {
  const auto& uid = request.study_instance_uid;
  if (!is_uid(uid)) {
    return fail(fmt::format("Ungültige Prüfung: „{}“ ist keine Study Instance UID", uid));
  }
  if (request.sop_instance_uids.size() > max_checked_instances) {
    return fail(fmt::format("Ungültige Prüfung: mehr als {} Bilder in einer Studie",
                            max_checked_instances));
  }
  std::unordered_set<std::string> sent;
  for (const auto& sop : request.sop_instance_uids) {
    if (!is_uid(sop)) {
      return fail(fmt::format("Ungültige Prüfung: „{}“ ist keine SOP Instance UID", sop));
    }
    sent.insert(sop);
  }
  StudyCheck check;
  check.sent = sent.size();

  const auto node = find_query::node_text(request);
  const auto refused = fmt::format("{} bietet keine Studiensuche an (Study Root)", node);
  auto association = find_query::open_node(
      request, {{std::string(study_root_find), find_query::query_syntaxes()}}, refused);
  if (!association) {
    if (association.error() == refused) {
      check.uncheckable = refused;
      return check;
    }
    return fail(association.error());
  }
  const auto* context = find_query::accepted_context(*association, study_root_find);
  if (context == nullptr) {
    association->abort();
    check.uncheckable = refused;
    return check;
  }
  Query query(*association, node);

  StudyLevel study;
  const std::vector<Key> study_keys{
      {specific_character_set, "CS", "ISO_IR 192"},
      {query_retrieve_level, "CS", "STUDY"},
      {patient_id, "LO", ""},
      {study_instance_uid, "UI", uid},
      {number_of_study_related_instances, "IS", ""},
  };
  std::size_t study_answers = 0;
  auto ran =
      query.run(*context, study_keys, [&](ByteView identifier, WalkSyntax syntax) -> Result<bool> {
        auto found = read_found_study(identifier, syntax);
        if (!found) return fail(found.error());
        auto values = walk(identifier, syntax, {number_of_study_related_instances});
        if (!values) return fail(values.error());
        study.held = true;
        if (std::find(study.patients.begin(), study.patients.end(), found->patient_id) ==
            study.patients.end()) {
          study.patients.push_back(std::move(found->patient_id));
        }
        if (const auto it = values->find(number_of_study_related_instances); it != values->end()) {
          const auto count = integer_string_value(
              {reinterpret_cast<const char*>(it->second.data()), it->second.size()});
          if (count && *count >= 0) study.instances = std::max(study.instances.value_or(0), *count);
        }
        return ++study_answers < max_study_answers;
      });
  if (!ran) {
    if (const auto status = query.failed_status()) {
      check.uncheckable = refused_text(node, "STUDY", *status);
      return check;
    }
    return fail(ran.error());
  }
  check.held_under = study.patients;
  if (request.patient_id) {
    for (const auto& id : study.patients) {
      if (id != *request.patient_id) check.other_patients.push_back(id);
    }
  }
  // The instances held, of those sent: answers naming others are read and dropped.
  std::unordered_set<std::string> held;
  const auto list_missing = [&] {
    // In the order sent, for a stable list.
    std::unordered_set<std::string> listed;
    for (const auto& sop : request.sop_instance_uids) {
      if (!held.contains(sop) && listed.insert(sop).second) check.missing.push_back(sop);
    }
    check.missing_count = check.missing.size();
    return check;
  };
  if (!study.held) {
    association->release();
    return list_missing();
  }

  const auto image_query = [&](const std::string& series) {
    const std::vector<Key> keys{
        {query_retrieve_level, "CS", "IMAGE"},
        {sop_instance_uid, "UI", ""},
        {study_instance_uid, "UI", uid},
        {series_instance_uid, "UI", series},
    };
    return query.run(*context, keys, [&](ByteView identifier, WalkSyntax syntax) -> Result<bool> {
      auto values = walk(identifier, syntax, {sop_instance_uid});
      if (!values) return fail(values.error());
      auto sop = text_of(*values, sop_instance_uid);
      if (sent.contains(sop)) held.insert(std::move(sop));
      return true;
    });
  };
  ran = image_query("");
  if (!ran) {
    const auto status = query.failed_status();
    if (!status) return fail(ran.error());
    // A node that answers only at STUDY level: its count stands for the instances.
    if (!study.instances) {
      check.uncheckable = fmt::format("{} und nennt auch die Zahl der Bilder nicht",
                                      refused_text(node, "IMAGE", *status));
      return check;
    }
    check.by_instance = false;
    const auto count = static_cast<std::size_t>(*study.instances);
    check.missing_count = count < check.sent ? check.sent - count : 0;
    return check;
  }

  // A node that limits its answers leaves instances out of a study-wide answer; each
  // series is asked on its own then.
  if (held.size() < sent.size() && !held.empty()) {
    std::vector<std::string> series;
    const std::vector<Key> series_keys{
        {query_retrieve_level, "CS", "SERIES"},
        {study_instance_uid, "UI", uid},
        {series_instance_uid, "UI", ""},
    };
    ran = query.run(
        *context, series_keys, [&](ByteView identifier, WalkSyntax syntax) -> Result<bool> {
          auto values = walk(identifier, syntax, {series_instance_uid});
          if (!values) return fail(values.error());
          auto one = text_of(*values, series_instance_uid);
          if (is_uid(one) && std::find(series.begin(), series.end(), one) == series.end()) {
            series.push_back(std::move(one));
          }
          return series.size() < max_checked_series;
        });
    if (!ran) return fail(ran.error());
    if (series.size() > 1) {
      for (const auto& one : series) {
        if (held.size() == sent.size()) break;
        if (auto asked = image_query(one); !asked) return fail(asked.error());
      }
    }
  }
  association->release();
  return list_missing();
}

}  // namespace dederu::dicom
